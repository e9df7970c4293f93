// The real binary in local mode with an account file (SIGN_ENV_FILE) and
// with stop signals, against the stand-in service: what a scheduler of many
// accounts sees of a run that is given a bad file, a vacant one or a stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/binary_under_test.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/request_order.h"
#include "tests/support/temp_directory.h"
#include "tools/standin/standin.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::BinaryUnderTest;
using testsupport::Process;
using testsupport::Texts;

// Everything a run needs but its account, and a check to ping: a run that
// makes any call at all shows at the stand-in.
std::vector<std::string> EngineEnvironment(const standin::Standin& service) {
    const std::string information = service.Origin(standin::Endpoint::Information);
    return {
        "SIGN_INFO_ENDPOINT=" + information,
        "SIGN_INTERACTION_ENDPOINT=" + service.Origin(standin::Endpoint::Interaction),
        "SSL_CERT_FILE=" + service.CaFile(),
        "SIGN_PING_URL=" + information + std::string(standin::kCheckPath),
        "SIGN_FAILURE_EXIT=1",
        "TZ=UTC0",
    };
}

void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Waits up to 10 s for a line holding `part`.
bool LineComes(Process& sign, const std::string& part) {
    for (int tries = 0; tries < 1000; ++tries) {
        for (const std::string& line : sign.lines())
            if (line.find(part) != std::string::npos) return true;
        ::poll(nullptr, 0, 10);
    }
    return false;
}

struct FileCase {
    const char* name;
    // Makes the account file at the path given; the path SIGN_ENV_FILE names.
    std::function<fs::path(const fs::path& folder)> make;
    int status;
    // The run's one line after "SIGN_ENV_FILE=\"PATH\"" (or, for a vacant
    // file, the whole line with PATH for the path).
    std::string line;
};

fs::path File(const fs::path& folder, const std::string& text) {
    Write(folder / "account.env", text);
    return folder / "account.env";
}

