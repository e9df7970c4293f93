#pragma once
// The stand-in's TLS identity: a test CA made afresh at each start and a
// server certificate it signed for 127.0.0.1, ::1, localhost and any further
// host names asked for; and a server's TLS context that presents it.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "tools/standin/key_kind.h"

namespace standin {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using TlsContext = std::unique_ptr<SSL_CTX, ContextFree>;
using TlsSession = std::unique_ptr<SSL, SslFree>;

struct ServerIdentity {
    Certificate certificate;
    Key key;
    std::string caPem;  // the CA certificate a client has to trust
    std::string caHashedName;  // its file name in a hashed CA folder ("1a2b3c4d.0")
};

// `names`: host names the certificate holds beside those three.
sign::Error MakeServerIdentity(ServerIdentity& identity, const std::vector<std::string>& names = {},
                               KeyKind kind = KeyKind::EcdsaP256);

// A TLS server context that presents the identity's certificate and key;
// null when OpenSSL cannot make one.
TlsContext ServerContext(const ServerIdentity& identity);

}  // namespace standin
