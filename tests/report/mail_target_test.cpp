// The mail targets: how a mailto:// or mailtos:// URL reads, and the notice
// through SIGN_NOTIFY_URL to the stand-in mail server, over TLS from the
// start, after STARTTLS, and never to a server that offers no TLS.

#include "report/mail_target.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "http/http.h"
#include "report/notice.h"
#include "tests/support/scoped.h"
#include "tests/support/temp_directory.h"
#include "tools/standin/smtp_server.h"

namespace {

using standin::SmtpServer;

const report::Target& Only(const report::NoticeSetup& setup) {
    static const report::Target none;
    EXPECT_TRUE(setup.problems.empty()) << setup.problems.front().text();
    if (!setup.notice) return none;
    return setup.notice->targets.front();
}

TEST(MailTarget, ReadsAsApprisesUrlsDoButNeverInTheClear) {
    struct Case {
        const char* url;
        mail::Relay server;
        const char* from;
        std::vector<std::string> to;
    };
    const Case cases[] = {
        {"mailtos://me%40x.example:p%40ss%2Fw@smtp.example/a@y.example,b@y.example",
         {"smtp.example", 587, false, "me@x.example", "p@ss/w"}, "me@x.example", {"a@y.example", "b@y.example"}},
        {"mailtos://me:pw@smtp.example:465/a@y.example", {"smtp.example", 465, true, "me", "pw"}, "me", {"a@y.example"}},
        {"mailtos://me:pw@smtp.example/a@y.example?mode=ssl", {"smtp.example", 465, true, "me", "pw"}, "me",
         {"a@y.example"}},
        {"mailtos://me:pw@smtp.example:2525/a@y.example?from=alerts%40x.example&mode=ssl",
         {"smtp.example", 2525, true, "me", "pw"}, "alerts@x.example", {"a@y.example"}},
        // mailto is no plain variant: STARTTLS is required all the same
        {"mailto://me:pw@smtp.example/a@y.example?from=alerts@x.example", {"smtp.example", 587, false, "me", "pw"},
         "alerts@x.example", {"a@y.example"}},
        {"mailto://me:pw@[::1]:587/a@y.example,,b@y.example", {"::1", 587, false, "me", "pw"}, "me",
         {"a@y.example", "b@y.example"}},
        // Apprise's slash form for several recipients, also beside commas
        {"mailtos://me:pw@smtp.example/a@y.example/b@y.example,c@y.example/",
         {"smtp.example", 587, false, "me", "pw"}, "me", {"a@y.example", "b@y.example", "c@y.example"}},
        // a well-known provider's mail domain: its submission server, port and
        // TLS mode, the login its address; no recipient: to the sender
        {"mailto://me:pw@gmail.com", {"smtp.gmail.com", 587, false, "me@gmail.com", "pw"}, "me@gmail.com",
         {"me@gmail.com"}},
        {"mailtos://me%40qq.com:pw@QQ.com/a@y.example", {"smtp.qq.com", 465, true, "me@qq.com", "pw"}, "me@qq.com",
         {"a@y.example"}},
        {"mailto://me:pw@163.com/a@y.example", {"smtp.163.com", 465, true, "me@163.com", "pw"}, "me@163.com",
         {"a@y.example"}},
        {"mailto://me:pw@hotmail.com/a@y.example", {"smtp-mail.outlook.com", 587, false, "me@hotmail.com", "pw"},
         "me@hotmail.com", {"a@y.example"}},
        // a port the URL gives still holds, its TLS mode with it
        {"mailto://me:pw@yahoo.com:587/a@y.example", {"smtp.mail.yahoo.com", 587, false, "me@yahoo.com", "pw"},
         "me@yahoo.com", {"a@y.example"}},
        // a sender address and no recipient: to the sender
        {"mailtos://me:pw@smtp.example?from=alerts%40x.example", {"smtp.example", 587, false, "me", "pw"},
         "alerts@x.example", {"alerts@x.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const report::NoticeText text{"title", {"like 3: x"}};
        const report::MailNotice mail = report::MailOf(Only(report::ReadNoticeSettings(c.url, "")), text);
        EXPECT_EQ(mail.server.host, c.server.host);
        EXPECT_EQ(mail.server.port, c.server.port);
        EXPECT_EQ(mail.server.implicitTls, c.server.implicitTls);
        EXPECT_EQ(mail.server.user, c.server.user);
        EXPECT_EQ(mail.server.password, c.server.password);
        EXPECT_EQ(mail.message.from, c.from);
        EXPECT_EQ(mail.message.to, c.to);
        EXPECT_EQ(mail.message.subject, "title");
        EXPECT_EQ(mail.message.text, "like 3: x");
    }
    // No recipient and no sender address, or no login: nothing to send to,
    // or no way in.
    for (const char* url : {"mailtos://me:pw@smtp.example", "mailtos://me:pw@smtp.example/", "mailtos://smtp.example/a@y.example"}) {
        const report::NoticeSetup setup = report::ReadNoticeSettings(url, "");
        EXPECT_FALSE(setup.notice) << url;
        ASSERT_EQ(setup.problems.size(), 1u) << url;
        EXPECT_TRUE(setup.problems[0].text().starts_with("SIGN_NOTIFY_URL: notice 1 (mailtos) cannot be read as "))
            << setup.problems[0].text();
    }
}

class MailNotice : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SIGN_RETRY", "SSL_CERT_DIR"})
            environment.Unset(name);
        http::ReadProxySettingsAgain();
    }
    void TearDown() override { http::ReadProxySettingsAgain(); }

    void Start(SmtpServer::Tls tls, std::set<std::string> mailboxes = {}) {
        SmtpServer::Options options;
        options.tls = tls;
        options.mailboxes = std::move(mailboxes);
        options.user = "notices@example.com";
        options.password = "app p@ss";
        ASSERT_FALSE(server.Start(options));
        const auto file = scratch.path() / "ca.pem";
        std::ofstream(file) << server.CaPem();
        environment.Set("SSL_CERT_FILE", file.string());
    }
    std::vector<sign::Error> Notify(const std::string& setting) {
        const report::NoticeSetup setup = report::ReadNoticeSettings(setting, "");
        EXPECT_TRUE(setup.notice);
        if (!setup.notice) return {};
        sign::Outcome outcome;
        outcome.steps = 24;
        outcome.account.UserId = "u-12345678";
        outcome.failed = {{"like 3", "已点赞"}, {"sign-in", "timed out"}};
        return report::SendNotice(*setup.notice, outcome, "{}", std::chrono::system_clock::now(),
                                  [](std::chrono::milliseconds) {});
    }
    std::string Url(std::string_view scheme, std::string_view query = "") const {
        return std::string(scheme) + "://notices%40example.com:app%20p%40ss@127.0.0.1:" + std::to_string(server.Port()) +
               "/me@example.net,you@example.net" + std::string(query);
    }

    testsupport::EnvironmentGuard environment;
    testsupport::TempDirectory scratch{"sign-mail-notice"};
    SmtpServer server;
};

TEST_F(MailNotice, OverTlsFromTheStart) {
    Start(SmtpServer::Tls::Implicit);
    EXPECT_TRUE(Notify(Url("mailtos", "?mode=ssl")).empty());
    const SmtpServer::Record seen = server.Seen();
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_TRUE(seen.messages[0].overTls);
    EXPECT_TRUE(seen.messages[0].loggedIn);
    EXPECT_EQ(seen.messages[0].mailFrom, "notices@example.com");
    EXPECT_EQ(seen.messages[0].recipients, (std::vector<std::string>{"me@example.net", "you@example.net"}));
    EXPECT_NE(seen.messages[0].data.find("Subject: sign: 2 of 24 steps failed for account ******5678\r\n"),
              std::string::npos)
        << seen.messages[0].data;
}

TEST_F(MailNotice, AfterStartTls) {
    Start(SmtpServer::Tls::StartTls);
    EXPECT_TRUE(Notify(Url("mailto")).empty());
    const SmtpServer::Record seen = server.Seen();
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_TRUE(seen.messages[0].overTls);
    EXPECT_EQ(seen.plaintext.find("app p@ss"), std::string::npos);
}

// A server that offers no STARTTLS gets nothing, the password above all,
// and the line names it by host and port only.
TEST_F(MailNotice, NotToAServerWithoutTls) {
    Start(SmtpServer::Tls::None);
    const std::vector<sign::Error> lines = Notify(Url("mailto"));
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0].text();
    EXPECT_TRUE(line.starts_with("notice 1 (mailto, 127.0.0.1:" + std::to_string(server.Port()) + ") not sent: "))
        << line;
    EXPECT_NE(line.find("STARTTLS"), std::string::npos) << line;
    for (const char* secret : {"app p@ss", "app%20p%40ss", "me@example.net", "notices%40example.com"})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    const SmtpServer::Record seen = server.Seen();
    EXPECT_TRUE(seen.messages.empty());
    EXPECT_EQ(seen.loginAttempts, 0u);
}

// A recipient the server has no mailbox for is one line naming it by
// position, never by address; the others get the message, in Apprise's
// slash form as with commas.
TEST_F(MailNotice, ARefusedRecipientIsOneLineAndTheOthersGetIt) {
    Start(SmtpServer::Tls::StartTls, {"me@example.net", "ops@example.net"});
    const std::string url = "mailtos://notices%40example.com:app%20p%40ss@127.0.0.1:" + std::to_string(server.Port()) +
                            "/me@example.net/nosuchuser@example.net,ops@example.net";
    const std::vector<sign::Error> lines = Notify(url);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text(), "notice 1 (mailtos, 127.0.0.1:" + std::to_string(server.Port()) +
                                   ") recipient 2 refused: 550 5.1.1 <***>: Recipient address rejected: User unknown "
                                   "in local recipient table");
    const SmtpServer::Record seen = server.Seen();
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_EQ(seen.messages[0].recipients, (std::vector<std::string>{"me@example.net", "ops@example.net"}));
}

}  // namespace