// Every file a run cannot use ends it before its first call with one line
// that names the file and the line, shows no value, and exit status 2 though
// SIGN_FAILURE_EXIT=1 asks for 1 on a failure; a vacant one ends it with
// exit 0. The environment's credentials are never used instead.
TEST(AccountFile, AFileARunCannotUseEndsItBeforeAnyCall) {
    const std::string kNoRun = "; the run does not start";
    const std::string kNames = "(only userid, token, msdktoken, gameroleid, SIGN_NOTIFY_URL, SIGN_NOTIFY, SIGN_PING_URL)";
    const FileCase cases[] = {
        {"missing", [](const fs::path& f) { return f / "absent.env"; }, 2,
         " cannot be opened: No such file or directory" + kNoRun},
        // What Kubernetes mounts for a subPath the Secret has no key for.
        {"directory",
         [](const fs::path& f) {
             fs::create_directory(f / "7.env");
             return f / "7.env";
         },
         2, " is a directory, not an account file (a key the Secret lacks?)" + kNoRun},
        // Opened without waiting for a writer.
        {"fifo",
         [](const fs::path& f) {
             ::mkfifo((f / "fifo.env").c_str(), 0600);
             return f / "fifo.env";
         },
         2, " is not a regular file" + kNoRun},
        {"over 64 KiB", [](const fs::path& f) { return File(f, "userid=u\n#" + std::string(65536, 'x') + "\n"); }, 2,
         " is over 64 KiB" + kNoRun},
        {"a line without =",
         [](const fs::path& f) { return File(f, "userid=u\n# the token:\nsecret-token-value\n"); }, 2,
         " line 3: is neither NAME=value nor a comment" + kNoRun},
        {"an engine's setting",
         [](const fs::path& f) { return File(f, "userid=u\nSIGN_INFO_ENDPOINT=https://secret-host\n"); }, 2,
         " line 2: SIGN_INFO_ENDPOINT is not an account's setting " + kNames + kNoRun},
        {"a name that is no name",
         [](const fs::path& f) { return File(f, "token secret-token-value=x\n"); }, 2,
         " line 1: the name before \"=\" is not an account's setting " + kNames + kNoRun},
        {"a name in other case", [](const fs::path& f) { return File(f, "UserId=secret-user\n"); }, 2,
         " line 1: UserId is not an account's setting " + kNames + kNoRun},
        {"a repeated name",
         [](const fs::path& f) { return File(f, "token=a\r\n# next\r\ntoken=secret-token-value\r\n"); }, 2,
         " line 3: token is set again (first on line 1)" + kNoRun},
        {"a NUL character", [](const fs::path& f) { return File(f, std::string("token=secret\0value\n", 19)); }, 2,
         " line 1: holds a NUL character" + kNoRun},
        {"only comments", [](const fs::path& f) { return File(f, "# index 7: no account yet\n\n   # none\n"); }, 0,
         "no account in PATH"},
        {"empty", [](const fs::path& f) { return File(f, ""); }, 0, "no account in PATH"},
        {"64 KiB of comments", [](const fs::path& f) { return File(f, "#" + std::string(65534, 'x') + "\n"); }, 0,
         "no account in PATH"},
    };
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    for (const FileCase& c : cases) {
        testsupport::TempDirectory work("sign-account");
        ASSERT_FALSE(work.path().empty());
        const fs::path file = c.make(work.path());
        std::vector<std::string> environment = EngineEnvironment(service);
        environment.push_back("SIGN_ENV_FILE=" + file.string());
        environment.push_back("userid=env-user");
        environment.push_back("token=env-token");
        const fs::path run_in = work.path() / "run";
        fs::create_directory(run_in);
        Process sign({BinaryUnderTest()}, environment, run_in);
        EXPECT_EQ(sign.Wait(), c.status) << c.name;
        const std::string expected = c.status == 0
                                         ? "no account in " + file.string()
                                         : "SIGN_ENV_FILE=\"" + file.string() + "\"" + c.line;
        EXPECT_EQ(Texts(sign.lines()), std::vector<std::string>{expected}) << c.name;
        for (const std::string& line : sign.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << c.name;
        EXPECT_TRUE(fs::is_empty(run_in)) << c.name << ": no feed snapshot";
        EXPECT_EQ(testsupport::RequestOrder(service.Requests()), "") << c.name;
        service.ClearRequests();
    }
}

// A file that cannot be read is one line too: one the run may not open (not
// for root, who opens any file), and one whose read fails (the run's own
// memory, which reads as an I/O error at its start).
TEST(AccountFile, AFileThatCannotBeReadEndsTheRun) {
    testsupport::TempDirectory work("sign-account");
    ASSERT_FALSE(work.path().empty());
    const fs::path closed = File(work.path(), "userid=u\n");
    fs::permissions(closed, fs::perms::none);
    const struct {
        std::string path;
        std::string line;
        bool asRoot;
    } cases[] = {
        {closed.string(), " cannot be opened: Permission denied", false},
        {"/proc/self/mem", " cannot be read: Input/output error", true},
    };
    for (const auto& c : cases) {
        if (!c.asRoot && ::geteuid() == 0) continue;
        Process sign({BinaryUnderTest()}, {"SIGN_ENV_FILE=" + c.path, "TZ=UTC0"}, work.path());
        EXPECT_EQ(sign.Wait(), 2) << c.path;
        EXPECT_EQ(Texts(sign.lines()), std::vector<std::string>{"SIGN_ENV_FILE=\"" + c.path + "\"" + c.line +
                                                                "; the run does not start"});
    }
}

// A whole run: the file's account and check win over the environment's,
// and settings the file leaves out (the endpoints) still come from it.
TEST(AccountFile, ItsValuesWinOverTheEnvironment) {
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    testsupport::TempDirectory work("sign-account");
    ASSERT_FALSE(work.path().empty());
    const std::string information = service.Origin(standin::Endpoint::Information);
    const fs::path file = File(work.path(), "# alice\nuserid=file-user\ntoken=file-token\nmsdktoken=file-msdk\n"
                                            "gameroleid=file-role\nSIGN_PING_URL=" +
                                                information + std::string(standin::kCheckPath) + "\n");
    std::vector<std::string> environment = EngineEnvironment(service);
    environment.erase(environment.begin() + 3);  // the ping comes from the file alone
    for (const char* setting : {"userid=env-user", "token=env-token", "msdktoken=env-msdk", "gameroleid=env-role"})
        environment.push_back(setting);
    environment.push_back("SIGN_ENV_FILE=" + file.string());
    Process sign({BinaryUnderTest()}, environment, work.path());
    EXPECT_EQ(sign.Wait(), 0);
    const std::vector<standin::Received> requests = service.Requests();
    EXPECT_EQ(testsupport::RequestOrder(requests),
              "GET " + std::string(standin::kCheckStartPath) + ", 24 calls, POST " + std::string(standin::kCheckPath));
    bool sawAccount = false;
    for (const standin::Received& request : requests) {
        EXPECT_EQ(request.body.find("env-"), std::string::npos) << request.target << ": " << request.body;
        for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find("env-"), std::string::npos) << name;
        sawAccount = sawAccount || request.Header("UserId") == "file-user";
    }
    EXPECT_TRUE(sawAccount);
}

