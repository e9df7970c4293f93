// Which certificates the client trusts: the settings, the system's hashed
// directory, the system's bundle wherever the distribution keeps it, or the
// bundle shipped beside the program.

#include "http/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/scoped.h"

namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<std::string> files;        // under the fake root; "program/..." is the program's folder
    std::vector<std::string> directories;  // under the fake root
    std::string file;                      // expected, relative to the fake root; empty: none
    std::string directory;                 // expected, relative to the fake root; empty: none
};

const Case kCases[] = {
    // Debian: the hashed directory alone, not the bundle in it.
    {"HashedDirectoryAlone",
     {},
     {"etc/ssl/certs/ca-certificates.crt", "etc/ssl/certs/1a2b3c4d.0", "program/ca-certificates.crt"},
     {"etc/ssl/certs"},
     "",
     "etc/ssl/certs"},
    {"SecondCertificateOfAHashIsAHashedName", {}, {"etc/ssl/certs/0000ffff.1"}, {}, "", "etc/ssl/certs"},
    {"DirectoryOfBundlesIsNotHashed",
     {},
     {"etc/ssl/certs/ca-certificates.crt", "etc/ssl/certs/1a2b3c4d.pem", "etc/ssl/certs/1a2b3c4g.0"},
     {},
     "etc/ssl/certs/ca-certificates.crt",
     ""},
    {"RedHatBundle", {}, {"etc/pki/tls/certs/ca-bundle.crt"}, {}, "etc/pki/tls/certs/ca-bundle.crt", ""},
    {"AlpineBundle", {}, {"etc/ssl/cert.pem"}, {}, "etc/ssl/cert.pem", ""},
    {"FirstOfSeveralBundles",
     {},
     {"etc/pki/tls/certs/ca-bundle.crt", "etc/ssl/certs/ca-certificates.crt"},
     {},
     "etc/ssl/certs/ca-certificates.crt",
     ""},
    // A bare system: the shipped bundle, and no directory that could add roots.
    {"NoSystemBundle", {}, {"program/ca-certificates.crt"}, {}, "program/ca-certificates.crt", ""},
    {"EmptyCertsDirectoryIsNoSystemBundle",
     {},
     {"program/ca-certificates.crt"},
     {"etc/ssl/certs"},
     "program/ca-certificates.crt",
     ""},
    {"DirectoryNamedLikeABundleIsNotOne",
     {},
     {"program/ca-certificates.crt"},
     {"etc/ssl/certs/ca-certificates.crt"},
     "program/ca-certificates.crt",
     ""},
    {"NothingAnywhere", {}, {}, {}, "", ""},
    // The settings replace every other root, the unset one included.
    {"CertFileReplacesTheSystem",
     {{"SSL_CERT_FILE", "/custom/ca.pem"}},
     {"etc/ssl/certs/ca-certificates.crt", "etc/ssl/certs/1a2b3c4d.0"},
     {"etc/ssl/certs"},
     "/custom/ca.pem",
     ""},
    {"CertDirReplacesTheSystem",
     {{"SSL_CERT_DIR", "/custom/certs"}},
     {"etc/ssl/certs/ca-certificates.crt", "program/ca-certificates.crt"},
     {},
     "",
     "/custom/certs"},
    {"BothSettings",
     {{"SSL_CERT_FILE", "/custom/ca.pem"}, {"SSL_CERT_DIR", "/custom/certs"}},
     {},
     {},
     "/custom/ca.pem",
     "/custom/certs"},
    {"EmptySettingsCountAsUnset",
     {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
     {"program/ca-certificates.crt"},
     {},
     "program/ca-certificates.crt",
     ""},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TrustRootsTest : public testing::TestWithParam<Case> {};

TEST_P(TrustRootsTest, Finds) {
    const Case& c = GetParam();
    testsupport::ScratchDirectory scratch("sign-trust");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "program");
    for (const std::string& directory : c.directories) fs::create_directories(root / directory);
    for (const std::string& file : c.files) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << "-----BEGIN CERTIFICATE-----\n";
    }
    const auto lookup = [&](const char* name) -> const char* {
        const auto found = c.environment.find(name);
        return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    const auto expected = [&](const std::string& path) {
        if (path.empty() || path.front() == '/') return path;
        return (root / path).string();
    };

    const http::TrustRoots roots = http::FindTrustRoots(lookup, root, root / "program");
    EXPECT_EQ(roots.file, expected(c.file));
    EXPECT_EQ(roots.directory, expected(c.directory));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustRootsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The bundle beside the program is found through /proc/self/exe, wherever the
// program was started from.
TEST(TrustRoots, ThisProcessUsesItsEnvironment) {
    testsupport::EnvironmentGuard environment;
    environment.Set("SSL_CERT_FILE", "/from/the/environment.pem");
    environment.Unset("SSL_CERT_DIR");
    const http::TrustRoots roots = http::FindTrustRoots();
    EXPECT_EQ(roots.file, "/from/the/environment.pem");
    EXPECT_EQ(roots.directory, "");
}

}  // namespace
