// The failure notice on its own: which settings ask for one, what its body
// says, what it keeps out, and how it reaches a receiver (the stand-in's
// notice path) or fails to.

#include "report/notice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/url.h"
#include "tools/standin/standin.h"
#include "tests/support/scoped.h"

namespace {

using report::NoticeSettings;

struct SettingsCase {
    const char* url;
    const char* when;
    std::optional<bool> always;     // none: no notice
    std::vector<const char*> problems;  // a text each problem line holds, in order
};

TEST(NoticeSettings, UrlAndWhenAreCheckedUpFront) {
    const SettingsCase cases[] = {
        {"", "", std::nullopt, {}},
        {"", "always", std::nullopt, {}},
        {"https://hooks.example/x", "", false, {}},
        {"https://hooks.example:8443/p/q?key=s3cret", "always", true, {}},
        {"https://user:pass@hooks.example/x", "", false, {}},
        {"https://[::1]:9/x", "", false, {}},
        {"https://hooks.example", "", false, {}},
        // a value other than "always" is reported and read as unset
        {"https://hooks.example/x", "sometimes", false, {"SIGN_NOTIFY=\"sometimes\""}},
        {"https://hooks.example/x", "ALWAYS", false, {"SIGN_NOTIFY=\"ALWAYS\""}},
        {"", "1", std::nullopt, {"SIGN_NOTIFY=\"1\""}},
        // a plain http webhook is no receiver: a notice must not travel in the clear
        {"http://hooks.example/x", "", std::nullopt, {"notice 1 (http) names no receiver"}},
        {"hooks.example/x", "", std::nullopt, {"notice 1 (no scheme) names no receiver"}},
        {"https://", "", std::nullopt, {"notice 1 (https) cannot be read as https://host[:port][/path]"}},
        {"https:///x", "", std::nullopt, {"notice 1 (https) cannot be read"}},
        // a line break separates targets: the first is read, the second names no receiver
        {"https://hooks.example/a\nb", "", false, {"notice 2 (no scheme) names no receiver"}},
        {"https://hooks.example:0/x", "", std::nullopt, {"notice 1 (https) cannot be read"}},
        {"https://hooks.example:65536/x", "", std::nullopt, {"notice 1 (https) cannot be read"}},
        {"https://hooks.example:80a/x", "", std::nullopt, {"notice 1 (https) cannot be read"}},
        {"https://hooks.example/x", "never", false, {"SIGN_NOTIFY=\"never\""}},
        {"ftp://hooks.example/x", "bad", std::nullopt, {"SIGN_NOTIFY=\"bad\"", "notice 1 (ftp) names no receiver"}},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " / " + c.when);
        const report::NoticeSetup setup = report::ReadNoticeSettings(c.url, c.when);
        ASSERT_EQ(setup.notice.has_value(), c.always.has_value());
        if (setup.notice) {
            ASSERT_EQ(setup.notice->targets.size(), 1u);
            EXPECT_TRUE(std::string_view(c.url).starts_with(setup.notice->targets[0].url));
            EXPECT_EQ(setup.notice->always, *c.always);
        }
        ASSERT_EQ(setup.problems.size(), c.problems.size());
        for (std::size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_NE(setup.problems[i].text().find(c.problems[i]), std::string::npos) << setup.problems[i].text();
            // the URL may carry the receiver's own secret: it is not echoed
            EXPECT_EQ(setup.problems[i].text().find("hooks.example"), std::string::npos) << setup.problems[i].text();
        }
    }
}

TEST(NoticeSettings, DueAfterAFailedStepOrAlways) {
    sign::Outcome fine;
    fine.steps = 24;
    sign::Outcome failed = fine;
    failed.failed.push_back({"sign-in", ""});
    EXPECT_FALSE(report::NoticeDue({{}, false}, fine));
    EXPECT_TRUE(report::NoticeDue({{}, false}, failed));
    EXPECT_TRUE(report::NoticeDue({{}, true}, fine));
    EXPECT_TRUE(report::NoticeDue({{}, true}, failed));
}

TEST(NoticeBody, AccountHintKeepsTheLastFourCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"123", "123"},
        {"1234", "1234"},
        {"12345", "*2345"},
        {"u-1234567890", "********7890"},
        // characters, not bytes: a multi-byte character is one star
        {"用户甲乙丙丁戊", "***乙丙丁戊"},
        {"ab用户", "ab用户"},
        {"éa1234", "**1234"},
    };
    for (const auto& [userId, hint] : cases) EXPECT_EQ(report::AccountHint(userId), hint) << userId;
}

sign::Data Account(std::string userId, std::string token, std::string msdk, std::string role) {
    sign::Data account;
    account.UserId = std::move(userId);
    account.Token = std::move(token);
    account.MsdkToken = std::move(msdk);
    account.GameRoleId = std::move(role);
    return account;
}

