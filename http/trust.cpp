#include "http/trust.h"

#include <algorithm>
#include <array>
#include <cctype>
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

// A folder that holds certificates under OpenSSL's hashed names
// ("1a2b3c4d.0"), as c_rehash and update-ca-certificates make them. Some
// distributions keep only bundles in a folder of this name.
bool IsHashedDirectory(const fs::path& path) {
    std::error_code error;
    for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.size() >= 10 && name[8] == '.' &&
            std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
            std::all_of(name.begin() + 9, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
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
    // The hashed directory alone where there is one: OpenSSL then reads the
    // one certificate a handshake needs, instead of parsing every certificate
    // of the bundle at each first handshake.
    if (IsHashedDirectory(root / kSystemDirectory)) {
        roots.directory = (root / kSystemDirectory).string();
        return roots;
    }
    for (const char* bundle : kSystemBundles) {
        if (IsFile(root / bundle)) {
            roots.file = (root / bundle).string();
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
