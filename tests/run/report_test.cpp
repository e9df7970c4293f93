// A whole run with its reporting switched on, against the stand-in service
// through the real service client (only the pauses are recorded instead of
// slept): the exit status, the summary line and the notice the stand-in
// receives, for the outcomes that matter.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/url.h"
#include "json/bind.h"
#include "json/decode.h"
#include "json/write.h"
#include "sign.h"
#include "tests/support/request_order.h"
#include "tests/support/scoped.h"
#include "tools/standin/standin.h"

namespace notice {

struct Failure {
    std::string step;
    std::string error;
    friend bool operator==(const Failure&, const Failure&) = default;
};
constexpr auto JsonMembers(const Failure*) {
    return json::Members<Failure>("Failure", json::Member<&Failure::step>("step"),
                                  json::Member<&Failure::error>("error"));
}

struct Body {
    std::string text;
    std::string account;
    std::string time;
    std::int64_t steps = -1;
    std::int64_t failed = -1;
    std::vector<Failure> failures;
};
constexpr auto JsonMembers(const Body*) {
    return json::Members<Body>("Body", json::Member<&Body::text>("text"), json::Member<&Body::account>("account"),
                               json::Member<&Body::time>("time"), json::Member<&Body::steps>("steps"),
                               json::Member<&Body::failed>("failed"), json::Member<&Body::failures>("failures"));
}

}  // namespace notice

namespace {

// "2026-12-15T08:00:01Z": digits where the pattern has 9, the rest as it stands.
// (Not <regex>: gcc's sanitizer builds warn falsely inside it.)
bool IsUtcTimestamp(std::string_view text) {
    constexpr std::string_view pattern = "9999-99-99T99:99:99Z";
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

constexpr const char* kToken = "tok-Zq8+/secret=";
constexpr const char* kMsdk = "msdk-77aa";
constexpr const char* kRole = "role-4242";

// A refusal that echoes every credential back, as a careless service might.
std::string EchoingRefusal() {
    return R"({"returnCode":-1,"returnMsg":"token )" + std::string(kToken) + " msdk " + kMsdk + " role " + kRole +
           R"( user u-12345678 expired; you sent token=tok-Zq8%2B%2Fsecret%3D"})";
}

standin::Fault Answering(std::string body) {
    standin::Fault fault;
    fault.body = std::move(body);
    return fault;
}

standin::Fault Status(int status) {
    standin::Fault fault;
    fault.status = status;
    return fault;
}

struct Ran {
    int status = -1;
    std::vector<std::string> lines;  // after the timestamp
    std::size_t pauses = 0;
    std::vector<std::chrono::milliseconds> waits;  // before another attempt, the notice's included
    std::vector<standin::Received> notices;
};

class ReportedRun : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(service.Start());
        environment.Set("SIGN_INFO_ENDPOINT", service.Origin(standin::Endpoint::Information));
        environment.Set("SIGN_INTERACTION_ENDPOINT", service.Origin(standin::Endpoint::Interaction));
        environment.Set("SSL_CERT_FILE", service.CaFile());
        environment.Set("userid", "u-12345678");
        environment.Set("token", kToken);
        environment.Set("msdktoken", kMsdk);
        environment.Set("gameroleid", kRole);
        environment.Set("SIGN_FAILURE_EXIT", "1");
        environment.Set("SIGN_NOTIFY_URL", NoticeUrl());
        environment.Unset("SIGN_NOTIFY");
        environment.Unset("SIGN_PING_URL");
        environment.Unset("SIGN_RETRY");
        for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) environment.Unset(proxy);
        http::ReadProxySettingsAgain();
    }

    std::string NoticeUrl() const {
        return service.Origin(standin::Endpoint::Information) + std::string(standin::kNoticePath);
    }

    // The real calls, their waits before another attempt recorded in `waits`.
    sign::Calls Live() { return sign::LiveCalls(Recorded()); }
    sign::Wait Recorded() {
        return [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
    }

    Ran RunLocally(const sign::Calls& calls) {
        Ran run;
        waits.clear();
        const logline::Logger log(
            [&](std::string_view line) { run.lines.emplace_back(line.substr(20, line.size() - 21)); },
            [] { return std::chrono::system_clock::from_time_t(0); });
        const sign::Reporting reporting = sign::ReadReporting(sign::Mode::Local, log);
        sign::ReportEndpointSettings(log);
        run.status = sign::RunAndReport(calls, [&] { ++run.pauses; }, log, reporting, Recorded());
        run.waits = waits;
        for (const standin::Received& request : service.Requests())
            if (request.target == standin::kNoticePath) run.notices.push_back(request);
        return run;
    }

    static notice::Body Decoded(const standin::Received& request) {
        notice::Body body;
        EXPECT_FALSE(json::Decode(request.body, body)) << request.body;
        EXPECT_EQ(request.Header("Content-Type"), "application/json");
        EXPECT_TRUE(IsUtcTimestamp(body.time)) << body.time;
        EXPECT_EQ(body.account, "******5678");
        EXPECT_EQ(body.failed, static_cast<std::int64_t>(body.failures.size()));
        return body;
    }

    standin::Standin service;
    testsupport::EnvironmentGuard environment;
    std::vector<std::chrono::milliseconds> waits;
};