TEST(NoticeBody, CredentialsAreMaskedWhereverTheyOccur) {
    struct Case {
        const char* name;
        sign::Data account;
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"Token", Account("u-12345678", "tok-SECRET", "msdk-SECRET", "role-77"), "bad token tok-SECRET!",
         "bad token ***!"},
        {"EveryOneAndTwice", Account("u-12345678", "T0K", "M5DK", "R0LE"), "T0K M5DK R0LE T0KT0K",
         "*** *** *** ******"},
        {"UserIdAsItsHint", Account("u-12345678", "tok1", "msdk1", "role1"), "user u-12345678 unknown",
         "user ******5678 unknown"},
        // as it went out in a form body and came back in an echo
        {"PercentEncoded", Account("", "a+b/c=", "", ""), "body: token=a%2Bb%2Fc%3D&userId=", "body: token=***&userId="},
        // the role id inside the token: the token is masked whole
        {"OneInsideAnother", Account("", "xx-role-xx", "", "role"), "xx-role-xx and role", "*** and ***"},
        // a mask's own stars are never searched again
        {"StarCredential", Account("", "*", "", ""), "a*b", "a***b"},
        // the user id as a form body sends it, shown as its hint
        {"UserIdFormEncoded", Account("user+name@mail.example", "tok1", "", ""),
         "you sent token=tok1&userId=user%2Bname%40mail.example", "you sent token=***&userId=******************mple"},
        // the role id as a JSON body sends it: escaped, quotes without
        {"RoleIdJsonEscaped", Account("u-12345678", "", "", "role\"SECRET3"),
         R"(echo {"cSystem":"ios","h5Get":1,"roleId":"role\"SECRET3"})",
         R"(echo {"cSystem":"ios","h5Get":1,"roleId":"***"})"},
        // a backslash and a control byte escaped as JSON does it, in every credential
        {"EveryCredentialJsonEscaped", Account("u\\1234", "t\\k", "m\tk", "r\nk"), R"(u\\1234 t\\k m\tk r\nk)",
         R"(**1234 *** *** ***)"},
        {"UserIdJsonEscaped", Account("a\"b-5678", "", "", ""), R"(user "a\"b-5678")", R"(user "****5678")"},
        {"NoCredentials", Account("", "", "", ""), "nothing to mask", "nothing to mask"},
        {"EmptyText", Account("u", "t", "m", "r"), "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(report::WithoutCredentials(c.text, c.account), c.shown) << c.name;
}

sign::Outcome SampleOutcome() {
    sign::Outcome outcome;
    outcome.steps = 24;
    outcome.account = Account("u-12345678", "tok-SECRET", "msdk-SECRET", "role-77");
    outcome.failed = {
        {"like 3", "已点赞"},
        {"sign-in", "Post \"https://info/x\": timed out"},
        {"reward 2019071900007", "token tok-SECRET\nexpired"},
    };
    return outcome;
}

TEST(NoticeBody, OneJsonDocumentWithCountsAndEachFailure) {
    const auto time = std::chrono::system_clock::from_time_t(1709622489);  // 2024-03-05 07:08:09 UTC
    EXPECT_EQ(report::NoticeBody(SampleOutcome(), time),
              R"({"text":"sign: 3 of 24 steps failed for account ******5678","account":"******5678",)"
              R"("time":"2024-03-05T07:08:09Z","steps":24,"failed":3,"failures":[)"
              R"({"step":"like 3","error":"已点赞"},)"
              R"({"step":"sign-in","error":"Post \"https://info/x\": timed out"},)"
              R"({"step":"reward 2019071900007","error":"token ***\nexpired"}]})");

    sign::Outcome fine;
    fine.steps = 10;
    EXPECT_EQ(report::NoticeBody(fine, time),
              R"({"text":"sign: all 10 steps done for account ","account":"",)"
              R"("time":"2024-03-05T07:08:09Z","steps":10,"failed":0,"failures":[]})");
}

TEST(NoticeBody, TimeIsUtcWhateverTheLocalZone) {
    testsupport::EnvironmentGuard environment;
    environment.Set("TZ", "Asia/Shanghai");
    tzset();
    const std::string body = report::NoticeBody({}, std::chrono::system_clock::from_time_t(0));
    EXPECT_NE(body.find(R"("time":"1970-01-01T00:00:00Z")"), std::string::npos) << body;
    environment.Restore();
    tzset();
}

standin::Fault Status(int status) {
    standin::Fault fault;
    fault.status = status;
    return fault;
}

