// The run pings on their own: which settings name a check, what each ping
// asks of it (as healthchecks.io and Uptime Kuma take them, on the
// stand-in's check paths), and how a check that does not take one is named
// without its secrets.

#include "report/ping.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped.h"
#include "tools/standin/standin.h"

namespace {

using report::CheckKind;

TEST(PingSettings, OnlyAnHttpsUrlNamesACheck) {
    struct Case {
        const char* url;
        std::optional<CheckKind> kind;  // none: no ping
        bool problem;
    };
    const Case cases[] = {
        {"", std::nullopt, false},
        {"https://hc-ping.com/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278", CheckKind::Healthchecks, false},
        {"https://hc.example:8443/ping/KEY/backup?create=1", CheckKind::Healthchecks, false},
        {"HTTPS://user:pw@hc.example/ping/x", CheckKind::Healthchecks, false},
        {"https://kuma.example:3001/api/push/hT4xQ9vLmP?status=up&msg=OK&ping=", CheckKind::UptimeKumaPush, false},
        {"https://kuma.example/status/api/push/hT4xQ9vLmP", CheckKind::UptimeKumaPush, false},
        // "push" elsewhere than in /api/push/ is a plain check
        {"https://hc.example/api/pushes/x", CheckKind::Healthchecks, false},
        // a ping must not travel in the clear, nor go anywhere but https
        {"http://hc-ping.com/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278", std::nullopt, true},
        {"hc-ping.com/5bf66975", std::nullopt, true},
        {"ftp://hc.example/x", std::nullopt, true},
        {"https:///5bf66975", std::nullopt, true},
        {"https://hc.example:0/x", std::nullopt, true},
        {"https://hc.example/a b", std::nullopt, true},
        {"https://hc.example/a\nb", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const report::PingSetup setup = report::ReadPingSettings(c.url);
        ASSERT_EQ(setup.ping.has_value(), c.kind.has_value());
        if (setup.ping) {
            EXPECT_EQ(setup.ping->url, c.url);
            EXPECT_EQ(setup.ping->kind, *c.kind);
        }
        ASSERT_EQ(setup.problems.size(), c.problem ? 1u : 0u);
        if (c.problem) {
            // the check's id is in the URL: it is not repeated
            EXPECT_EQ(setup.problems[0].text(),
                      "SIGN_PING_URL is not an https URL (https://host[:port][/path]); no ping is sent");
        }
    }
}

sign::Outcome Ran(std::vector<sign::FailedStep> failed) {
    sign::Outcome outcome;
    outcome.steps = 24;
    outcome.failed = std::move(failed);
    outcome.account.UserId = "u-12345678";
    outcome.account.Token = "tok-SECRET";
    return outcome;
}

struct Sent {
    std::string method;
    std::string target;
    std::string body;
    friend bool operator==(const Sent&, const Sent&) = default;
};

void PrintTo(const Sent& sent, std::ostream* out) { *out << sent.method << " " << sent.target << " " << sent.body; }

class Pinged : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(service.Start());
        environment.Set("SSL_CERT_FILE", service.CaFile());
        environment.Unset("SIGN_RETRY");
    }
    std::string Check(std::string_view pathAndQuery) const {
        return service.Origin(standin::Endpoint::Information) + std::string(pathAndQuery);
    }
    report::PingSettings Settings(std::string_view pathAndQuery) const {
        const report::PingSetup setup = report::ReadPingSettings(Check(pathAndQuery));
        EXPECT_TRUE(setup.ping);
        return setup.ping.value_or(report::PingSettings{});
    }
    // What the check received, in order.
    std::vector<Sent> Received() const {
        std::vector<Sent> sent;
        for (const standin::Received& request : service.Requests()) {
            sent.push_back({request.method, request.target, request.body});
            if (request.method == "POST") {
                EXPECT_EQ(request.Header("Content-Type"), "text/plain; charset=utf-8");
            }
        }
        return sent;
    }

    standin::Standin service;
    testsupport::EnvironmentGuard environment;
};

