// The real sign binary struck by a fatal signal in the middle of a daily
// run, in each of its modes: what a user finds on standard error, and the
// status a scheduler or a platform sees.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/binary_under_test.h"
#include "tests/support/free_port.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_directory.h"
#include "tools/standin/standin.h"

namespace {

using testsupport::BinaryUnderTest;

bool Eventually(const std::function<bool()>& holds) {
    for (int tried = 0; tried < 1000; ++tried) {
        if (holds()) return true;
        ::poll(nullptr, 0, 10);
    }
    return holds();
}

enum class Start { ByItself, Post, Invocation };

struct ModeCase {
    const char* name;
    std::string mode;  // the setting that picks the mode, with "PORT" for a free port
    Start start;       // what sets a run going
    const char* where;  // a source file the struck thread's frames pass through
};

// SIGSEGV from outside while the run waits on the stand-in's reply or a
// pause: the report names the signal and its sender, then the frames of
// the thread it struck, with file and line from the binary's own debug
// information; the process ends by that signal (a shell's 139).
TEST(FaultBinary, AFatalSignalMidRunIsShownInEveryMode) {
    const ModeCase cases[] = {
        {"local", "", Start::ByItself, "(sign.cpp:"},
        {"HTTP trigger", "SIGN_HTTP_LISTEN=127.0.0.1:PORT", Start::Post, "(trigger/serve.cpp:"},
        {"serverless", "_LAMBDA_SERVER_PORT=PORT", Start::Invocation, "(runtime/serve.cpp:"},
    };
    for (const ModeCase& c : cases) {
        standin::Standin service;
        ASSERT_FALSE(service.Start()) << c.name;
        testsupport::TempDirectory work("sign-fault");
        const int port = testsupport::FreePort();
        std::vector<std::string> environment = {
            "SIGN_INFO_ENDPOINT=" + service.Origin(standin::Endpoint::Information),
            "SIGN_INTERACTION_ENDPOINT=" + service.Origin(standin::Endpoint::Interaction),
            "SSL_CERT_FILE=" + service.CaFile(),
            "userid=fault-user",
            "token=fault-token",
            "TZ=UTC0",
        };
        if (const std::size_t at = c.mode.rfind("PORT"); at != std::string::npos)
            environment.push_back(c.mode.substr(0, at) + std::to_string(port));
        testsupport::Process sign({BinaryUnderTest()}, environment, work.path());

        std::optional<testsupport::HttpConnection> caller;
        if (c.start != Start::ByItself) {
            caller.emplace(port);
            const std::string invocation = R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{}})" "\n";
            ASSERT_TRUE(caller->Send(c.start == Start::Post ? testsupport::HttpRequest("POST", "/") : invocation))
                << c.name;
        }
        ASSERT_TRUE(Eventually([&] { return !service.Requests().empty(); })) << c.name << ": no run started";
        ASSERT_TRUE(sign.Signal(SIGSEGV));

        EXPECT_EQ(sign.Wait(), -1) << c.name;
        EXPECT_EQ(sign.termSignal(), SIGSEGV) << c.name;
        const std::vector<std::string> lines = sign.lines();
        const std::string head = "sign: fatal signal SIGSEGV (segmentation fault) sent by process " +
                                 std::to_string(::getpid());
        std::size_t at = 0;
        while (at < lines.size() && lines[at] != head) ++at;
        ASSERT_LT(at, lines.size()) << c.name << ": no report";
        // Other threads may log on while the report is written.
        std::vector<std::string> frames;
        for (std::size_t i = at + 1; i < lines.size(); ++i)
            if (lines[i].starts_with("  at ")) frames.push_back(lines[i]);
        std::string shown;
        for (const std::string& line : lines) shown += line + "\n";
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                                [&](const std::string& frame) { return frame.find(c.where) != std::string::npos; }))
            << c.name << ":\n"
            << shown;
    }
}

}  // namespace