standin::Fault CutOff() {
    standin::Fault fault;
    fault.body = std::string(100, 'x');
    fault.cutAfter = 10;
    return fault;
}

class NoticeDelivery : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(service.Start());
        environment.Set("SSL_CERT_FILE", service.CaFile());
        environment.Unset("SIGN_RETRY");
    }
    std::string ReceiverUrl() const {
        return service.Origin(standin::Endpoint::Information) + std::string(standin::kNoticePath) + "?key=s3cret";
    }
    // The one line about the notice of a failed run to `url`, if any.
    static std::vector<sign::Error> Send(const std::string& url, const std::string& document,
                                         const sign::Wait& wait = [](std::chrono::milliseconds) {}) {
        const report::NoticeSetup setup = report::ReadNoticeSettings(url, "");
        EXPECT_TRUE(setup.notice) << url;
        if (!setup.notice) return {};
        sign::Outcome outcome;
        outcome.steps = 1;
        outcome.failed = {{"sign-in", "refused"}};
        return report::SendNotice(*setup.notice, outcome, document, std::chrono::system_clock::now(), wait);
    }
    // "(https, 127.0.0.1:PORT)": how the lines name the receiver.
    static std::string Named(const std::string& url) {
        return "notice 1 (https, " + http::OriginOf(url).substr(8) + ")";
    }

    standin::Standin service;
    testsupport::EnvironmentGuard environment;
};

TEST_F(NoticeDelivery, PostsTheBodyAsJson) {
    EXPECT_TRUE(Send(ReceiverUrl(), R"({"failed":1})").empty());
    const std::vector<standin::Received> requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, std::string(standin::kNoticePath) + "?key=s3cret");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"failed":1})");
}

// What goes wrong is one line that names the receiver by host and port only.
TEST_F(NoticeDelivery, FailuresNameTheReceiverWithoutItsPath) {
    struct Case {
        const char* name;
        std::function<std::string()> url;
        std::optional<standin::Fault> fault;
        const char* says;
    };
    const Case cases[] = {
        {"Refused", [&] { return service.RefusedOrigin() + "/hook?key=s3cret"; }, std::nullopt, " not sent: "},
        {"ServerError", [&] { return ReceiverUrl(); }, Status(500), " not taken: HTTP 500"},
        {"NotFound", [&] { return ReceiverUrl(); }, Status(404), " not taken: HTTP 404"},
        {"CutOff", [&] { return ReceiverUrl(); }, CutOff(), " not sent: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.ClearFaults();
        if (c.fault) service.SetFault(standin::kNoticePath, *c.fault);
        const std::string url = c.url();
        const std::vector<sign::Error> lines = Send(url, "{}");
        ASSERT_EQ(lines.size(), 1u);
        const std::string& text = lines[0].text();
        EXPECT_TRUE(text.starts_with(Named(url) + c.says)) << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("/hook"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

// The notice's POST follows no redirect: a 301, 302 or 303 would make it a
// GET without the notice, and a 307 or 308 would carry it somewhere the
// setting does not name. Each is one "not taken" line, and the receiver saw
// the one POST.
TEST_F(NoticeDelivery, RedirectIsNotFollowed) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        service.ClearRequests();
        standin::Fault redirect;
        redirect.redirect = status;
        service.SetFault(standin::kNoticePath, redirect);
        const std::vector<sign::Error> lines = Send(ReceiverUrl(), R"({"failed":1})");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text(), Named(ReceiverUrl()) + " not taken: HTTP " + std::to_string(status) + ": moved");
        const std::vector<standin::Received> requests = service.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
    }
}

// A receiver that cannot be reached is tried three times, after 1 s and 3 s,
// within the notice's 10 s; with SIGN_RETRY=0 once.
TEST_F(NoticeDelivery, UnreachableReceiverIsTriedAgain) {
    using std::chrono::seconds;
    for (const char* retry : {static_cast<const char*>(nullptr), "0"}) {
        SCOPED_TRACE(retry ? retry : "(unset)");
        environment.Set("SIGN_RETRY", retry);
        std::vector<std::chrono::milliseconds> waits;
        const auto start = std::chrono::steady_clock::now();
        const std::string url = service.RefusedOrigin() + "/hook";
        const std::vector<sign::Error> lines =
            Send(url, "{}", [&](std::chrono::milliseconds wait) { waits.push_back(wait); });
        EXPECT_LT(std::chrono::steady_clock::now() - start, report::kDeliveryTimeLimit);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].text().starts_with(Named(url) + " not sent: ")) << lines[0].text();
        using Waits = std::vector<std::chrono::milliseconds>;
        const Waits expected = retry ? Waits{} : Waits{seconds(1), seconds(3)};
        EXPECT_EQ(waits, expected);
    }
}

}  // namespace
