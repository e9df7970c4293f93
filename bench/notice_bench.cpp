// The time a run spends on its notices with eight targets, one after
// another as they are sent: all taken, and with one that never answers and
// so takes its whole 10 s. Eight push services of the stand-in, reached as
// the real ones are (the fixed hosts through the CONNECT proxy of
// HTTPS_PROXY); each iteration sends the notice of one failed run to all
// eight, each delivery over a new connection (the stand-ins close each after
// one request), TLS sessions resumed where the client's pool keeps them.
//
//   build/bench/sign-bench --benchmark_filter=Notice

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "http/http.h"
#include "report/notice.h"
#include "tests/support/scoped.h"
#include "tools/standin/push_services.h"

namespace {

void BM_NoticeToEightTargets(benchmark::State& state, bool oneSilent) {
    standin::PushServices services;
    if (services.Start()) {
        state.SkipWithError("the push-service stand-ins did not start");
        return;
    }
    testsupport::EnvironmentGuard environment;
    environment.Set("HTTPS_PROXY", services.ProxyUrl());
    environment.Set("NO_PROXY", "127.0.0.1");
    environment.Set("SSL_CERT_FILE", services.CaFile());
    environment.Unset("SIGN_RETRY");
    http::ReadProxySettingsAgain();
    const standin::PushAccounts& a = services.Accounts();
    const std::string setting = "tgram://" + a.telegramToken + "/-1001 wecombot://" + a.weComKey + " dingtalk://" +
                                a.dingTalkSecret + "@" + a.dingTalkToken + " feishu://" + a.feishuSecret + "@" +
                                a.feishuToken + " pushplus://" + a.pushPlusToken + " discord://" + a.discordId + "/" +
                                a.discordToken + " slack://" + a.slackPath + " ntfys://" + services.Host() + "/alerts";
    if (oneSilent) services.SetAnswer("pushplus", standin::PushAnswer::Silent);
    const report::NoticeSetup setup = report::ReadNoticeSettings(setting, "always");
    if (!setup.notice || setup.notice->targets.size() != 8 || !setup.problems.empty()) {
        state.SkipWithError("the eight targets were not read");
        return;
    }
    sign::Outcome outcome;
    outcome.steps = 24;
    outcome.account.UserId = "u-12345678";
    outcome.failed = {{"like 3", "已点赞"}, {"sign-in", "token expired"}};
    std::size_t notTaken = 0;
    for (auto _ : state)
        notTaken += report::SendNotice(*setup.notice, outcome, "{}", std::chrono::system_clock::now()).size();
    state.counters["not_taken_per_run"] = static_cast<double>(notTaken) / static_cast<double>(state.iterations());
    http::ReadProxySettingsAgain();
}

BENCHMARK_CAPTURE(BM_NoticeToEightTargets, all_taken, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_NoticeToEightTargets, one_never_answers, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
