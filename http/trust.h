#pragma once
// Where the client finds the certificates it trusts.
//
// SSL_CERT_FILE / SSL_CERT_DIR replace the system's roots when either is set;
// either one alone is trusted alone. Otherwise the system's hashed directory
// /etc/ssl/certs alone where it holds hashed names (OpenSSL reads the one
// certificate a handshake needs), else the system's bundle, looked up where
// the common Linux distributions keep it. A system with neither (a bare
// function service, a container built from scratch) falls back to
// ca-certificates.crt in the program's own folder, which the deployment
// package ships.

#include <filesystem>
#include <functional>
#include <string>

namespace http {

struct TrustRoots {
    std::string file;       // a PEM bundle; empty: none
    std::string directory;  // an OpenSSL hashed directory; empty: none
};

// Reads a variable; null when unset. Empty values count as unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// `root` prefixes every system path (a test's fake file system); `programDirectory`
// is where the packaged bundle is looked for.
TrustRoots FindTrustRoots(const EnvironmentLookup& environment, const std::filesystem::path& root,
                          const std::filesystem::path& programDirectory);

// The same for this process: its environment, the real file system, the
// folder of /proc/self/exe.
TrustRoots FindTrustRoots();

// The file name of the bundle that ships beside the program.
inline constexpr const char* kPackagedBundle = "ca-certificates.crt";

}  // namespace http