struct ReportCase {
    const char* name;
    std::function<void(ReportedRun&, standin::Standin&, testsupport::EnvironmentGuard&, sign::Calls&)> script;
    int status;
    const char* summary;
    std::vector<const char*> failed_steps;  // of the notice; nullptr when no notice goes out
    bool notice;
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ReportedRunCases : public ReportedRun, public testing::WithParamInterface<ReportCase> {};

const std::vector<const char*> kEveryReward = {"reward 2019071900007", "reward 2019071900008",
                                               "reward 2019072200001", "reward 2019071900004",
                                               "reward 2019071900003", "reward 2019071900005"};

TEST_P(ReportedRunCases, ExitStatusSummaryAndNotice) {
    const ReportCase& c = GetParam();
    sign::Calls calls = Live();
    c.script(*this, service, environment, calls);
    const Ran run = RunLocally(calls);

    EXPECT_EQ(run.status, c.status);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), c.summary);
    ASSERT_EQ(run.notices.size(), c.notice ? 1u : 0u);
    if (!c.notice) return;
    const notice::Body body = Decoded(run.notices[0]);
    std::vector<std::string> steps;
    for (const notice::Failure& failure : body.failures) steps.push_back(failure.step);
    EXPECT_EQ(steps, std::vector<std::string>(c.failed_steps.begin(), c.failed_steps.end()));
    // the notice's title, also after a run without failure
    EXPECT_EQ(body.text, c.failed_steps.empty()
                             ? "sign: all " + std::to_string(body.steps) + " steps done for account ******5678"
                             : "sign: " + std::to_string(c.failed_steps.size()) + " of " + std::to_string(body.steps) +
                                   " steps failed for account ******5678");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReportedRunCases,
    testing::Values(
        // nothing failed: no notice unless asked for every run
        ReportCase{"AllFine", [](auto&, auto&, auto&, auto&) {}, 0, "steps failed: 0 of 24", {}, false},
        ReportCase{"AllFineNoticeAlways", [](auto&, auto&, auto& env, auto&) { env.Set("SIGN_NOTIFY", "always"); },
                   0, "steps failed: 0 of 24", {}, true},
        // the service refuses the like of the third article only
        ReportCase{"OneFailedLike",
                   [](auto&, auto&, auto&, sign::Calls& calls) {
                       calls.Like = [live = calls.Like](const sign::Data& account, std::string_view id) {
                           sign::Reply<sign::ResultDz> reply = live(account, id);
                           if (id == "10000003") reply.error = sign::Error::Of("已点赞");
                           return reply;
                       };
                   },
                   1, "steps failed: 1 of 24", {"like 3"}, true},
        // the information endpoint refuses connections: the feed and the
        // sign-in fail, whose errors no log line shows
        ReportCase{"FeedUnreachable",
                   [](auto&, standin::Standin& s, auto& env, auto&) {
                       env.Set("SIGN_INFO_ENDPOINT", s.RefusedOrigin());
                   },
                   1, "steps failed: 2 of 10", {"feed", "sign-in"}, true},
        // every path refuses (an expired token): the refusals the service
        // calls report are failures; the feed's, the reports' and the
        // sign-in's refusals are no errors of theirs
        ReportCase{"EverythingRefused",
                   [](auto&, standin::Standin& s, auto&, auto&) {
                       for (std::string_view path : {standin::kFeedPath, standin::kSignInPath, standin::kLikePath,
                                                     standin::kDetailPath, standin::kTaskConditionPath})
                           s.SetFault(path, Answering(EchoingRefusal()));
                   },
                   1, "steps failed: 6 of 10", kEveryReward, true}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// The service echoes every credential in returnMsg; none of them reaches the
// receiver, in any form they went out in.
TEST_F(ReportedRun, NoCredentialReachesTheNotice) {
    for (std::string_view path : {standin::kLikePath, standin::kDetailPath})
        service.SetFault(path, Answering(EchoingRefusal()));
    const Ran run = RunLocally(Live());
    ASSERT_EQ(run.notices.size(), 1u);
    const std::string& sent = run.notices[0].body;
    for (const char* credential : {kToken, kMsdk, kRole, "u-12345678", "tok-Zq8%2B%2Fsecret%3D", "secret"})
        EXPECT_EQ(sent.find(credential), std::string::npos) << credential << " in " << sent;
    const notice::Body body = Decoded(run.notices[0]);
    ASSERT_EQ(body.failures.size(), 20u);
    EXPECT_EQ(body.failures[0].step, "like 1");
    EXPECT_EQ(body.failures[0].error,
              "token *** msdk *** role *** user ******5678 expired; you sent token=***");
}

// With every variable unset the run reports nothing more than its lines, and
// local mode exits 0 even after failures.
TEST_F(ReportedRun, UnsetVariablesAddNothing) {
    environment.Unset("SIGN_FAILURE_EXIT");
    environment.Unset("SIGN_NOTIFY_URL");
    service.SetFault(standin::kDetailPath, Answering(EchoingRefusal()));
    const Ran run = RunLocally(Live());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines.size(), 22u);
    EXPECT_TRUE(run.notices.empty());
    EXPECT_EQ(run.pauses, 12u);
}