// HTTP trigger mode reads the file for every run: a faulty file is a 500
// answered with the run's one line, whatever SIGN_FAILURE_EXIT says, and a
// vacant one a 200; neither makes a call. Mended, the next request runs.
TEST(AccountFile, HttpTriggerModeReadsItForEveryRun) {
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    testsupport::TempDirectory work("sign-account");
    ASSERT_FALSE(work.path().empty());
    const int port = testsupport::FreePort();
    ASSERT_GT(port, 0);
    const fs::path file = File(work.path(), "userid=u\ntoken\n");
    std::vector<std::string> environment = EngineEnvironment(service);
    environment.back() = "SIGN_FAILURE_EXIT=0";
    environment.push_back("TZ=UTC0");
    environment.push_back("SIGN_ENV_FILE=" + file.string());
    environment.push_back("SIGN_HTTP_LISTEN=127.0.0.1:" + std::to_string(port));
    Process sign({BinaryUnderTest()}, environment, work.path());
    const std::string shown = "SIGN_ENV_FILE=\\\"" + file.string() + "\\\"";

    testsupport::HttpConnection connection(port);
    const std::string post = "POST / HTTP/1.1\r\nHost: sign\r\nContent-Length: 0\r\n\r\n";
    testsupport::HttpReply faulty = connection.Exchange(post);
    EXPECT_EQ(faulty.status, 500);
    EXPECT_EQ(faulty.body, "{\"text\":\"" + shown + " line 2: is neither NAME=value nor a comment; the run does not start\"}");

    Write(file, "# vacant\n");
    testsupport::HttpReply vacant = connection.Exchange(post);
    EXPECT_EQ(vacant.status, 200);
    EXPECT_EQ(vacant.body, "{\"text\":\"no account in " + file.string() + "\"}");
    EXPECT_EQ(testsupport::RequestOrder(service.Requests()), "");
    EXPECT_TRUE(sign.Signal(SIGTERM));
    EXPECT_EQ(sign.Wait(), 0);
}

struct StopCase {
    int signal;
    int status;
    const char* line;
};

