// The HTTPS layer on its own: header names and values, read versus transport
// failures, the whole-call time limit, what libcurl would add by itself, one
// send per request, content encodings and the reply size limit.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>

#include "http/http.h"
#include "tests/http/fixture.h"
#include "tests/http/scripted_server.h"
#include "tools/standin/replies.h"

namespace httptest {
namespace {

using standin::Endpoint;

TEST(HeaderName, CanonicalForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"msdkToken", "Msdktoken"}, {"userId", "Userid"},   {"content-type", "Content-Type"},
        {"CONTENT-TYPE", "Content-Type"}, {"x-a-b", "X-A-B"}, {"a--b", "A--B"},
        {"1abc", "1abc"},           {"-x", "-X"},           {"", ""},
    };
    for (const auto& [name, canonical] : cases) EXPECT_EQ(http::CanonicalHeaderName(name), canonical) << name;
}

TEST(HeaderValue, ControlBytesAreRefused) {
    for (std::string_view ok : {"", "abc", "a\tb", "é中", "~!\"#"}) EXPECT_TRUE(http::SendableHeaderValue(ok)) << ok;
    for (std::string_view bad : {"a\rb", "a\nb", "\r\n", "\x1f", "\x7f", "\x01"})
        EXPECT_FALSE(http::SendableHeaderValue(bad));
    EXPECT_FALSE(http::SendableHeaderValue(std::string_view("a\0b", 3)));
}

// A value as a form body carries it: the unreserved bytes as they are, every
// other one of the 256 as %XX in upper case, a NUL among them.
TEST(PercentEncoding, EveryByte) {
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    std::string expected;
    for (unsigned char c : all) {
        if (std::isalnum(c) && c < 0x80) {
            expected += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            expected += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            expected += escaped;
        }
    }
    EXPECT_EQ(http::PercentEncoded(all), expected);
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"a+b/c=", "a%2Bb%2Fc%3D"}, {"中", "%E4%B8%AD"}, {"A-z_0.9~", "A-z_0.9~"}, {"a b&c", "a%20b%26c"},
    };
    for (const auto& [value, encoded] : cases) EXPECT_EQ(http::PercentEncoded(value), encoded) << value;
    // An empty piece of a longer text encodes to nothing, not to its rest.
    const std::string text = "abc def";
    EXPECT_EQ(http::PercentEncoded(std::string_view(text).substr(3, 0)), "");
}

