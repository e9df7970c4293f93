// The calls of one daily run (24 requests, without the pauses) against the
// in-process stand-in over loopback HTTPS: one kept connection per endpoint,
// as the client works, against a new connection for every call (the
// stand-in answers each request with Connection: close), with and without
// TLS session resumption. Counters: requests per second and TLS handshakes
// per daily run.
//
//   build/bench/sign-bench --benchmark_filter=DailyCalls --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "signListJson/signListJson.h"
#include "tests/support/scoped.h"
#include "tools/standin/standin.h"

namespace {

using testsupport::EnvironmentGuard;

constexpr int kCallsPerRun = 1 + 2 + 7 * 2 + 1 + 6;

// Returns how many calls failed.
int DailyCalls(const sign::Data& account) {
    int failed = 0;
    auto feed = sign::GetList();
    failed += feed.error.present();
    for (const char* type : {"1", "2"}) failed += sign::SignWithType(account, type).error.present();
    for (std::size_t i = 0; i < 7; ++i) {
        const std::string id = i < feed.record.Data.List.size() ? feed.record.Data.List[i].InfoContent.InfoID : "0";
        failed += sign::Like(account, id).error.present();
        failed += sign::Browse(account, id).error.present();
    }
    failed += sign::Sign(account).error.present();
    for (const char* task : {"1001", "1002", "1003", "1004", "1005", "1006"})
        failed += sign::GetAllGifts(account, task).error.present();
    return failed;
}

void BM_DailyCalls(benchmark::State& state, bool keepConnections, bool sessionResumption) {
    standin::Standin service;
    standin::Options options;
    options.sessionResumption = sessionResumption;
    if (auto error = service.Start(options)) {
        state.SkipWithError(error.text().c_str());
        return;
    }
    if (!keepConnections) {
        standin::Fault close;
        close.closeConnection = true;
        for (std::string_view path : {standin::kFeedPath, standin::kSignInPath, standin::kLikePath,
                                      standin::kDetailPath, standin::kTaskConditionPath})
            service.SetFault(path, close);
    }
    EnvironmentGuard environment;
    environment.Set("SIGN_INFO_ENDPOINT", service.Origin(standin::Endpoint::Information).c_str());
    environment.Set("SIGN_INTERACTION_ENDPOINT", service.Origin(standin::Endpoint::Interaction).c_str());
    environment.Set("SSL_CERT_FILE", service.CaFile().c_str());
    environment.Set("SSL_CERT_DIR", nullptr);
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) environment.Set(proxy, nullptr);
    testsupport::ScratchDirectory scratch("sign-bench");  // the feed call writes ./log.json

    sign::Data account;
    account.Token = "token";
    account.UserId = "10001";
    account.MsdkToken = "msdk";
    account.GameRoleId = "role";

    int failed = 0;
    for (auto _ : state) failed += DailyCalls(account);
    if (failed) state.SkipWithError("calls failed");

    const auto runs = static_cast<double>(state.iterations());
    state.counters["requests/s"] =
        benchmark::Counter(runs * kCallsPerRun, benchmark::Counter::kIsRate);
    state.counters["handshakes/run"] = static_cast<double>(service.Handshakes()) / runs;
    state.counters["resumed/run"] = static_cast<double>(service.ResumedHandshakes()) / runs;
}

BENCHMARK_CAPTURE(BM_DailyCalls, kept_connection, true, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DailyCalls, new_connection_per_call, false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DailyCalls, new_connection_full_handshake, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
