// Mail delivery against the stand-in mail server on loopback, reached as a
// real one is: its certificate trusted through SSL_CERT_FILE, a proxy through
// HTTPS_PROXY.

#include "mail/mail.h"

#include "mail/ehlo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "http/http.h"
#include "tests/support/scoped.h"
#include "tests/support/temp_directory.h"
#include "tools/standin/certificates.h"
#include "tools/standin/connect_proxy.h"
#include "tools/standin/smtp_server.h"

namespace {

using namespace std::chrono_literals;
using standin::SmtpServer;
using std::chrono::milliseconds;
using Waits = std::vector<milliseconds>;
using Tls = SmtpServer::Tls;

constexpr milliseconds kLimit = 20s;  // generous: a loaded machine
const Waits kFirst{1s};
const Waits kBoth{1s, 3s};

// A message as the server stored it: its header block and its body as the
// reader gets it (base64 undone).
struct Arrived {
    std::string headers;
    std::string body;
};
Arrived Open(const std::string& data) {
    Arrived arrived;
    const std::size_t split = data.find("\r\n\r\n");
    if (split == std::string::npos) return {data, ""};
    arrived.headers = data.substr(0, split + 2);
    const std::string body = data.substr(split + 4);
    if (arrived.headers.find("Content-Transfer-Encoding: base64\r\n") == std::string::npos) {
        arrived.body = body;
        return arrived;
    }
    for (std::size_t start = 0; start < body.size();) {
        const std::size_t end = body.find("\r\n", start);
        arrived.body += sign::FromBase64(body.substr(start, end - start)).value_or("(not base64)");
        start = end + 2;
    }
    return arrived;
}

// Every form in which a secret could have reached the server in the clear.
void ExpectNoCredentialIn(const std::string& bytes, const mail::Relay& server) {
    for (const std::string& form : {server.password, sign::Base64(server.password), sign::Base64(server.user),
                                    sign::Base64(std::string(1, '\0') + server.user + '\0' + server.password),
                                    sign::Base64(server.user + '\0' + server.user + '\0' + server.password)})
        EXPECT_EQ(bytes.find(form), std::string::npos) << "seen: " << form;
}

class MailTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SIGN_RETRY", "SSL_CERT_DIR"})
            environment.Unset(name);
        http::ReadProxySettingsAgain();
    }
    void TearDown() override { http::ReadProxySettingsAgain(); }

    // Starts the server and trusts its CA, as SSL_CERT_FILE makes any call do.
    void Start(SmtpServer& server, SmtpServer::Options options) {
        ASSERT_FALSE(server.Start(std::move(options)));
        Trust(server.CaPem());
    }
    void Trust(const std::string& caPem) {
        const auto file = scratch.path() / ("ca" + std::to_string(cas++) + ".pem");
        std::ofstream(file) << caPem;
        environment.Set("SSL_CERT_FILE", file.string());
    }

    static mail::Relay At(const SmtpServer& server, bool implicitTls = false) {
        return {"127.0.0.1", server.Port(), implicitTls, "notices@example.com", "app password"};
    }
    static mail::Message Note() {
        return {"notices@example.com",
                {"me@example.net"},
                "sign: 2 of 24 steps failed for account ******5678",
                "like 3: returnCode 1001 \"too often\"\nsign: timed out\n"};
    }
    sign::Wait Recorded() {
        return [this](milliseconds wait) { waits.push_back(wait); };
    }

    testsupport::EnvironmentGuard environment;
    testsupport::TempDirectory scratch{"sign-mail-test"};
    int cas = 0;
    Waits waits;
};

// ---- Taken -------------------------------------------------------------------