struct SettingCase {
    const char* failure_exit;  // nullptr: unset
    bool on;
    bool problem;
};

// 0, empty and unset are off; 1 is on; anything else is one line at the
// start and off.
TEST_F(ReportedRun, FailureExitSetting) {
    environment.Unset("SIGN_NOTIFY_URL");
    const SettingCase cases[] = {
        {nullptr, false, false}, {"", false, false},   {"0", false, false}, {"1", true, false},
        {"yes", false, true},    {"true", false, true}, {" 1", false, true}, {"2", false, true},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.failure_exit ? c.failure_exit : "(unset)");
        environment.Set("SIGN_FAILURE_EXIT", c.failure_exit);
        std::vector<std::string> lines;
        const logline::Logger log([&](std::string_view line) { lines.emplace_back(line.substr(20)); },
                                  [] { return std::chrono::system_clock::from_time_t(0); });
        EXPECT_EQ(sign::ReadReporting(sign::Mode::Local, log).failureExit, c.on);
        ASSERT_EQ(lines.size(), c.problem ? 1u : 0u);
        if (c.problem) {
            EXPECT_EQ(lines[0], "SIGN_FAILURE_EXIT=\"" + std::string(c.failure_exit) +
                                    "\" is neither 0, 1 nor empty; the exit status stays 0\n");
        }
        // serverless mode has no exit status of its own: the setting is not read
        lines.clear();
        EXPECT_FALSE(sign::ReadReporting(sign::Mode::Serverless, log).failureExit);
        EXPECT_TRUE(lines.empty());
    }
}

// A notice that cannot be delivered is one line, and the exit status is the
// run's own.
TEST_F(ReportedRun, UndeliverableNoticeIsOneLineAndChangesNothingElse) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<standin::Fault> fault;
    };
    const Case cases[] = {
        {"Refused", service.RefusedOrigin() + "/hook/notice", std::nullopt},
        {"ServerError", NoticeUrl(), Status(500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment.Set("SIGN_NOTIFY_URL", c.url);
        environment.Set("SIGN_NOTIFY", "always");
        service.ClearFaults();
        if (c.fault) service.SetFault(standin::kNoticePath, *c.fault);
        const Ran run = RunLocally(Live());
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.lines.size(), 22u + 2u);
        EXPECT_TRUE(run.lines[22].starts_with("notice 1 (https, " + http::OriginOf(c.url).substr(8) + ") not"))
            << run.lines[22];
        EXPECT_EQ(run.lines[23], "steps failed: 0 of 24");
    }
}