// One fault of the stand-in, and what the reply makes of it. Before the
// final response's headers: a transport failure, nothing kept (a redirect's
// own headers arrived, but they were not the final reply's). After them: a
// read failure that keeps the bytes that came. Any status is passed on.
TEST_F(HttpTest, OneFaultOneReply) {
    using F = http::Response::Failure;
    struct Case {
        const char* name;
        standin::Fault fault;
        F failure;
        long status;
        std::string body;
        std::string error;  // after `Post "URL": `; empty: none
    };
    const auto fault = [](auto set) {
        standin::Fault made;
        set(made);
        return made;
    };
    const Case cases[] = {
        {"cut after ten body bytes",
         fault([](standin::Fault& f) {
             f.body = "0123456789abcdefghij";
             f.cutAfter = 10;
             f.status = 503;
         }),
         F::Read, 503, "0123456789", "transfer closed with 10 bytes remaining to read"},
        {"cut before any body byte", fault([](standin::Fault& f) { f.cutAfter = 0; }), F::Read, 200, "", ""},
        {"redirects without end",
         fault([](standin::Fault& f) {
             f.redirect = 307;
             f.redirectHops = -1;
         }),
         F::Transport, 0, "", ""},
        {"a status of its own",
         fault([](standin::Fault& f) {
             f.status = 418;
             f.body = "short and stout";
         }),
         F::None, 418, "short and stout", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.SetFault(standin::kLikePath, c.fault);
        const http::Request request = To(Endpoint::Interaction, standin::kLikePath);
        const http::Response reply = http::Send(request);
        EXPECT_EQ(reply.failure, c.failure) << reply.error.text();
        EXPECT_EQ(static_cast<bool>(reply.error), c.failure != F::None);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        if (!c.error.empty()) {
            EXPECT_EQ(reply.error.text(), "Post \"" + request.url + "\": " + c.error);
        }
        if (reply.error) {
            // The URL is a part of its own, for a caller to name otherwise.
            EXPECT_EQ(reply.error.kind(), sign::ErrorKind::Request);
            ASSERT_EQ(reply.error.parts().size(), 3u);
            EXPECT_EQ(reply.error.parts()[http::kRequestMethodPart], "Post");
            EXPECT_EQ(reply.error.parts()[http::kRequestUrlPart], request.url);
        }
    }
}

TEST_F(HttpTest, WholeCallTimeLimit) {
    standin::Fault slow;
    slow.delay = std::chrono::seconds(30);
    service.SetFault(standin::kSignInPath, slow);
    http::Request request = To(Endpoint::Information, standin::kSignInPath);
    request.callTimeout = std::chrono::milliseconds(300);

    const auto start = std::chrono::steady_clock::now();
    http::Response reply = http::Send(request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(reply.failure, http::Response::Failure::Transport);
    EXPECT_NE(reply.error.text().find("timed out"), std::string::npos) << reply.error.text();
}

TEST_F(HttpTest, ControlByteInAHeaderSendsNothing) {
    http::Request request = To(Endpoint::Information, standin::kSignInPath);
    request.headers.push_back({"userId", "1\r\nX-Admin: yes"});
    http::Response reply = http::Send(request);
    EXPECT_EQ(reply.failure, http::Response::Failure::Transport);
    EXPECT_EQ(reply.error.text(), "Post \"" + request.url +
                                      "\": value of header Userid holds a control character; request not sent");
    EXPECT_TRUE(service.Requests().empty());
}

TEST_F(HttpTest, InvalidHeaderNameSendsNothing) {
    http::Request request = To(Endpoint::Information, standin::kSignInPath);
    request.headers.push_back({"X Injected:", "1"});
    EXPECT_EQ(http::Send(request).failure, http::Response::Failure::Transport);
    EXPECT_TRUE(service.Requests().empty());
}

// A large body makes libcurl ask "Expect: 100-continue" unless told not to.
TEST_F(HttpTest, NoExpectNoAcceptNoCookie) {
    standin::Fault cookie;
    cookie.body = "{}";
    service.SetFault(standin::kSignInPath, cookie);
    http::Request request = To(Endpoint::Information, standin::kSignInPath, std::string(2 << 20, 'x'));
    ASSERT_EQ(http::Send(request).failure, http::Response::Failure::None);
    ASSERT_EQ(http::Send(request).failure, http::Response::Failure::None);
    for (const auto& received : service.Requests()) {
        EXPECT_EQ(received.HeaderCount("Expect"), 0u);
        EXPECT_EQ(received.HeaderCount("Accept"), 0u);
        EXPECT_EQ(received.HeaderCount("Cookie"), 0u);
        EXPECT_EQ(received.body.size(), 2u << 20);
    }
}

// Only https: a redirect to plain http is not followed.
TEST_F(HttpTest, OnlyHttps) {
    http::Request request = To(Endpoint::Information, standin::kSignInPath);
    request.url = "http" + request.url.substr(5);
    http::Response reply = http::Send(request);
    EXPECT_EQ(reply.failure, http::Response::Failure::Transport);
    EXPECT_TRUE(service.Requests().empty());
}

// A kept connection that closes after the server has read the request but
// before any reply byte: libcurl would send the request again on a new
// connection, and the service would act on it twice. The call fails instead,
// and it is no failure that the call tries again either.
TEST_F(HttpTest, RequestIsNotSentAgainAfterAKeptConnectionCloses) {
    ScriptedServer server;
    const std::filesystem::path ca = directory->path() / "scripted-ca.pem";
    ASSERT_FALSE(server.Start(
        [](ScriptedServer::Connection& connection) {
            if (connection.index() == 0) {
                if (connection.ReadRequest()) connection.Write(JsonReply(R"({"returnCode":0})"));
                connection.ReadRequest();  // the second request; then closed without a word
                return;
            }
            while (connection.ReadRequest()) connection.Write(JsonReply(R"({"returnCode":0})"));
        },
        ca));
    environment.Set("SSL_CERT_FILE", ca.string());
    http::Request request = To(Endpoint::Information, standin::kSignInPath);
    request.url = server.Origin() + std::string(standin::kSignInPath);
    request.wait = Recorded();

    http::Response first = http::Send(request);
    ASSERT_EQ(first.failure, http::Response::Failure::None) << first.error.text();
    http::Response second = http::Send(request);
    EXPECT_EQ(second.failure, http::Response::Failure::Transport);
    EXPECT_EQ(second.error.text(), "Post \"" + request.url +
                                       "\": the connection closed before any reply; the request is not sent again");
    EXPECT_EQ(server.RequestsRead(), 2u);
    EXPECT_TRUE(waits.empty());

    // The pool is not left broken: the next call opens a fresh connection.
    EXPECT_EQ(http::Send(request).failure, http::Response::Failure::None);
}

// Redirects stay on https: credentials in headers and bodies never travel in
// the clear, whatever a Location says.
TEST_F(HttpTest, RedirectOffHttpsIsNotFollowed) {
    ScriptedServer server;
    const std::filesystem::path ca = directory->path() / "scripted-ca.pem";
    ASSERT_FALSE(server.Start(
        [](ScriptedServer::Connection& connection) {
            while (connection.ReadRequest())
                connection.Write("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:9/elsewhere\r\n"
                                 "Content-Length: 0\r\n\r\n");
        },
        ca));
    environment.Set("SSL_CERT_FILE", ca.string());
    http::Request request = To(Endpoint::Information, standin::kSignInPath);
    request.url = server.Origin() + std::string(standin::kSignInPath);

    http::Response reply = http::Send(request);
    EXPECT_EQ(reply.failure, http::Response::Failure::Transport);
    EXPECT_EQ(reply.error.text(), "Post \"" + request.url + "\": redirect to a location that is not https; not followed");
    EXPECT_EQ(server.RequestsRead(), 1u);
}

// The reply's headers are the final response's, in the order they came,
// names as sent and values without the white space around them; an interim
// 100 and a followed redirect add none of theirs.
TEST_F(HttpTest, HeadersOfTheFinalResponseOnly) {
    ScriptedServer server;
    const std::filesystem::path ca = directory->path() / "scripted-ca.pem";
    ASSERT_FALSE(server.Start(
        [](ScriptedServer::Connection& connection) {
            if (!connection.ReadRequest()) return;
            connection.Write("HTTP/1.1 302 Found\r\nLocation: /final\r\nX-Hop: redirect\r\nContent-Length: 0\r\n\r\n");
            if (!connection.ReadRequest()) return;
            connection.Write("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                             "HTTP/1.1 200 OK\r\nPing-Body-Limit:  100 \r\nx-lower: a\tb\r\nX-Twice: 1\r\n"
                             "X-Twice: 2\r\nContent-Length: 2\r\n\r\n{}");
        },
        ca));
    environment.Set("SSL_CERT_FILE", ca.string());
    http::Request request = To(Endpoint::Information, standin::kSignInPath);
    request.url = server.Origin() + "/first";

    const http::Response reply = http::Send(request);
    ASSERT_FALSE(reply.error) << reply.error.text();
    EXPECT_EQ(reply.body, "{}");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const http::Header& header : reply.headers) headers.emplace_back(header.name, header.value);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Ping-Body-Limit", "100"}, {"x-lower", "a\tb"}, {"X-Twice", "1"}, {"X-Twice", "2"}, {"Content-Length", "2"}};
    EXPECT_EQ(headers, expected);
}

// Only gzip is asked for and undone; a gzip stream must come to its end; a
// body in any other encoding passes as it arrived. The body may hold at most
// 16 MiB once inflated, and no more room than that is ever taken for it.
TEST_F(HttpTest, ContentEncodingsAndTheBodyLimit) {
    const std::string json = R"({"returnCode":0,"returnMsg":"fine"})";
    const std::string feed = standin::FeedReply();
    const std::string zipped = standin::Gzip(feed);
    const std::size_t limit = http::kMaxBodyBytes;
    const std::string tooLarge = "reply body exceeds 16 MiB";
    struct Case {
        const char* name;
        std::string sent;
        std::optional<std::string> encoding;
        http::Response::Failure failure;
        std::string expected;  // the body, or the end of the error text
    };
    using F = http::Response::Failure;
    const Case cases[] = {
        {"gzip", zipped, "gzip", F::None, feed},
        {"gzip, upper case and spaces", zipped, " GZIP ", F::None, feed},
        {"x-gzip", zipped, "x-gzip", F::None, feed},
        {"gzip after identity", zipped, "identity, gzip", F::None, feed},
        {"two gzip members", standin::Gzip("[1,") + standin::Gzip("2]"), "gzip", F::None, "[1,2]"},
        {"gzip cut short, message whole", zipped.substr(0, zipped.size() / 2), "gzip", F::Read,
         "gzip reply body ends early"},
        {"gzip with garbage", "not gzip at all", "gzip", F::Read, "reply body is not valid gzip: incorrect header check"},
        {"gzip with trailing garbage", zipped + "junk", "gzip", F::Read, "reply body is not valid gzip: incorrect header check"},
        {"empty gzip body", "", "gzip", F::None, ""},
        {"identity", json, "identity", F::None, json},
        {"not asked for", json, "x-weird", F::None, json},
        {"not asked for, compressed", zipped, "br", F::None, zipped},
        {"gzip twice over", standin::Gzip(zipped), "gzip, gzip", F::None, standin::Gzip(zipped)},
        {"exactly the limit", std::string(limit, ' '), std::nullopt, F::None, std::string(limit, ' ')},
        {"one byte beyond", std::string(limit + 1, ' '), std::nullopt, F::Read, tooLarge},
        {"exactly the limit, inflated", standin::Gzip(std::string(limit, ' ')), "gzip", F::None, std::string(limit, ' ')},
        {"gzip bomb", standin::Gzip(std::string(std::size_t{64} << 20, '\0')), "gzip", F::Read, tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Fault fault;
        fault.body = c.sent;
        fault.contentEncoding = c.encoding;
        service.SetFault(standin::kLikePath, fault);
        http::Response reply = http::Send(To(Endpoint::Interaction, standin::kLikePath));
        EXPECT_EQ(reply.failure, c.failure) << reply.error.text();
        EXPECT_LE(reply.body.capacity(), limit);
        if (c.failure == F::None) {
            EXPECT_TRUE(reply.body == c.expected) << reply.body.size() << " bytes";
        } else {
            EXPECT_TRUE(reply.error.text().ends_with(": " + c.expected)) << reply.error.text();
            EXPECT_EQ(reply.status, 200);
        }
    }
    // Each of them asked for gzip, and nothing else.
    for (const auto& received : service.Requests()) EXPECT_EQ(received.Header("Accept-Encoding"), "gzip");
}

}  // namespace
}  // namespace httptest