// Over TLS from the first byte, and after STARTTLS, with either login: one
// message to the one recipient, the login and everything after it encrypted.
// The stand-in refuses a mechanism it names but does not speak (CRAM-MD5):
// PLAIN or LOGIN is what the user's password is for.
TEST_F(MailTest, DeliveredOverTlsWithEitherLogin) {
    struct Case {
        Tls tls;
        const char* mechanisms;
    };
    for (const Case c : {Case{Tls::Implicit, "PLAIN LOGIN"}, Case{Tls::StartTls, "PLAIN LOGIN"},
                         Case{Tls::StartTls, "LOGIN"}, Case{Tls::Implicit, "CRAM-MD5 LOGIN"}}) {
        SCOPED_TRACE(std::string(c.tls == Tls::Implicit ? "implicit TLS, " : "STARTTLS, ") + c.mechanisms);
        SmtpServer server;
        SmtpServer::Options options;
        options.tls = c.tls;
        options.mechanisms = c.mechanisms;
        Start(server, options);
        const mail::Relay at = At(server, c.tls == Tls::Implicit);
        ASSERT_FALSE(mail::Send(at, Note(), kLimit, Recorded()).error);

        const SmtpServer::Record seen = server.Seen();
        ASSERT_EQ(seen.messages.size(), 1u);
        const SmtpServer::Received& received = seen.messages[0];
        EXPECT_TRUE(received.overTls);
        EXPECT_TRUE(received.loggedIn);
        EXPECT_EQ(received.mailFrom, "notices@example.com");
        EXPECT_EQ(received.recipients, std::vector<std::string>{"me@example.net"});
        const Arrived arrived = Open(received.data);
        for (const char* header :
             {"\r\nFrom: notices@example.com\r\n", "\r\nTo: me@example.net\r\n",
              "\r\nSubject: sign: 2 of 24 steps failed for account ******5678\r\n", "\r\nMessage-ID: <",
              "@example.com>\r\n", "\r\nMIME-Version: 1.0\r\n", "\r\nContent-Type: text/plain; charset=utf-8\r\n"})
            EXPECT_NE(("\r\n" + arrived.headers).find(header), std::string::npos) << header;
        EXPECT_TRUE(arrived.headers.starts_with("Date: ")) << arrived.headers;
        EXPECT_EQ(arrived.body, "like 3: returnCode 1001 \"too often\"\r\nsign: timed out\r\n");
        // In the clear at most the greeting's answer and STARTTLS.
        if (c.tls == Tls::Implicit) {
            EXPECT_EQ(seen.plaintext, "");
        }
        EXPECT_EQ(seen.plaintext.find("AUTH"), std::string::npos) << seen.plaintext;
        ExpectNoCredentialIn(seen.plaintext, at);
        EXPECT_EQ(seen.commands.back(), "QUIT");
        EXPECT_TRUE(waits.empty());
    }
}

TEST_F(MailTest, OneMessageToSeveralRecipients) {
    SmtpServer server;
    Start(server, {});
    mail::Message message = Note();
    message.to = {"me@example.net", "partner@example.org", "ops@example.com"};
    ASSERT_FALSE(mail::Send(At(server), message, kLimit).error);
    const SmtpServer::Record seen = server.Seen();
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_EQ(seen.messages[0].recipients, message.to);
    EXPECT_NE(seen.messages[0].data.find("\r\nTo: me@example.net, partner@example.org, ops@example.com\r\n"),
              std::string::npos)
        << seen.messages[0].data;
    EXPECT_EQ(std::count(seen.commands.begin(), seen.commands.end(), "DATA"), 1);
}