TEST_F(ReportedRun, BadNoticeSettingsAreLinesAtTheStart) {
    environment.Set("SIGN_NOTIFY_URL", "http://" + service.Origin(standin::Endpoint::Information).substr(8) +
                                           std::string(standin::kNoticePath));
    environment.Set("SIGN_NOTIFY", "often");
    environment.Set("SIGN_FAILURE_EXIT", "on");
    const Ran run = RunLocally(Live());
    ASSERT_EQ(run.lines.size(), 3u + 22u);
    EXPECT_TRUE(run.lines[0].starts_with("SIGN_FAILURE_EXIT=\"on\"")) << run.lines[0];
    EXPECT_TRUE(run.lines[1].starts_with("SIGN_NOTIFY=\"often\"")) << run.lines[1];
    EXPECT_EQ(run.lines[2], "SIGN_NOTIFY_URL: notice 1 (http) names no receiver this program knows; it gets no notice");
    EXPECT_TRUE(run.notices.empty());
    EXPECT_EQ(run.status, 0);
}

// A run against a service without fault is what it was before calls tried
// again: every request once, the same lines, twelve pauses and no other wait.
TEST_F(ReportedRun, WithoutAFaultNothingIsTriedAgain) {
    environment.Set("SIGN_NOTIFY", "always");
    const Ran run = RunLocally(Live());
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 22u + 1u);
    EXPECT_EQ(run.lines[0], "模拟分享。错误捕捉: <nil>");
    for (std::size_t i = 0; i < 22; ++i) EXPECT_TRUE(run.lines[i].ends_with(" <nil>")) << run.lines[i];
    EXPECT_EQ(run.lines[22], "steps failed: 0 of 24");
    EXPECT_EQ(run.pauses, 12u);
    EXPECT_TRUE(run.waits.empty());
    EXPECT_EQ(service.Requests().size(), 24u + 1u);  // the notice last
    EXPECT_EQ(run.notices.size(), 1u);
}

// SIGN_RETRY: "0" is one attempt per call, anything else tries a request
// that never left again; a value other than empty, 0 or 1 is one line at the
// start. With the information endpoint and the notice's receiver refusing
// connections, the feed, the sign-in and the notice are tried three times
// each, their waits recorded through the run's seam.
TEST_F(ReportedRun, RetrySetting) {
    using std::chrono::seconds;
    const std::vector<std::chrono::milliseconds> threeAttemptsThrice = {seconds(1), seconds(3), seconds(1),
                                                                        seconds(3), seconds(1), seconds(3)};
    struct Case {
        const char* value;  // nullptr: unset
        bool retrying;
        bool problem;
    };
    const Case cases[] = {
        {nullptr, true, false}, {"", true, false}, {"1", true, false}, {"0", false, false},
        {"yes", true, true},    {"off", true, true}, {" 0", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        environment.Set("SIGN_RETRY", c.value);
        environment.Set("SIGN_INFO_ENDPOINT", service.RefusedOrigin());
        environment.Set("SIGN_NOTIFY_URL", service.RefusedOrigin() + std::string(standin::kNoticePath));
        const Ran run = RunLocally(Live());
        EXPECT_EQ(run.waits, c.retrying ? threeAttemptsThrice : std::vector<std::chrono::milliseconds>{});
        ASSERT_EQ(run.lines.size(), (c.problem ? 1u : 0u) + 8u + 2u);  // no feed: no article lines
        if (c.problem) {
            EXPECT_EQ(run.lines[0], "SIGN_RETRY=\"" + std::string(c.value) +
                                        "\" is neither 0, 1 nor empty; a call whose request never left is tried "
                                        "again");
        }
        EXPECT_TRUE(run.lines[run.lines.size() - 2].starts_with("notice 1 (https, " + service.RefusedOrigin().substr(8) +
                                                                ") not sent: Post \"" + service.RefusedOrigin()))
            << run.lines[run.lines.size() - 2];
        EXPECT_EQ(run.lines.back(), "steps failed: 2 of 10");
        service.ClearRequests();
    }
}

// A service that echoes the requests as they were sent: the user id
// form-encoded, the role id JSON-escaped. Neither reaches the receiver in
// any form; the user id shows as its hint.
TEST_F(ReportedRun, EchoedRequestsKeepNoCredentialInTheNotice) {
    environment.Set("userid", "user+name@mail.example");
    environment.Set("token", "tok \"SECRET1\"");
    environment.Set("msdktoken", "msdk/SECRET2");
    environment.Set("gameroleid", "role\"SECRET3");
    const std::string echo =
        R"(you sent token=tok%20%22SECRET1%22&userId=user%2Bname%40mail.example, msdkToken: msdk/SECRET2, )"
        R"({"cSystem":"ios","h5Get":1,"roleId":"role\"SECRET3"})";
    const std::string reply = R"({"returnCode":-1,"returnMsg":)" + json::Quote(echo) + "}";
    for (std::string_view path : {standin::kLikePath, standin::kDetailPath}) service.SetFault(path, Answering(reply));

    const Ran run = RunLocally(Live());
    ASSERT_EQ(run.notices.size(), 1u);
    const std::string& sent = run.notices[0].body;
    for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "user+name", "user%2Bname", "name@mail", "name%40mail"})
        EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " in " << sent;
    notice::Body body;
    ASSERT_FALSE(json::Decode(sent, body)) << sent;
    ASSERT_FALSE(body.failures.empty());
    EXPECT_EQ(body.failures[0].error, "you sent token=***&userId=******************mple, msdkToken: ***, "
                                      R"({"cSystem":"ios","h5Get":1,"roleId":"***"})");
}

