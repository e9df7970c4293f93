// SIGN_NOTIFY_URL read into targets: where one ends and the next begins,
// what each reads to, and what is said about one that cannot be read.

#include "report/targets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "report/receivers.h"

namespace {

TEST(Targets, SeparatedByWhiteSpaceOrACommaBeforeAScheme) {
    struct Case {
        const char* setting;
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        {"", {}},
        {"  \n\t ", {}},
        {"tgram://a/b", {"tgram://a/b"}},
        {"tgram://a/b wecombot://k", {"tgram://a/b", "wecombot://k"}},
        {" tgram://a/b\n\twecombot://k \r\n", {"tgram://a/b", "wecombot://k"}},
        {"tgram://a/b,wecombot://k", {"tgram://a/b", "wecombot://k"}},
        {"tgram://a/b, wecombot://k,  ntfy://t", {"tgram://a/b", "wecombot://k", "ntfy://t"}},
        // the commas between mail recipients stay in their target
        {"mailtos://u:p@smtp.example/a@x.example,b@x.example?from=u@x.example,tgram://a/b",
         {"mailtos://u:p@smtp.example/a@x.example,b@x.example?from=u@x.example", "tgram://a/b"}},
        // a comma before something that is no scheme:// stays
        {"https://h.example/a,b https://h.example/c,1://x", {"https://h.example/a,b", "https://h.example/c,1://x"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string_view> split = report::SplitTargets(c.setting);
        EXPECT_EQ(std::vector<std::string>(split.begin(), split.end()), c.targets) << c.setting;
    }
}

struct ReadCase {
    const char* url;
    // read: the row's scheme, the host lines show, the parts, the user
    const char* scheme;
    const char* host;
    std::vector<std::string> parts;
    const char* user;
    bool plain;
    // not read: what the one line says after "SIGN_NOTIFY_URL: "
    const char* problem;
};

TEST(Targets, EachReadAsItsReceiverWritesIt) {
    const ReadCase cases[] = {
        // a bot token's ':' is no port; parts percent-decoded
        {"tgram://123456:AA-bb_CC/-1001/%40channel", "tgram", "api.telegram.org", {"123456:AA-bb_CC", "-1001", "@channel"}, "", false, nullptr},
        {"TGRAM://123:x/9", "tgram", "api.telegram.org", {"123:x", "9"}, "", false, nullptr},
        {"dingtalk://SEC%2Bsecret@token", "dingtalk", "oapi.dingtalk.com", {"token"}, "SEC+secret", false, nullptr},
        {"pover://uUserKey@aAppToken", "pover", "api.pushover.net", {"aAppToken"}, "uUserKey", false, nullptr},
        {"schan://SCT123abc", "schan", "sctapi.ftqq.com", {"SCT123abc"}, "", false, nullptr},
        {"schan://sctp42tKEY", "schan", "42.push.ft07.com", {"sctp42tKEY"}, "", false, nullptr},
        {"lark://s@t", "lark", "open.larksuite.com", {"t"}, "s", false, nullptr},
        // ntfy's own host takes a topic alone, over HTTPS, its case kept
        {"ntfy://MyTopic", "ntfy", "ntfy.sh", {"MyTopic"}, "", false, nullptr},
        {"ntfy://tk_x@ntfy.example:8080/alerts", "ntfy", "ntfy.example:8080", {"alerts"}, "tk_x", true, nullptr},
        {"ntfys://u:p%40ss@NTFY.example/alerts", "ntfys", "ntfy.example", {"alerts"}, "u", false, nullptr},
        {"gotify://push.example/sub/path/Atoken", "gotify", "push.example", {"sub", "path", "Atoken"}, "", true, nullptr},
        {"apprises://[::1]:8000/key", "apprises", "[::1]:8000", {"key"}, "", false, nullptr},
        {"https://hooks.example/a/b?key=s", "https", "hooks.example", {"a", "b"}, "", false, nullptr},
        // what cannot be read: position and scheme, never the text
        {"tgram://123456:AA-secret", nullptr, nullptr, {}, nullptr, false,
         "notice 1 (tgram) cannot be read as tgram://BOT_TOKEN/CHAT_ID[/CHAT_ID...]; it gets no notice"},
        {"pover://aAppToken-secret", nullptr, nullptr, {}, nullptr, false, "notice 1 (pover) cannot be read as pover://USER_KEY@APP_TOKEN"},
        {"slack://A-secret/B", nullptr, nullptr, {}, nullptr, false, "notice 1 (slack) cannot be read"},
        {"discord://1/2/3-secret", nullptr, nullptr, {}, nullptr, false, "notice 1 (discord) cannot be read"},
        {"barks://push.example:99999/key-secret", nullptr, nullptr, {}, nullptr, false, "notice 1 (barks) cannot be read"},
        {"wecombot://", nullptr, nullptr, {}, nullptr, false, "notice 1 (wecombot) cannot be read"},
        {"telegram://123:secret/1", nullptr, nullptr, {}, nullptr, false,
         "notice 1 (telegram) names no receiver this program knows; it gets no notice"},
        {"123:secret", nullptr, nullptr, {}, nullptr, false, "notice 1 (no scheme) names no receiver"},
        {"a-very-long-scheme-name-secret://x", nullptr, nullptr, {}, nullptr, false, "notice 1 (no scheme) names no receiver"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.url);
        const report::TargetList list = report::ReadTargets(c.url);
        if (c.problem) {
            ASSERT_EQ(list.problems.size(), 1u);
            EXPECT_TRUE(list.targets.empty());
            EXPECT_TRUE(list.problems[0].text().starts_with(std::string("SIGN_NOTIFY_URL: ") + c.problem))
                << list.problems[0].text();
            EXPECT_EQ(list.problems[0].text().find("secret"), std::string::npos) << list.problems[0].text();
            continue;
        }
        ASSERT_TRUE(list.problems.empty()) << list.problems[0].text();
        ASSERT_EQ(list.targets.size(), 1u);
        const report::Target& target = list.targets[0];
        EXPECT_EQ(target.row->scheme, c.scheme);
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.parts, c.parts);
        EXPECT_EQ(target.user, c.user);
        EXPECT_EQ(target.plain, c.plain);
        EXPECT_EQ(target.Name(), "notice 1 (" + std::string(c.scheme) + ", " + c.host + ")");
    }
}

// Positions count every target written; the ninth and later are left out
// with one line; an unreadable one does not stop the others.
TEST(Targets, AtMostEightAndEachProblemByPosition) {
    std::string setting = "wecombot://k1 tgram://token-without-chat ";
    for (int i = 3; i <= 10; ++i) setting += "wecombot://k" + std::to_string(i) + " ";
    const report::TargetList list = report::ReadTargets(setting);
    ASSERT_EQ(list.problems.size(), 2u);
    EXPECT_EQ(list.problems[0].text(), "SIGN_NOTIFY_URL names 10 targets; the first 8 get the notice, 2 are left out");
    EXPECT_TRUE(list.problems[1].text().starts_with("SIGN_NOTIFY_URL: notice 2 (tgram) cannot be read"));
    ASSERT_EQ(list.targets.size(), 7u);
    EXPECT_EQ(list.targets[0].position, 1u);
    EXPECT_EQ(list.targets[1].position, 3u);
    EXPECT_EQ(list.targets[6].position, 8u);
    EXPECT_EQ(list.targets[6].parts, std::vector<std::string>{"k8"});
}

// A target's secrets in every form it was written in, masked in what is
// said about it; short pieces of a path or query ("hook", a chat id) are no
// secrets, and the host is none.
TEST(Targets, SecretsAreThePathUserInfoAndQuery) {
    const report::TargetList list = report::ReadTargets(
        "ntfys://us%65r:p%40ss@ntfy.example/top%20ic?auth=QWxhZGRp "
        "https://h.example/hook/a%2Fbcdef?key=k3y-value tgram://123:AAtoken/42/-1001234");
    ASSERT_EQ(list.targets.size(), 3u);
    EXPECT_EQ(list.targets[0].secrets.Apply("user p@ss us%65r p%40ss top ic top%20ic QWxhZGRp ntfy.example"),
              "*** *** *** *** *** *** *** ntfy.example");
    EXPECT_EQ(list.targets[1].secrets.Apply("hook a/bcdef a%2Fbcdef k3y-value key=k3y-value h.example"),
              "hook *** *** *** *** h.example");
    EXPECT_EQ(list.targets[2].secrets.Apply("bot123:AAtoken chat 42 and -1001234 on port 443"),
              "bot*** chat 42 and *** on port 443");
}

}  // namespace