// Recipients the server has no mailbox for, as Postfix refuses them: the
// others still get the one message, and each refused one is named by its
// position, its address masked; only when none is taken is nothing sent.
// When DATA is refused after that, the error names DATA first.
TEST_F(MailTest, ARefusedRecipientDoesNotSilenceTheOthers) {
    const std::string unknown = "550 5.1.1 <***>: Recipient address rejected: User unknown in local recipient table";
    const struct {
        const char* name;
        std::vector<std::string> to;
        bool refuseData;
        std::vector<std::string> delivered;  // empty: nothing sent
        std::vector<std::string> refused;
        std::string error;  // what the error says after the server's host and port
    } cases[] = {
        {"all taken", {"audit@example.net", "ops@example.net"}, false, {"audit@example.net", "ops@example.net"}, {}, ""},
        {"second refused", {"audit@example.net", "nosuchuser@example.net"}, false, {"audit@example.net"},
         {"recipient 2 refused: " + unknown}, ""},
        {"first and third refused", {"gone@example.net", "ops@example.net", "left@example.net"}, false,
         {"ops@example.net"}, {"recipient 1 refused: " + unknown, "recipient 3 refused: " + unknown}, ""},
        {"all refused", {"gone@example.net", "left@example.net"}, false, {}, {},
         "refused every recipient: recipient 1 refused: " + unknown + "; recipient 2 refused: " + unknown +
             "; not sent"},
        {"first and third refused, then DATA", {"gone@example.net", "ops@example.net", "left@example.net"}, true, {},
         {},
         "refused DATA: 554 5.7.1 <DATA>: Data command rejected: Policy rejection; not sent; before it recipient 1 "
         "refused: " + unknown + "; recipient 3 refused: " + unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpServer server;
        SmtpServer::Options options;
        options.mailboxes = {"audit@example.net", "ops@example.net"};
        options.refuseData = c.refuseData;
        Start(server, options);
        mail::Message message = Note();
        message.to = c.to;
        const mail::Sent sent = mail::Send(At(server), message, kLimit, Recorded());
        EXPECT_EQ(sent.refused, c.refused);
        const SmtpServer::Record seen = server.Seen();
        if (c.delivered.empty()) {
            ASSERT_TRUE(sent.error);
            EXPECT_EQ(sent.error.text(), "127.0.0.1:" + std::to_string(server.Port()) + " " + c.error);
            EXPECT_TRUE(seen.messages.empty());
            continue;
        }
        EXPECT_FALSE(sent.error) << sent.error.text();
        ASSERT_EQ(seen.messages.size(), 1u);
        EXPECT_EQ(seen.messages[0].recipients, c.delivered);
        for (const std::string& line : c.refused)
            for (const std::string& address : c.to) EXPECT_EQ(line.find(address), std::string::npos) << line;
    }
}

// EHLO gives a name a server that refuses bare host names takes (Postfix's
// reject_non_fqdn_helo_hostname, on in the stand-in): this host's fully
// qualified name, or the literal of the address it connects from.
TEST_F(MailTest, EhloNameIsQualifiedOrAnAddressLiteral) {
    SmtpServer server;
    Start(server, {});
    ASSERT_FALSE(mail::Send(At(server), Note(), kLimit).error);
    const SmtpServer::Record seen = server.Seen();
    const auto ehlo = std::find_if(seen.commands.begin(), seen.commands.end(),
                                   [](const std::string& command) { return command.starts_with("EHLO "); });
    ASSERT_NE(ehlo, seen.commands.end());
    const std::string name = ehlo->substr(5);
    // toward a loopback server the address it connects from is a loopback one
    EXPECT_TRUE(mail::IsFullyQualified(name) || name == "[127.0.0.1]") << name;

    const struct {
        const char* name;
        bool qualified;
    } names[] = {
        {"vm", false}, {"3f9c2a1b7d4e", false}, {"localhost", false}, {"build-01.ci.example", true},
        {"mail.example.com", true}, {"10.0.0.7", false}, {"a..example", false}, {"-x.example", false},
        {"x-.example", false}, {"host.example.", false}, {"bad_name.example", false}, {"", false},
    };
    for (const auto& n : names) EXPECT_EQ(mail::IsFullyQualified(n.name), n.qualified) << n.name;
}

// What a notice may hold arrives as it was written: a subject in UTF-8,
// lines far longer than a mail line may be, lines of dots, which the wire
// protocol itself uses. The server refuses lines over 1000 bytes and 8-bit
// bytes it was not told of.
TEST_F(MailTest, WhatTheTextHoldsArrivesWhole) {
    struct Case {
        const char* name;
        std::string subject;
        std::string text;
    };
    const std::string longUtf8 = [] {
        std::string line = "like 7: ";
        while (line.size() < 5000) line += "签到失败 returnMsg «重复请求» ✓ ";
        return line;
    }();
    const Case cases[] = {
        {"ascii with dots", "sign: 1 of 24 steps failed", ".\n..\n.leading dot\nlast\n.\n"},
        {"long ascii lines", "sign: 1 of 24 steps failed", std::string(3000, 'x') + "\n.\n" + std::string(999, 'y')},
        {"utf-8 subject and body", "sign: 签到 2 of 24 steps failed — für ******5678 🎉",
         longUtf8 + "\n.\n" + longUtf8 + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpServer server;
        Start(server, {});
        mail::Message message = Note();
        message.subject = c.subject;
        message.text = c.text;
        ASSERT_FALSE(mail::Send(At(server), message, kLimit).error);
        const SmtpServer::Record seen = server.Seen();
        ASSERT_EQ(seen.messages.size(), 1u);
        const Arrived arrived = Open(seen.messages[0].data);
        // The text with CR LF breaks and a final one.
        std::string expected;
        for (char ch : c.text) expected += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        if (!expected.ends_with("\r\n")) expected += "\r\n";
        EXPECT_EQ(arrived.body, expected);
        // The subject, encoded-words undone.
        std::string subject;
        const std::size_t at = arrived.headers.find("\r\nSubject: ") + 11;
        std::string field = arrived.headers.substr(at, arrived.headers.find("\r\nMessage-ID") - at);
        if (!field.starts_with("=?")) {
            subject = field;
        } else {
            for (std::size_t word = field.find("=?UTF-8?B?"); word != std::string::npos;
                 word = field.find("=?UTF-8?B?", word + 1)) {
                const std::size_t end = field.find("?=", word + 10);
                subject += sign::FromBase64(field.substr(word + 10, end - word - 10)).value_or("(not base64)");
            }
        }
        EXPECT_EQ(subject, c.subject);
    }
}

// ---- Refused before the password leaves ------------------------------------

// A server that offers no STARTTLS or refuses it, and one whose certificate no
// trusted root signed, never see a login: the password is never sent, in any
// form, and the refusal is final.
TEST_F(MailTest, NoTlsNoPassword) {
    struct Case {
        const char* name;
        Tls tls;
        bool refuseStartTls;
        bool trusted;
        const char* says;
    };
    for (const Case& c : {Case{"no STARTTLS", Tls::None, false, true, "offers no STARTTLS; not sent"},
                          Case{"STARTTLS refused", Tls::StartTls, true, true,
                               "refused STARTTLS: 454 4.7.0 TLS not available due to temporary reason; not sent"},
                          Case{"untrusted certificate after STARTTLS", Tls::StartTls, false, false, "certificate"},
                          Case{"untrusted certificate at once", Tls::Implicit, false, false, "certificate"}}) {
        SCOPED_TRACE(c.name);
        SmtpServer server;
        SmtpServer::Options options;
        options.tls = c.tls;
        options.refuseStartTls = c.refuseStartTls;
        Start(server, options);
        if (!c.trusted) {
            standin::ServerIdentity other;
            ASSERT_FALSE(standin::MakeServerIdentity(other));
            Trust(other.caPem);
        }
        const mail::Relay at = At(server, c.tls == Tls::Implicit);
        waits.clear();
        const sign::Error error = mail::Send(at, Note(), kLimit, Recorded()).error;
        ASSERT_TRUE(error);
        EXPECT_TRUE(error.text().starts_with("127.0.0.1:" + std::to_string(server.Port()))) << error.text();
        EXPECT_NE(error.text().find(c.says), std::string::npos) << error.text();
        const SmtpServer::Record seen = server.Seen();
        EXPECT_EQ(seen.loginAttempts, 0u);
        EXPECT_TRUE(seen.messages.empty());
        ExpectNoCredentialIn(seen.plaintext, at);
        EXPECT_EQ(seen.connections, 1u) << "a refusal of TLS is final";
        EXPECT_TRUE(waits.empty());
    }
}

// ---- Refused by the server ---------------------------------------------------

// The server's refusal is the error, with its code and words, the addresses
// and credentials it repeats masked; nothing is delivered and nothing tried
// again.
TEST_F(MailTest, RefusalsCarryTheServersWords) {
    struct Case {
        const char* name;
        std::function<void(SmtpServer::Options&, mail::Relay&, mail::Message&)> arrange;
        const char* says;
    };
    const Case cases[] = {
        {"wrong password", [](auto&, auto& server, auto&) { server.password = "wrong password"; },
         "refused AUTH: 535 5.7.8 Authentication credentials invalid for ***; not sent"},
        {"the one recipient refused",
         [](auto& options, auto&, auto& message) {
             message.to = {"gone@example.net"};
             options.mailboxes = {"me@example.net"};
         },
         "refused RCPT TO: 550 5.1.1 <***>: Recipient address rejected: User unknown in local recipient table; not sent"},
        {"every recipient refused",
         [](auto& options, auto&, auto& message) {
             message.to = {"gone@example.net", "left@example.net"};
             options.mailboxes = {"me@example.net"};
         },
         "refused every recipient: recipient 1 refused: 550 5.1.1 <***>: Recipient address rejected: User unknown "
         "in local recipient table; recipient 2 refused: 550 5.1.1 <***>: Recipient address rejected: User unknown "
         "in local recipient table; not sent"},
        {"message refused at its end", [](auto& options, auto&, auto&) { options.refuseMessage = true; },
         "refused the message: 554 5.7.1 Message rejected as spam"},
        {"no login where one is needed",
         [](auto&, auto& server, auto&) {
             server.user.clear();
             server.password.clear();
         },
         "refused MAIL FROM: 530 5.7.0 Authentication required; not sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpServer server;
        SmtpServer::Options options;
        mail::Message message = Note();
        mail::Relay at{"127.0.0.1", 0, false, "notices@example.com", "app password"};
        c.arrange(options, at, message);
        Start(server, options);
        at.port = server.Port();
        waits.clear();
        const sign::Error error = mail::Send(at, message, kLimit, Recorded()).error;
        ASSERT_TRUE(error);
        EXPECT_EQ(error.text(), "127.0.0.1:" + std::to_string(server.Port()) + " " + c.says);
        const SmtpServer::Record seen = server.Seen();
        EXPECT_TRUE(seen.messages.empty());
        EXPECT_EQ(seen.connections, 1u);
        EXPECT_TRUE(waits.empty());
    }
}

// What could add headers or commands is refused before any connection.
TEST_F(MailTest, InjectionRefusedBeforeAnyConnection) {
    struct Case {
        const char* name;
        std::function<void(mail::Relay&, mail::Message&)> arrange;
        const char* says;
    };
    const Case cases[] = {
        {"header in the subject", [](auto&, auto& m) { m.subject = "failed\r\nBcc: evil@example.org"; },
         "the subject holds a control character"},
        {"command in a recipient", [](auto&, auto& m) { m.to = {"me@example.net>\r\nRCPT TO:<evil@example.org"}; },
         "recipient 1 is not a plain address"},
        {"header in the sender", [](auto&, auto& m) { m.from = "a@example.com\nBcc: evil@example.org"; },
         "the sender is not a plain address"},
        {"command in the host", [](auto& s, auto&) { s.host = "127.0.0.1\r\nevil"; },
         "the mail server's host is not a host name or address"},
        {"port out of range", [](auto& s, auto&) { s.port = 70000; },
         "the mail server's port is not between 1 and 65535"},
    };
    SmtpServer server;
    Start(server, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mail::Relay at = At(server);
        mail::Message message = Note();
        c.arrange(at, message);
        const sign::Error error = mail::Send(at, message, kLimit, Recorded()).error;
        ASSERT_TRUE(error);
        EXPECT_NE(error.text().find(c.says), std::string::npos) << error.text();
        EXPECT_TRUE(error.text().ends_with("; not sent")) << error.text();
        EXPECT_EQ(error.text().find("evil"), std::string::npos) << error.text();
    }
    EXPECT_EQ(server.Seen().connections, 0u);
    EXPECT_TRUE(waits.empty());
}

// ---- Unreachable, slow --------------------------------------------------------

// A server that refuses connections is tried again after 1 s and 3 s, as the
// limit allows; SIGN_RETRY=0 turns that off.
TEST_F(MailTest, UnreachableServerIsTriedAgain) {
    struct Case {
        milliseconds limit;
        const char* retry;
        Waits waits;
    };
    SmtpServer refusing;
    SmtpServer::Options options;
    options.listenLater = true;
    Start(refusing, options);
    for (const Case& c : {Case{800ms, nullptr, {}}, Case{2500ms, nullptr, kFirst}, Case{60s, nullptr, kBoth},
                          Case{60s, "0", {}}, Case{60s, "1", kBoth}}) {
        SCOPED_TRACE(std::to_string(c.limit.count()) + " ms, SIGN_RETRY=" + (c.retry ? c.retry : "(unset)"));
        environment.Set("SIGN_RETRY", c.retry);
        waits.clear();
        const sign::Error error = mail::Send(At(refusing), Note(), c.limit, Recorded()).error;
        ASSERT_TRUE(error);
        EXPECT_NE(error.text().find("Couldn't connect to server"), std::string::npos) << error.text();
        EXPECT_TRUE(error.text().ends_with("; not sent")) << error.text();
        EXPECT_EQ(waits, c.waits);
    }
}

// A server that comes up while the delivery waits gets the message once.
TEST_F(MailTest, ServerThatComesUpGetsTheMessageOnce) {
    SmtpServer server;
    SmtpServer::Options options;
    options.listenLater = true;
    Start(server, options);
    const sign::Error error = mail::Send(At(server), Note(), kLimit, [&](milliseconds wait) {
        waits.push_back(wait);
        server.Listen();
    }).error;
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(waits, kFirst);
    EXPECT_EQ(server.Seen().messages.size(), 1u);
}

// A connection lost before a byte of the message left is tried again, and
// the message arrives once; one lost after the message's last byte left is
// not, since the server may have taken it.
TEST_F(MailTest, ConnectionLostIsTriedAgainOnlyBeforeTheMessage) {
    using Cut = SmtpServer::Options::Cut;
    struct Case {
        const char* name;
        Cut cut;
        bool taken;
        Waits waits;
        std::size_t connections;
    };
    for (const Case& c : {Case{"at the first recipient", Cut::AtRecipient, true, kFirst, 2},
                          Case{"after the message", Cut::AfterMessage, false, {}, 1}}) {
        SCOPED_TRACE(c.name);
        SmtpServer server;
        SmtpServer::Options options;
        options.cutFirst = c.cut;
        Start(server, options);
        waits.clear();
        const sign::Error error = mail::Send(At(server), Note(), kLimit, Recorded()).error;
        EXPECT_EQ(!error, c.taken) << error.text();
        if (error) {
            EXPECT_FALSE(error.text().ends_with("; not sent")) << error.text();
        }
        EXPECT_EQ(waits, c.waits);
        const SmtpServer::Record seen = server.Seen();
        EXPECT_EQ(seen.connections, c.connections);
        EXPECT_EQ(seen.messages.size(), 1u);
    }
}

// A server that never says a word holds the delivery no longer than its
// limit.
TEST_F(MailTest, SilentServerEndsAtTheLimit) {
    SmtpServer server;
    SmtpServer::Options options;
    options.silent = true;
    Start(server, options);
    const auto start = std::chrono::steady_clock::now();
    const sign::Error error = mail::Send(At(server), Note(), 1500ms, Recorded()).error;
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(error);
    EXPECT_NE(error.text().find("timed out"), std::string::npos) << error.text();
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 1500ms + 10s);  // a loaded machine's margin
    EXPECT_TRUE(waits.empty()) << "no wait fits in what is left";
}

// ---- Through a proxy -----------------------------------------------------------

// HTTPS_PROXY carries mail as it carries every call: through a CONNECT
// tunnel, and a tunnel the proxy refused for now (503) is asked for again.
TEST_F(MailTest, ThroughTheProxyTunnel) {
    struct Case {
        int refusals;
        Waits waits;
    };
    for (const Case& c : {Case{0, {}}, Case{1, kFirst}}) {
        SCOPED_TRACE(c.refusals);
        SmtpServer server;
        Start(server, {});
        standin::ConnectProxy proxy;
        ASSERT_FALSE(proxy.Start(c.refusals ? 503 : 0, c.refusals));
        environment.Set("HTTPS_PROXY", proxy.Url());
        http::ReadProxySettingsAgain();
        waits.clear();
        const sign::Error error = mail::Send(At(server), Note(), kLimit, Recorded()).error;
        EXPECT_FALSE(error) << error.text();
        const std::string target = "127.0.0.1:" + std::to_string(server.Port());
        EXPECT_EQ(proxy.Targets(), std::vector<std::string>(static_cast<std::size_t>(c.refusals + 1), target));
        EXPECT_EQ(server.Seen().messages.size(), 1u);
        EXPECT_EQ(waits, c.waits);
    }
}

}  // namespace
