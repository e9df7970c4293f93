// HTTP trigger mode's server with the real daily run behind it, against the
// stand-in service; the run's pauses are recorded, not slept, so many runs
// take a moment.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "json/decode.h"
#include "sign.h"
#include "tests/support/http_client.h"
#include "tests/support/outcome_document.h"
#include "tests/support/run_latch.h"
#include "tests/support/scoped.h"
#include "tools/standin/standin.h"
#include "trigger/serve.h"

namespace {

using testsupport::HttpConnection;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::RunLatch;

class TriggeredRuns : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(service.Start());
        environment.Set("SIGN_INFO_ENDPOINT", service.Origin(standin::Endpoint::Information));
        environment.Set("SIGN_INTERACTION_ENDPOINT", service.Origin(standin::Endpoint::Interaction));
        environment.Set("SSL_CERT_FILE", service.CaFile());
        environment.Set("userid", "process-user-0001");
        environment.Set("token", "process-token");
        environment.Set("msdktoken", "process-msdk");
        environment.Set("gameroleid", "process-role");
        environment.Unset("SIGN_NOTIFY_URL");
        environment.Unset("SIGN_PING_URL");
        environment.Unset("SIGN_FAILURE_EXIT");
        server.emplace(
            [this] {
                const sign::Reporting reporting = sign::ReadReporting(sign::Mode::Http, log);
                const sign::RunReport report =
                    sign::RunAndNotify(sign::LiveCalls(), [this] { pauses.Pass(); }, log, reporting);
                return trigger::RunAnswer{report.document, reporting.failureExit && report.outcome.AnyFailed()};
            },
            "", log);
        ASSERT_FALSE(server->Listen({.host = "127.0.0.1", .port = 0}));
        served = std::async(std::launch::async, [this] { return server->Serve(); });
    }
    void TearDown() override {
        pauses.Open();
        if (server) server->Stop();
        if (served.valid()) served.get();
    }

    standin::Standin service;
    testsupport::EnvironmentGuard environment;
    const logline::Logger log{[](std::string_view) {}, [] { return std::chrono::system_clock::time_point(); }};
    // The first run waits at its first pause until the test opens it.
    RunLatch pauses{true};
    std::optional<trigger::Server> server;
    std::future<bool> served;
};

// Six requests at once, some dressed as if they could name the account: one
// run, which four join, with the process's credentials alone; the sixth
// request is turned away. The service sees one run's 24 requests.
TEST_F(TriggeredRuns, SixAtOnceAreOneRunWithTheProcessCredentials) {
    const std::string requests[] = {
        HttpRequest("POST", "/"),
        HttpRequest("POST", "/invoke?userid=intruder&token=intruder-token"),
        HttpRequest("POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n",
                    "userid=intruder&token=intruder-token&msdktoken=x&gameroleid=y"),
        HttpRequest("POST", "/invoke", "userid: intruder\r\ntoken: intruder-token\r\nX-Userid: intruder\r\n"),
        HttpRequest("POST", "/", "Content-Type: application/json\r\n",
                    R"({"environment":{"userid":"intruder"},"userid":"intruder"})"),
        HttpRequest("POST", "/invoke?SIGN_INFO_ENDPOINT=https://intruder.invalid"),
    };
    std::vector<HttpConnection> connections;
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        connections.emplace_back(server->port());
        ASSERT_TRUE(connections.back().connected());
    }
    ASSERT_TRUE(connections[0].Send(requests[0]));
    ASSERT_TRUE(pauses.WaitStarted(1));
    for (std::size_t i = 1; i < connections.size(); ++i) ASSERT_TRUE(connections[i].Send(requests[i]));
    std::vector<HttpReply> replies(connections.size());
    // The one turned away is answered while the first run still waits.
    const std::vector<std::size_t> answered = testsupport::Answered(connections, 1, 5000, 300);
    ASSERT_EQ(answered.size(), 1u);
    const int turned_away = static_cast<int>(answered[0]);
    replies[turned_away] = connections[turned_away].Read(1000);
    EXPECT_EQ(replies[turned_away].status, 503);
    EXPECT_FALSE(replies[turned_away].Header("retry-after").empty());
    pauses.Open();
    for (std::size_t i = 0; i < connections.size(); ++i)
        if (static_cast<int>(i) != turned_away) replies[i] = connections[i].Read(30000);

    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (static_cast<int>(i) == turned_away) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].status, 200);
        EXPECT_EQ(replies[i].Header("content-type"), "application/json");
        testsupport::OutcomeDocument answer;
        ASSERT_FALSE(json::Decode(replies[i].body, answer)) << replies[i].body;
        EXPECT_EQ(answer.account, "*************0001");
        EXPECT_EQ(answer.steps, 24);
        EXPECT_EQ(answer.failed, 0) << replies[i].body;
        EXPECT_EQ(replies[i].body, replies[0].body) << "another run's outcome";
    }

    // One run of 24 requests: the feed opens it, the six rewards end it.
    const std::vector<standin::Received> received = service.Requests();
    ASSERT_EQ(received.size(), 24u);
    {
        const standin::Received* at = &received[0];
        EXPECT_EQ(at[0].target, standin::kFeedPath);
        EXPECT_EQ(at[17].target, standin::kSignInPath);
        for (int reward = 18; reward < 24; ++reward) EXPECT_EQ(at[reward].target, standin::kDetailPath);
        EXPECT_EQ(at[1].body, "token=process-token&userId=process-user-0001&type=1");
        EXPECT_EQ(at[17].Header("Userid"), "process-user-0001");
        EXPECT_EQ(at[17].Header("Msdktoken"), "process-msdk");
        EXPECT_NE(at[23].body.find(R"("roleId":"process-role")"), std::string::npos) << at[23].body;
    }
    for (const standin::Received& request : received) {
        EXPECT_EQ(request.body.find("intruder"), std::string::npos) << request.body;
        for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find("intruder"), std::string::npos);
    }
    EXPECT_EQ(pauses.started(), 12);
}

// A failing service with SIGN_FAILURE_EXIT=1: 500, and the failures listed as
// the notice lists them, credentials masked.
TEST_F(TriggeredRuns, AFailedRunWithFailureExitIsAnswered500) {
    environment.Set("SIGN_FAILURE_EXIT", "1");
    standin::Fault refusal;
    refusal.body = R"({"returnCode":1001,"returnMsg":"token process-token expired"})";
    service.SetFault(standin::kDetailPath, refusal);
    pauses.Open();
    HttpConnection connection(server->port());
    const HttpReply reply = connection.Exchange(HttpRequest("POST", "/invoke"), 30000);
    EXPECT_EQ(reply.status, 500);
    testsupport::OutcomeDocument answer;
    ASSERT_FALSE(json::Decode(reply.body, answer)) << reply.body;
    EXPECT_EQ(answer.steps, 24);
    EXPECT_EQ(answer.failed, 13);
    ASSERT_EQ(answer.failures.size(), 13u);
    EXPECT_EQ(answer.failures[0].step, "browse 1");
    EXPECT_EQ(answer.failures[0].error, "token *** expired");
    EXPECT_EQ(reply.body.find("process-token"), std::string::npos);

    // The same run without the setting is a 200 with the same failures.
    environment.Unset("SIGN_FAILURE_EXIT");
    const HttpReply plain = connection.Exchange(HttpRequest("POST", "/"), 30000);
    EXPECT_EQ(plain.status, 200);
    EXPECT_NE(plain.body.find(R"("failed":13,)"), std::string::npos) << plain.body;
}

}  // namespace