// A stop during the start delay ends the process at once with one line and
// 128 + the signal's number (SIGHUP taken as SIGTERM); nothing is sent, not
// even the start ping.
TEST(StopSignals, DuringTheStartDelayTheProcessEndsAtOnce) {
    const StopCase cases[] = {
        {SIGTERM, 143, "SIGTERM: stopped before the run's first call; nothing was sent"},
        {SIGINT, 130, "SIGINT: stopped before the run's first call; nothing was sent"},
        {SIGHUP, 143, "SIGHUP: stopped before the run's first call; nothing was sent"},
    };
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    for (const StopCase& c : cases) {
        testsupport::TempDirectory work("sign-stop");
        ASSERT_FALSE(work.path().empty());
        std::vector<std::string> environment = EngineEnvironment(service);
        environment.push_back("userid=u");
        environment.push_back("SIGN_START_DELAY=86400");
        Process sign({BinaryUnderTest()}, environment, work.path());
        ASSERT_TRUE(LineComes(sign, "before the run starts")) << c.line;
        const auto signalled = Clock::now();
        ASSERT_TRUE(sign.Signal(c.signal));
        EXPECT_EQ(sign.Wait(), c.status) << c.line;
        EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(5)) << c.line;
        const std::vector<std::string> texts = Texts(sign.lines());
        ASSERT_EQ(texts.size(), 2u) << c.line;
        EXPECT_TRUE(texts[0].starts_with("SIGN_START_DELAY=86400: waiting ")) << texts[0];
        EXPECT_EQ(texts[1], c.line);
        EXPECT_EQ(testsupport::RequestOrder(service.Requests()), "") << c.line;
        EXPECT_TRUE(fs::is_empty(work.path())) << c.line;
    }
}

constexpr const char* kGoesOn =
    "SIGTERM: the run goes on to its end, since a stop now would leave the day's tasks half done (and a rerun "
    "would like everything again); a second signal stops it at once";

// A local run of account "u" against the stand-in, sent SIGTERM once its
// first like is logged, when calls have gone out.
struct StoppedOnce {
    standin::Standin service;
    testsupport::TempDirectory work{"sign-stop"};
    std::unique_ptr<Process> sign;
};

void StopOnceMidRun(StoppedOnce& run) {
    ASSERT_FALSE(run.service.Start()) << "stand-in did not start";
    ASSERT_FALSE(run.work.path().empty());
    std::vector<std::string> environment = EngineEnvironment(run.service);
    environment.push_back("userid=u");
    run.sign = std::make_unique<Process>(std::vector<std::string>{BinaryUnderTest()}, environment, run.work.path());
    ASSERT_TRUE(LineComes(*run.sign, "点赞 1 "));
    ASSERT_TRUE(run.sign->Signal(SIGTERM));
}

// A stop once calls have gone out lets the run finish: every call, the end
// ping, the usual exit status, and one line more than a run without a stop.
TEST(StopSignals, DuringARunTheRunGoesOnToItsEnd) {
    StoppedOnce run;
    ASSERT_NO_FATAL_FAILURE(StopOnceMidRun(run));
    Process& sign = *run.sign;
    const standin::Standin& service = run.service;
    EXPECT_EQ(sign.Wait(), 0);
    const std::vector<std::string> texts = Texts(sign.lines());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), kGoesOn), 1);
    ASSERT_EQ(texts.size(), 22u + 1u + 1u);
    EXPECT_EQ(texts.back(), "steps failed: 0 of 24");
    EXPECT_EQ(testsupport::RequestOrder(service.Requests()),
              "GET " + std::string(standin::kCheckStartPath) + ", 24 calls, POST " + std::string(standin::kCheckPath));
}

// A second stop ends the run at once, with a status that no scheduler takes
// for "nothing was sent" (not 128 + a signal).
TEST(StopSignals, ASecondSignalEndsTheRunAtOnce) {
    StoppedOnce run;
    ASSERT_NO_FATAL_FAILURE(StopOnceMidRun(run));
    Process& sign = *run.sign;
    const standin::Standin& service = run.service;
    ASSERT_TRUE(LineComes(sign, "the run goes on to its end"));
    const auto signalled = Clock::now();
    ASSERT_TRUE(sign.Signal(SIGINT));
    EXPECT_EQ(sign.Wait(), 3);
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(2));
    const std::vector<std::string> texts = Texts(sign.lines());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "SIGINT again: the run stops now, with the day's tasks half done");
    const std::vector<standin::Received> requests = service.Requests();
    EXPECT_LT(requests.size(), 20u);
    for (const standin::Received& request : requests) EXPECT_NE(request.target, standin::kCheckPath);
}

}  // namespace