// A run's two pings, as each kind of check takes them: the start, then the
// end that says how the run went.
TEST_F(Pinged, StartAndEndAsEachKindOfCheckTakesThem) {
    const std::string check(standin::kCheckPath);
    const std::string push(standin::kPushPath);
    const std::string doneText = "sign: all 24 steps done for account ******5678\nno step failed";
    const std::string failedText =
        "sign: 2 of 24 steps failed for account ******5678\nlike 3: 已点赞\nsign-in: token *** expired";
    const std::vector<sign::FailedStep> twoFailed = {{"like 3", "已点赞"}, {"sign-in", "token tok-SECRET expired"}};
    struct Case {
        const char* name;
        std::string setting;  // path and query on the stand-in
        std::vector<sign::FailedStep> failed;
        std::vector<Sent> sent;
    };
    const Case cases[] = {
        {"Done", check, {}, {{"GET", check + "/start", ""}, {"POST", check, doneText}}},
        {"Failed", check, twoFailed, {{"GET", check + "/start", ""}, {"POST", check + "/fail", failedText}}},
        // a run id or the auto-provisioning flag stays with every ping
        {"QueryKept", check + "?rid=r1", twoFailed,
         {{"GET", check + "/start?rid=r1", ""}, {"POST", check + "/fail?rid=r1", failedText}}},
        {"TrailingSlash", check + "/", twoFailed,
         {{"GET", check + "/start", ""}, {"POST", check + "/fail", failedText}}},
        // Uptime Kuma: no start; the status in the query, which replaces the
        // one the monitor's page shows to copy
        {"PushUp", push + "?status=up&msg=OK&ping=", {}, {{"GET", push + "?status=up&msg=OK", ""}}},
        {"PushDown", push, twoFailed,
         {{"GET", push + "?status=down&msg=sign%3A%202%20of%2024%20steps%20failed%20for%20account%20%2A%2A%2A%2A%2A%2A5678",
           ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.ClearRequests();
        const report::PingSettings settings = Settings(c.setting);
        EXPECT_FALSE(report::PingStart(settings).error);
        EXPECT_FALSE(report::PingEnd(settings, Ran(c.failed)));
        EXPECT_EQ(Received(), c.sent);
    }
}

// healthchecks.io keeps the first 100 kB of a body: the text is cut there,
// never inside a character, and nothing else of it is lost before.
TEST_F(Pinged, BodyIsCutAtOneHundredKilobytesOnACharacterBoundary) {
    std::string error;
    while (error.size() < 200'000) error += "中";
    ASSERT_FALSE(report::PingEnd(Settings(standin::kCheckPath), Ran({{"feed", error}})));
    const std::vector<standin::Received> requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    const std::string start = "sign: 1 of 24 steps failed for account ******5678\nfeed: ";
    ASSERT_TRUE(body.starts_with(start));
    EXPECT_LE(body.size(), report::kPingBodyBytes);
    EXPECT_GT(body.size(), report::kPingBodyBytes - 3);
    EXPECT_EQ((body.size() - start.size()) % 3, 0u) << "a character cut in two";
}

// A self-hosted check keeps fewer bytes (10,000 by default) and says so in
// its reply's Ping-Body-Limit; the end ping of that run is cut to it as a
// notice is, whole lines and then the count of the rest. A limit that is no
// number, none at all, or one above 100 kB leaves the body at 100 kB.
TEST_F(Pinged, TheStartReplysBodyLimitCutsTheEndPing) {
    std::vector<sign::FailedStep> failed;
    for (int i = 1; i <= 7; ++i) failed.push_back({"like " + std::to_string(i), std::string(1500, 'x') + " 中文"});
    for (int i = 1; i <= 80; ++i) failed.push_back({"reward " + std::to_string(i), std::string(1500, 'y')});
    const struct {
        const char* name;
        std::optional<std::string> header;  // on the reply to /start
        std::size_t limit;
    } cases[] = {
        {"SelfHostedDefault", "10000", 10'000},
        {"Small", "700", 700},
        {"AsHealthchecksIo", std::nullopt, report::kPingBodyBytes},
        {"NoNumber", "ten thousand", report::kPingBodyBytes},
        {"Zero", "0", report::kPingBodyBytes},
        {"NeverRaised", "10000000", report::kPingBodyBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.ClearFaults();
        service.ClearRequests();
        if (c.header) {
            standin::Fault fault;
            fault.contentType = "text/plain; charset=utf-8";
            fault.headers["Ping-Body-Limit"] = *c.header;
            service.SetFault(standin::kCheckStartPath, fault);
        }
        const report::PingSettings settings = Settings(standin::kCheckPath);
        const report::PingStarted started = report::PingStart(settings);
        ASSERT_FALSE(started.error);
        EXPECT_EQ(started.bodyLimit, c.limit);
        ASSERT_FALSE(report::PingEnd(settings, Ran(failed), {}, started.bodyLimit));
        const std::vector<standin::Received> requests = service.Requests();
        ASSERT_EQ(requests.size(), 2u);
        const std::string& body = requests[1].body;
        EXPECT_LE(body.size(), c.limit);
        EXPECT_GT(body.size() + 1600, c.limit) << "more was left out than needed";
        const std::size_t shown = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) - 1;
        EXPECT_TRUE(body.ends_with("\n… " + std::to_string(failed.size() - shown) + " more")) << body.substr(body.size() - 40);
    }
}

standin::Fault Answering(int status, std::string body) {
    standin::Fault fault;
    fault.status = status;
    fault.body = std::move(body);
    return fault;
}

// A check that does not take a ping is one text naming its host alone:
// neither its id (the path), nor a password, nor the query shows, also
// where the check's reply repeats them.
TEST_F(Pinged, UntakenPingsNameTheHostOnly) {
    const std::string check(standin::kCheckPath);
    const std::string id = check.substr(check.rfind('/') + 1);
    standin::Fault redirect;
    redirect.redirect = 302;
    struct Case {
        const char* name;
        std::function<std::string()> url;
        std::optional<standin::Fault> fault;  // on the end ping's path
        const char* says;
    };
    const Case cases[] = {
        {"Refused", [&] { return service.RefusedOrigin() + check + "?rid=r1"; }, std::nullopt,
         "ping (127.0.0.1) not sent: Post \"https://127.0.0.1:"},
        {"ServerError", [&] { return Check(check); }, Answering(500, "check " + id + " is broken"),
         "ping (127.0.0.1) not taken: HTTP 500: check *** is broken"},
        {"NotFound", [&] { return Check(check); }, Answering(404, "not found"),
         "ping (127.0.0.1) not taken: HTTP 404: not found"},
        {"Redirect", [&] { return Check(check); }, redirect, "ping (127.0.0.1) not taken: HTTP 302: moved"},
        {"BodyOfLines", [&] { return Check(check); },
         Answering(500, "broken\r\n2027/01/03 04:00:00 ping (127.0.0.1) taken"),
         "ping (127.0.0.1) not taken: HTTP 500: broken  2027/01/03 04:00:00 ping (127.0.0.1) taken"},
        {"PasswordInTheUrl",
         [&] { return "https://ops:pw-Secret@" + service.RefusedOrigin().substr(8) + check; }, std::nullopt,
         "ping (127.0.0.1) not sent: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.ClearFaults();
        if (c.fault) service.SetFault(check, *c.fault);
        const std::optional<report::PingSettings> settings = report::ReadPingSettings(c.url()).ping;
        ASSERT_TRUE(settings);
        const sign::Error error = report::PingEnd(*settings, Ran({}), [](std::chrono::milliseconds) {});
        ASSERT_TRUE(error);
        EXPECT_TRUE(error.text().starts_with(c.says)) << error.text();
        for (const std::string& secret : {id, std::string("/ping/"), std::string("rid"), std::string("pw-Secret")})
            EXPECT_EQ(error.text().find(secret), std::string::npos) << secret << " in " << error.text();
        EXPECT_EQ(error.text().find('\n'), std::string::npos) << error.text();
    }
}

// A ping whose request never left gets the client's second and third
// attempt within its 10 s; one that was answered is never sent again.
TEST_F(Pinged, OnlyARequestThatNeverLeftIsTriedAgain) {
    std::vector<std::chrono::milliseconds> waits;
    const auto record = [&](std::chrono::milliseconds wait) { waits.push_back(wait); };
    const std::optional<report::PingSettings> refused =
        report::ReadPingSettings(service.RefusedOrigin() + std::string(standin::kCheckPath)).ping;
    ASSERT_TRUE(refused);
    EXPECT_TRUE(report::PingStart(*refused, record).error);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(3)}));

    waits.clear();
    service.SetFault(standin::kCheckStartPath, Answering(503, "busy"));
    EXPECT_TRUE(report::PingStart(Settings(standin::kCheckPath), record).error);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(service.Requests().size(), 1u);
}

}  // namespace