// A proxy setting with a password libcurl cannot parse: one line at the
// start shows it masked, and no step's line, no error in the notice holds
// the password or the setting.
TEST_F(ReportedRun, UnparsableProxyIsSaidOnceAndMasked) {
    environment.Set("HTTPS_PROXY", "http://user:PASS WORD#1@127.0.0.1:3128");
    environment.Set("NO_PROXY", "elsewhere.invalid");
    http::ReadProxySettingsAgain();
    environment.Set("SIGN_NOTIFY_URL", NoticeUrl());
    const Ran run = RunLocally(Live());
    http::ReadProxySettingsAgain();

    ASSERT_FALSE(run.lines.empty());
    EXPECT_TRUE(run.lines[0].starts_with(R"(HTTPS_PROXY="http://***@127.0.0.1:3128" cannot be parsed)"))
        << run.lines[0];
    for (std::size_t i = 1; i < run.lines.size(); ++i) {
        EXPECT_EQ(run.lines[i].find("PASS"), std::string::npos) << run.lines[i];
        EXPECT_EQ(run.lines[i].find("3128"), std::string::npos) << run.lines[i];
    }
    EXPECT_TRUE(run.lines[1].ends_with("proxy setting HTTPS_PROXY cannot be parsed; request not sent"))
        << run.lines[1];
    EXPECT_TRUE(run.waits.empty());
    EXPECT_TRUE(run.notices.empty()) << "the notice goes through the same proxy";
    EXPECT_NE(run.lines[run.lines.size() - 2].find(") not sent: "), std::string::npos) << run.lines[run.lines.size() - 2];
    EXPECT_EQ(run.lines[run.lines.size() - 2].find("PASS"), std::string::npos);
}

// The run pings a check (SIGN_PING_URL on the stand-in): the start before
// the feed, the end after every call and the notice, as each kind of check
// takes them. The end's body keeps no credential a refusal echoed.
TEST_F(ReportedRun, PingsAroundEveryCallOfTheRun) {
    environment.Set("SIGN_NOTIFY", "always");
    const std::string check(standin::kCheckPath);
    const std::string push(standin::kPushPath);
    const std::string notice = ", 24 calls, POST " + std::string(standin::kNoticePath) + ", ";
    struct Case {
        const char* name;
        std::string setting;  // path and query on the stand-in
        bool refused;         // browsing and rewards refused, echoing every credential
        std::string order;    // testsupport::RequestOrder
        std::size_t bodyLimit = 0;  // the Ping-Body-Limit of the start's reply; 0: none but healthchecks.io's
    };
    const Case cases[] = {
        {"Done", check, false, "GET " + check + "/start" + notice + "POST " + check},
        // a self-hosted check keeps fewer bytes, and the end ping is cut to them
        {"SelfHostedLimit", check, true, "GET " + check + "/start" + notice + "POST " + check + "/fail", 200},
        {"Failed", check, true, "GET " + check + "/start" + notice + "POST " + check + "/fail"},
        {"PushUp", push + "?status=up&msg=OK&ping=", false, notice.substr(2) + "GET " + push + "?status=up&msg=OK"},
        {"PushDown", push, true,
         notice.substr(2) + "GET " + push +
             "?status=down&msg=sign%3A%2013%20of%2024%20steps%20failed%20for%20account%20%2A%2A%2A%2A%2A%2A5678"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.ClearRequests();
        service.ClearFaults();
        if (c.refused) service.SetFault(standin::kDetailPath, Answering(EchoingRefusal()));
        if (c.bodyLimit) {
            standin::Fault limited;
            limited.contentType = "text/plain; charset=utf-8";
            limited.headers["Ping-Body-Limit"] = std::to_string(c.bodyLimit);
            service.SetFault(standin::kCheckStartPath, limited);
        }
        environment.Set("SIGN_PING_URL", service.Origin(standin::Endpoint::Information) + c.setting);
        const Ran run = RunLocally(Live());
        EXPECT_EQ(run.status, c.refused ? 1 : 0);
        EXPECT_EQ(run.lines.size(), 22u + 1u) << "a ping that is taken adds no line";

        const std::vector<standin::Received> requests = service.Requests();
        EXPECT_EQ(testsupport::RequestOrder(requests), c.order);
        const standin::Received& end = requests.back();
        if (end.method != "POST") continue;
        EXPECT_EQ(end.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(end.body.starts_with(c.refused ? "sign: 13 of 24 steps failed for account ******5678\n"
                                                   : "sign: all 24 steps done for account ******5678\n"))
            << end.body;
        for (const char* credential : {kToken, kMsdk, kRole, "u-12345678", "tok-Zq8%2B%2Fsecret%3D", "secret"})
            EXPECT_EQ(end.body.find(credential), std::string::npos) << credential << " in " << end.body;
        if (c.bodyLimit) {
            EXPECT_LE(end.body.size(), c.bodyLimit);
            EXPECT_TRUE(end.body.ends_with(" more")) << end.body;
        }
    }
}

// A check that cannot be reached or does not take a ping is one line per
// ping, naming its host alone; every other line, the waits of the calls and
// the exit status stay what they are without a check.
TEST_F(ReportedRun, AnUntakenPingChangesNothingElse) {
    environment.Unset("SIGN_NOTIFY_URL");
    environment.Unset("SIGN_PING_URL");
    service.SetFault(standin::kDetailPath, Answering(EchoingRefusal()));
    const Ran without = RunLocally(Live());
    ASSERT_EQ(without.lines.size(), 22u + 1u);
    ASSERT_EQ(without.status, 1);

    const std::string check(standin::kCheckPath);
    struct Case {
        const char* name;
        std::string url;
        bool serverError;
        std::string start, end;  // the two lines
        std::vector<std::chrono::milliseconds> waits;
    };
    using std::chrono::seconds;
    const Case cases[] = {
        {"Refused", service.RefusedOrigin() + check, false,
         "ping (127.0.0.1) not sent: Get \"" + service.RefusedOrigin() + "\": ",
         "ping (127.0.0.1) not sent: Post \"" + service.RefusedOrigin() + "\": ",
         {seconds(1), seconds(3), seconds(1), seconds(3)}},
        {"ServerError", service.Origin(standin::Endpoint::Information) + check, true,
         "ping (127.0.0.1) not taken: HTTP 500", "ping (127.0.0.1) not taken: HTTP 500", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment.Set("SIGN_PING_URL", c.url);
        if (c.serverError) {
            for (std::string_view path : {standin::kCheckStartPath, standin::kCheckFailPath})
                service.SetFault(path, Status(500));
        }
        const Ran run = RunLocally(Live());
        EXPECT_EQ(run.status, without.status);
        EXPECT_EQ(run.waits, c.waits);
        EXPECT_EQ(run.pauses, without.pauses);
        ASSERT_EQ(run.lines.size(), without.lines.size() + 2);
        EXPECT_TRUE(run.lines.front().starts_with(c.start)) << run.lines.front();
        EXPECT_TRUE(run.lines[run.lines.size() - 2].starts_with(c.end)) << run.lines[run.lines.size() - 2];
        for (const std::string& line : {run.lines.front(), run.lines[run.lines.size() - 2]})
            EXPECT_EQ(line.find("/ping/"), std::string::npos) << line;
        std::vector<std::string> others(run.lines.begin() + 1, run.lines.end());
        others.erase(others.end() - 2);
        EXPECT_EQ(others, without.lines);
    }
}

// A setting that is no https URL is one line at the start; no ping is sent.
TEST_F(ReportedRun, PlainHttpPingSettingIsOneLineAndNoPing) {
    environment.Unset("SIGN_NOTIFY_URL");
    environment.Set("SIGN_PING_URL", "http://" + service.Origin(standin::Endpoint::Information).substr(8) +
                                         std::string(standin::kCheckPath));
    const Ran run = RunLocally(Live());
    ASSERT_EQ(run.lines.size(), 1u + 22u + 1u);
    EXPECT_EQ(run.lines[0], "SIGN_PING_URL is not an https URL (https://host[:port][/path]); no ping is sent");
    EXPECT_EQ(service.Requests().size(), 24u);
    EXPECT_EQ(run.status, 0);
}

}  // namespace
