// The first TLS handshake to an endpoint, with the system's roots given two
// ways: as the one bundle file (OpenSSL parses every certificate in it before
// the handshake; libcurl's default) and as the hashed folder /etc/ssl/certs
// (OpenSSL reads the one certificate the handshake needs; what the client
// trusts without SSL_CERT_FILE and SSL_CERT_DIR). Each iteration is one call
// over a new connection with a full handshake, like a run's first call to an
// endpoint. Both trust the system's roots plus the stand-in's test CA.
//
//   build/bench/sign-bench --benchmark_filter=FirstHandshake

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "signListJson/signListJson.h"
#include "tests/support/scoped.h"
#include "tools/standin/standin.h"

namespace {

namespace fs = std::filesystem;
using testsupport::EnvironmentGuard;

constexpr const char* kSystemFolder = "/etc/ssl/certs";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void BM_FirstHandshake(benchmark::State& state, bool bundle) {
    if (!fs::is_directory(kSystemFolder) || !fs::exists(kSystemBundle)) {
        state.SkipWithError("no system roots in /etc/ssl/certs");
        return;
    }
    standin::Standin service;
    standin::Options options;
    options.sessionResumption = false;
    if (auto error = service.Start(options)) {
        state.SkipWithError(error.text().c_str());
        return;
    }
    standin::Fault close;
    close.closeConnection = true;
    service.SetFault(standin::kSignInPath, close);

    testsupport::ScratchDirectory scratch("sign-bench");
    const std::string ca = Read(service.CaFile());
    EnvironmentGuard environment;
    environment.Set("SIGN_INFO_ENDPOINT", service.Origin(standin::Endpoint::Information));
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy"}) environment.Unset(proxy);
    if (bundle) {
        std::ofstream(scratch.path() / "bundle.pem", std::ios::binary) << Read(kSystemBundle) << ca;
        environment.Set("SSL_CERT_FILE", (scratch.path() / "bundle.pem").string());
        environment.Unset("SSL_CERT_DIR");
    } else {
        const fs::path folder = scratch.path() / "certs";
        fs::create_directory(folder);
        const std::regex hashed("[0-9a-f]{8}\\.[0-9]+");
        for (const auto& entry : fs::directory_iterator(kSystemFolder))
            if (std::regex_match(entry.path().filename().string(), hashed))
                fs::create_symlink(entry.path(), folder / entry.path().filename());
        std::ofstream(folder / service.CaHashedName(), std::ios::binary) << ca;
        environment.Unset("SSL_CERT_FILE");
        environment.Set("SSL_CERT_DIR", folder.string());
    }

    sign::Data account;
    account.GameRoleId = "role";
    int failed = 0;
    for (auto _ : state) failed += sign::Sign(account).error.present();
    if (failed) state.SkipWithError("calls failed");
    state.counters["handshakes"] = static_cast<double>(service.Handshakes());
}

BENCHMARK_CAPTURE(BM_FirstHandshake, system_bundle_file, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FirstHandshake, system_hashed_folder, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
