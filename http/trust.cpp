#include "http/trust.h"

#include <array>
#include <cstdlib>
#include <system_error>

namespace http {
namespace {

namespace fs = std::filesystem;

// Debian and Ubuntu; Fedora, RHEL and Amazon Linux; openSUSE; older RHEL;
// Fedora's extracted bundle; Alpine and the BSD-style layout.
constexpr std::array kSystemBundles = {
    "etc/ssl/certs/ca-certificates.crt", "etc/pki/tls/certs/ca-bundle.crt",
    "etc/ssl/ca-bundle.pem",             "etc/pki/tls/cacert.pem",
    "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "etc/ssl/cert.pem",
};
constexpr const char* kSystemDirectory = "etc/ssl/certs";

bool IsFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);  // follows symlinks, as the bundles usually are
}

bool IsDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

const char* Set(const EnvironmentLookup& environment, const char* name) {
    const char* value = environment(name);
    return (value && *value) ? value : nullptr;
}

}  // namespace

TrustRoots FindTrustRoots(const EnvironmentLookup& environment, const fs::path& root,
                          const fs::path& programDirectory) {
    TrustRoots roots;
    const char* file = Set(environment, "SSL_CERT_FILE");
    const char* directory = Set(environment, "SSL_CERT_DIR");
    if (file || directory) {
        if (file) roots.file = file;
        if (directory) roots.directory = directory;
        return roots;
    }
    for (const char* bundle : kSystemBundles) {
        if (IsFile(root / bundle)) {
            roots.file = (root / bundle).string();
            if (IsDirectory(root / kSystemDirectory)) roots.directory = (root / kSystemDirectory).string();
            return roots;
        }
    }
    if (!programDirectory.empty() && IsFile(programDirectory / kPackagedBundle)) {
        roots.file = (programDirectory / kPackagedBundle).string();
    }
    return roots;
}

TrustRoots FindTrustRoots() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    return FindTrustRoots([](const char* name) { return std::getenv(name); }, "/",
                          error ? fs::path() : program.parent_path());
}

}  // namespace http
