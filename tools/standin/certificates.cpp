/*
 * Builds throwaway TLS credentials with OpenSSL. MakeServerIdentity makes two keys, a self-signed
 * CA certificate and a server certificate signed by that CA, then hands out the server pair and
 * the CA as PEM text with its hashed file name. MakeCertificate serves both certificates and
 * differs only in whether it is given an issuer. ServerContext turns a finished identity into an
 * SSL_CTX, so it comes after a successful MakeServerIdentity. OpenSSL objects sit in unique_ptr
 * owners, so an early return frees what was made so far.
 */
#include "tools/standin/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <initializer_list>
#include <utility>

namespace standin {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};

// 7 * 24 * 3600 = 604800 seconds, counted from now; the start is set an hour back, so the whole
// span is seven days and one hour.
constexpr long kValidSeconds = 7L * 24 * 3600;

// ERR_get_error takes the earliest entry off this thread's OpenSSL error queue, so call it right
// after the step that failed, on the same thread.
sign::Error OpenSslError(const char* step) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return sign::Error::Of(std::string(step) + ": " + text);
}

// `value` uses the text syntax of OpenSSL's configuration files. The context carries both
// certificates because "hash" is computed from the subject's key and "keyid" is read from the
// issuer. X509_add_ext stores a copy, so the local owner still frees its own extension.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Clients tell certificates of one issuer apart by serial, so 64 random bits keep them distinct
// without a stored counter. The number is written straight into the serial the certificate already
// owns.
bool RandomSerial(X509* certificate) {
    std::unique_ptr<BIGNUM, BignumFree> serial(BN_new());
    return serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// A certificate for `key` named `commonName`; self-signed when `issuer` is null.
Certificate MakeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                            std::initializer_list<std::pair<int, const char*>> extensions) {
    Certificate certificate(X509_new());
    if (!certificate) return nullptr;
    X509* c = certificate.get();
    X509_NAME* name = X509_get_subject_name(c);
    // Version 2 is the encoding of X.509 v3, the version that allows extensions. The start lies
    // 3600 seconds back so that a slightly slow clock still finds the certificate valid. The chain
    // stops at the first failing step.
    bool ok = X509_set_version(c, 2) == 1 && RandomSerial(c) &&
              X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(c), kValidSeconds) != nullptr && X509_set_pubkey(c, key) == 1 &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("sign stand-in"), -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1 &&
              X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1;
    // The public key must be set by now, since the key identifier is a hash of it. A self-signed
    // certificate acts as its own issuer here.
    for (const auto& [nid, value] : extensions) ok = ok && AddExtension(c, issuer ? issuer : c, nid, value);
    // Signing comes last because the signature covers every field and extension; a change after it
    // would break verification. X509_sign returns the signature's length, hence the test for more
    // than 0.
    ok = ok && X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0;
    return ok ? std::move(certificate) : nullptr;
}

Key MakeKey(KeyKind kind) {
    return Key(kind == KeyKind::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
}

}  // namespace

sign::Error MakeServerIdentity(ServerIdentity& identity, const std::vector<std::string>& names, KeyKind kind) {
    Key caKey = MakeKey(kind);
    Key serverKey = MakeKey(kind);
    if (!caKey || !serverKey) return OpenSslError("making keys");

    Certificate ca = MakeCertificate("sign stand-in test CA", caKey.get(), nullptr, nullptr,
                                     {{NID_basic_constraints, "critical,CA:TRUE"},
                                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                      {NID_subject_key_identifier, "hash"}});
    if (!ca) return OpenSslError("making the CA certificate");

    // "IP:::1" is the prefix "IP:" followed by ::1. With names {"ntfy.sh"} the list ends in
    // "IP:::1,DNS:ntfy.sh".
    std::string alternativeNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const std::string& name : names) alternativeNames += ",DNS:" + name;
    // "keyid:always" fails unless the issuer has a subject key identifier, which is why the CA
    // above is given one.
    Certificate server = MakeCertificate("localhost", serverKey.get(), ca.get(), caKey.get(),
                                         {{NID_basic_constraints, "critical,CA:FALSE"},
                                          {NID_key_usage, "critical,digitalSignature"},
                                          {NID_ext_key_usage, "serverAuth"},
                                          {NID_subject_alt_name, alternativeNames.c_str()},
                                          {NID_subject_key_identifier, "hash"},
                                          {NID_authority_key_identifier, "keyid:always"}});
    if (!server) return OpenSslError("making the server certificate");

    std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_X509(pem.get(), ca.get()) != 1) return OpenSslError("writing the CA certificate");
    // `data` will point into the BIO's own buffer, so the text is copied before `pem` goes.
    char* data = nullptr;
    long size = BIO_get_mem_data(pem.get(), &data);

    identity.caPem.assign(data, static_cast<std::size_t>(size));
    char hashed[16];
    // Eight hex digits padded with zeros, then ".0": a hash of 0x1a2b3c gives "001a2b3c.0", the
    // name by which OpenSSL looks a CA up in a folder.
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca.get()));
    identity.caHashedName = hashed;
    // The identity is written only after every step that can fail, so an error leaves the caller's
    // object as it was. The CA key is freed on return, so nothing more can be signed with it.
    identity.certificate = std::move(server);
    identity.key = std::move(serverKey);
    return {};
}

// The context takes its own references to the certificate and key, so it may outlive the identity.
// The certificate goes in first, which lets OpenSSL refuse a key that does not match it.
TlsContext ServerContext(const ServerIdentity& identity) {
    TlsContext context(SSL_CTX_new(TLS_server_method()));
    if (!context || SSL_CTX_use_certificate(context.get(), identity.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), identity.key.get()) != 1)
        return nullptr;
    return context;
}

}  // namespace standin
