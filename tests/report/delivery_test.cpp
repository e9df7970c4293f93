// What every notice target and run ping shares: reading a receiver's URL,
// keeping its secrets out of every text, counting a text as a receiver
// does, and one delivery through the client.

#include "report/delivery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "report/mask.h"
#include "report/text_units.h"
#include "tests/support/scoped.h"
#include "tools/standin/standin.h"

namespace {

TEST(Masks, EveryFormOfEverySecret) {
    report::Masks masks;
    masks.Add("a+b/c");
    masks.Add("say \"hi\"", "[quote]");
    masks.Add("");  // masks nothing
    masks.Add("a+b/c-longer");
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"token a+b/c here", "token *** here"},
        {"form a%2Bb%2Fc&x", "form ***&x"},
        {R"(json "say \"hi\"")", R"(json "[quote]")"},
        {"raw say \"hi\" too", "raw [quote] too"},
        {"a+b/c-longer whole", "*** whole"},
        {"nothing secret", "nothing secret"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(masks.Apply(c.text), c.shown) << c.text;
}

TEST(TextUnits, CountAndCutAsReceiversCount) {
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a, é, 中, 😀
    EXPECT_EQ(report::LengthIn(text, report::Unit::Bytes), 10u);
    EXPECT_EQ(report::LengthIn(text, report::Unit::Characters), 4u);
    EXPECT_EQ(report::LengthIn(text, report::Unit::Utf16), 5u);
    struct Case {
        std::size_t limit;
        report::Unit unit;
        std::size_t bytesKept;
    };
    const Case cases[] = {
        {0, report::Unit::Bytes, 0},      {2, report::Unit::Bytes, 1},      {3, report::Unit::Bytes, 3},
        {5, report::Unit::Bytes, 3},      {6, report::Unit::Bytes, 6},      {9, report::Unit::Bytes, 6},
        {10, report::Unit::Bytes, 10},    {3, report::Unit::Characters, 6}, {4, report::Unit::Characters, 10},
        {4, report::Unit::Utf16, 6},      {5, report::Unit::Utf16, 10},     {99, report::Unit::Utf16, 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(report::PrefixWithin(text, c.limit, c.unit).size(), c.bytesKept) << c.limit;
    // A byte that begins no valid character is one unit of its own.
    EXPECT_EQ(report::LengthIn("\xFF\xC3", report::Unit::Characters), 2u);
    EXPECT_EQ(report::PrefixWithin("\xFFz", 1, report::Unit::Characters), "\xFF");
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(service.Start());
        environment.Set("SSL_CERT_FILE", service.CaFile());
        environment.Unset("SIGN_RETRY");
    }
    standin::Standin service;
    testsupport::EnvironmentGuard environment;
};

// The client's text names the request's URL; what a delivery hands on names
// the origin only, with the receiver's secrets masked even where libcurl's
// own words repeat them.
TEST_F(Delivery, ErrorTextsKeepNoSecret) {
    report::Receiver receiver{.name = "notice 1 (tgram, 127.0.0.1)", .secrets = {}};
    receiver.secrets.Add("BOT:TOKEN");
    http::Request request;
    request.url = service.RefusedOrigin() + "/botBOT:TOKEN/sendMessage?key=BOT%3ATOKEN";
    std::vector<std::chrono::milliseconds> waits;
    const http::Response reply =
        report::Deliver(request, receiver, [&](std::chrono::milliseconds wait) { waits.push_back(wait); });
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error.kind(), sign::ErrorKind::Request);
    ASSERT_EQ(reply.error.parts().size(), 3u);
    EXPECT_EQ(reply.error.parts()[http::kRequestUrlPart], service.RefusedOrigin());
    const std::string line = report::NotSent(receiver, reply).text();
    EXPECT_TRUE(line.starts_with("notice 1 (tgram, 127.0.0.1) not sent: Post \"" + service.RefusedOrigin() + "\": "))
        << line;
    EXPECT_EQ(line.find("TOKEN"), std::string::npos) << line;
    EXPECT_EQ(line.find("sendMessage"), std::string::npos) << line;
    EXPECT_EQ(waits.size(), 2u);  // a request that never left, tried again within the limit

    EXPECT_EQ(report::NotTaken(receiver, "bad token BOT:TOKEN").text(),
              "notice 1 (tgram, 127.0.0.1) not taken: bad token ***");
}

// A GET carries no body; the receiver saw one request and its answer is the
// reply, a redirect included.
TEST_F(Delivery, GetAndRedirectsAreNotFollowed) {
    http::Request request;
    request.method = http::Method::Get;
    request.url = service.Origin(standin::Endpoint::Information) + std::string(standin::kNoticePath) + "?status=up";
    request.body = "ignored";
    const report::Receiver receiver{.name = "ping (127.0.0.1)", .secrets = {}};
    http::Response reply = report::Deliver(request, receiver, {});
    ASSERT_FALSE(reply.error) << reply.error.text();
    EXPECT_EQ(reply.status, 200);
    std::vector<standin::Received> requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, std::string(standin::kNoticePath) + "?status=up");
    EXPECT_EQ(requests[0].body, "");

    standin::Fault redirect;
    redirect.redirect = 302;
    service.SetFault(standin::kNoticePath, redirect);
    service.ClearRequests();
    reply = report::Deliver(request, receiver, {});
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(service.Requests().size(), 1u);
}

// Whatever a receiver answers, its "not taken" line stays one line: line
// breaks and the other control bytes show as spaces, so that no reply splits
// the line or starts one that reads as ours.
TEST(NotTaken, KeepsTheReceiversWordsOnOneLine) {
    report::Receiver receiver{.name = "notice 1 (tgram, 127.0.0.1)", .secrets = {}};
    receiver.secrets.Add("BOT:TOKEN");
    http::Response broken;
    broken.status = 500;
    broken.body = "broken\r\n2027/01/03 04:00:00 签到成功\x7F";
    struct Case {
        const char* name;
        std::string reason;
        std::string line;
    };
    const Case cases[] = {
        {"a body of lines", report::StatusAndBody(broken), "HTTP 500: broken  2027/01/03 04:00:00 签到成功 "},
        {"a reason with a line break", "chat not found\nnotice 2 (bark, x) sent", "chat not found notice 2 (bark, x) sent"},
        {"a tab and a bell", "bad\ttoken\a", "bad token "},
        {"a secret after a line break", "bad token\nBOT:TOKEN", "bad token ***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report::NotTaken(receiver, c.reason).text(), "notice 1 (tgram, 127.0.0.1) not taken: " + c.line);
    }
}

TEST(StatusAndBody, ShowsTheStartOfTheBody) {
    http::Response reply;
    reply.status = 500;
    EXPECT_EQ(report::StatusAndBody(reply), "HTTP 500");
    reply.body = std::string(150, 'x') + std::string(100, 'y');
    EXPECT_EQ(report::StatusAndBody(reply), "HTTP 500: " + std::string(150, 'x') + std::string(50, 'y'));
}

}  // namespace
