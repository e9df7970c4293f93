// The real sign binary, run as a scheduler would run it: a whole daily run
// against the stand-in service, and the mode choice at the entry point.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.h"
#include "signListJson/records.h"
#include "tools/standin/replies.h"
#include "tools/standin/standin.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (fs::temp_directory_path() / "sign-run.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Line {
    std::string text;  // without the newline
    Clock::duration arrived;  // after the start
};

struct Outcome {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::vector<Line> lines;  // standard error
    Clock::duration took{};
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The binary of this build, or another variant of it (the static build) named
// by SIGN_BINARY_UNDER_TEST: every variant must pass the same tests.
std::string BinaryUnderTest() {
    const char* other = std::getenv("SIGN_BINARY_UNDER_TEST");
    return (other && *other) ? other : SIGN_BINARY;
}

// Runs sign in `directory` with exactly `environment`, and reads its standard
// error line by line as it comes. A memory limit bounds its address space.
Outcome RunSign(const fs::path& directory, const std::vector<std::string>& environment,
                rlim_t memoryLimit = RLIM_INFINITY) {
    Outcome outcome;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return outcome;
    Fd read_end(ends[0]), write_end(ends[1]);

    std::vector<char*> envp;
    for (const std::string& setting : environment) envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    const std::string binary = BinaryUnderTest();
    char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    const std::string where = directory.string();
    const std::string cannot_run = "cannot run " + binary + " (the static variant: make static)\n";
    Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));

    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::chdir(where.c_str()) != 0) ::_exit(126);
        const rlimit limit{memoryLimit, memoryLimit};
        if (memoryLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        ::dup2(devnull.get(), STDIN_FILENO);
        ::dup2(devnull.get(), STDOUT_FILENO);
        ::dup2(write_end.get(), STDERR_FILENO);
        ::execve(argv[0], argv, envp.data());
        [[maybe_unused]] const ssize_t shown = ::write(STDERR_FILENO, cannot_run.data(), cannot_run.size());
        ::_exit(127);
    }
    write_end.Close();
    if (child < 0) return outcome;

    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        pending.append(buffer, n);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            outcome.lines.push_back({pending.substr(0, end), Clock::now() - start});
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) outcome.lines.push_back({pending + "<no newline>", Clock::now() - start});
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.took = Clock::now() - start;
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    return outcome;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> Entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
}

// Whether the line starts with a time stamp of the shape "2024/03/05 08:00:01 "
// (the logger's own tests check the fields' values).
bool StartsWithTimestamp(std::string_view line) {
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
}

TEST(SignBinary, WholeDailyRunAgainstTheStandin) {
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    TempDirectory work;
    ASSERT_FALSE(work.path().empty());

    const Outcome run = RunSign(work.path(), {
                                                 "SIGN_INFO_ENDPOINT=" + service.Origin(standin::Endpoint::Information),
                                                 "SIGN_INTERACTION_ENDPOINT=" +
                                                     service.Origin(standin::Endpoint::Interaction),
                                                 "SSL_CERT_FILE=" + service.CaFile(),
                                                 "userid=e2e-user",
                                                 "token=e2e-token",
                                                 "msdktoken=e2e-msdk",
                                                 "gameroleid=e2e-role",
                                                 // set but empty: still local mode
                                                 "_LAMBDA_SERVER_PORT=",
                                                 "TZ=UTC0",
                                             });
    EXPECT_EQ(run.status, 0);

    sign::AutoGenerated feed;
    ASSERT_FALSE(json::Decode(standin::FeedReply(), feed));
    ASSERT_GE(feed.Data.List.size(), 7u);
    std::vector<std::string> expected = {"模拟分享。错误捕捉: <nil>", "签到启动游戏。错误捕捉: <nil>"};
    for (std::size_t i = 0; i < 7; ++i) {
        const std::string& title = feed.Data.List[i].InfoContent.Title;
        const std::string position = std::to_string(i + 1);
        expected.push_back("点赞 " + position + " ： " + title + " | 错误捕捉:： <nil>");
        expected.push_back("浏览文章 " + position + " ： " + title + " | 错误捕捉:： <nil>");
    }
    for (const char* task : {"2019071900007", "2019071900008", "2019072200001", "2019071900004", "2019071900003",
                             "2019071900005"}) {
        expected.push_back("领取奖励 " + std::string(task) + " 错误捕捉: <nil>");
    }
    std::vector<std::string> shown;
    for (const Line& line : run.lines) {
        EXPECT_TRUE(StartsWithTimestamp(line.text)) << line.text;
        shown.push_back(line.text.size() >= 20 ? line.text.substr(20) : line.text);
    }
    EXPECT_EQ(shown, expected);

    // Twelve one-second pauses; lines leave as each step ends, not at the end.
    EXPECT_GE(run.took, std::chrono::seconds(12));
    ASSERT_FALSE(run.lines.empty());
    EXPECT_LT(run.lines.front().arrived, std::chrono::seconds(3));

    // The snapshot is the feed exactly as served, and nothing else is left.
    EXPECT_EQ(ReadFile(work.path() / "log.json"), standin::FeedReply());
    EXPECT_EQ(Entries(work.path()), std::vector<std::string>{"log.json"});

    // Every call, in order, each id of the feed's first seven articles liked
    // and browsed, over one kept-open connection per endpoint.
    const std::vector<standin::Received> requests = service.Requests();
    std::vector<std::string> paths;
    std::set<std::uint64_t> connections;
    for (const standin::Received& request : requests) {
        paths.push_back(request.target);
        connections.insert(request.connection);
    }
    std::vector<std::string> expected_paths = {"/info/listinfov2", "/play/gettaskconditiondata",
                                               "/play/gettaskconditiondata"};
    for (int i = 0; i < 7; ++i) {
        expected_paths.push_back("/user/addlike");
        expected_paths.push_back("/game/detailinfov3");
    }
    expected_paths.push_back("/operation/action/signin");
    for (int i = 0; i < 6; ++i) expected_paths.push_back("/game/detailinfov3");
    EXPECT_EQ(paths, expected_paths);
    EXPECT_EQ(connections.size(), 2u);
    EXPECT_EQ(service.Handshakes(), 2u);
    if (requests.size() == expected_paths.size()) {
        for (std::size_t i = 0; i < 7; ++i) {
            const std::string& id = feed.Data.List[i].InfoContent.InfoID;
            EXPECT_NE(requests[3 + 2 * i].body.find(id), std::string::npos) << "like " << i + 1;
            EXPECT_NE(requests[4 + 2 * i].body.find(id), std::string::npos) << "browse " << i + 1;
        }
        EXPECT_EQ(requests[17].Header("UserId"), "e2e-user");
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's runtime reserves terabytes of address space for its shadow
// memory, so no address-space limit can hold a sanitized run; there the
// replies are run without one.
constexpr rlim_t kMemoryLimit = RLIM_INFINITY;
#else
constexpr rlim_t kMemoryLimit = rlim_t{128} << 20;
#endif

// The worst feed replies, under a memory limit such as a unit's MemoryMax:
// each one fails the feed fetch alone, and the run still does every other
// step and exits 0. The runs go side by side, each against its own stand-in.
// With both reporting features on, a run whose rewards the service refuses
// (echoing the token) ends in exit status 1 and the summary line, and the
// stand-in receives the notice without the token.
TEST(SignBinary, FailedRunExitsOneAndSendsTheNotice) {
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    TempDirectory work;
    ASSERT_FALSE(work.path().empty());
    standin::Fault refusal;
    refusal.body = R"({"returnCode":1001,"returnMsg":"token e2e-token expired"})";
    service.SetFault(standin::kDetailPath, refusal);

    const std::string information = service.Origin(standin::Endpoint::Information);
    const Outcome run = RunSign(work.path(), {
                                                 "SIGN_INFO_ENDPOINT=" + information,
                                                 "SIGN_INTERACTION_ENDPOINT=" +
                                                     service.Origin(standin::Endpoint::Interaction),
                                                 "SSL_CERT_FILE=" + service.CaFile(),
                                                 "userid=e2e-user-0042",
                                                 "token=e2e-token",
                                                 "SIGN_FAILURE_EXIT=1",
                                                 "SIGN_NOTIFY_URL=" + information + std::string(standin::kNoticePath),
                                                 "TZ=UTC0",
                                             });
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 22u + 1u);
    EXPECT_TRUE(StartsWithTimestamp(run.lines.back().text));
    EXPECT_EQ(run.lines.back().text.substr(20), "steps failed: 13 of 24");

    std::vector<standin::Received> notices;
    for (const standin::Received& request : service.Requests())
        if (request.target == standin::kNoticePath) notices.push_back(request);
    ASSERT_EQ(notices.size(), 1u);
    const std::string& body = notices[0].body;
    EXPECT_NE(body.find(R"("account":"*********0042")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("steps":24,"failed":13,)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"({"step":"browse 1","error":"token *** expired"})"), std::string::npos) << body;
    EXPECT_EQ(body.find("e2e-token"), std::string::npos) << body;
    EXPECT_EQ(Entries(work.path()), std::vector<std::string>{"log.json"});
}

TEST(SignBinary, WorstFeedRepliesUnderAMemoryLimit) {
    struct Case {
        const char* name;
        standin::Fault fault;
        standin::Standin service;
        TempDirectory work;
        std::future<Outcome> run;
    };
    std::array<Case, 3> cases;
    cases[0].name = "gzip bomb";
    cases[0].fault.body = standin::Gzip(std::string(std::size_t{256} << 20, ' '));
    cases[0].fault.contentEncoding = "gzip";
    cases[1].name = "beyond the body limit";
    cases[1].fault.body = std::string((std::size_t{16} << 20) + 1, ' ');
    cases[2].name = "ten million bytes of zeros in the list";
    cases[2].fault.body = R"({"data":{"list":[0)";
    for (int i = 0; i < 5'000'000; ++i) *cases[2].fault.body += ",0";
    *cases[2].fault.body += "]}}";

    for (Case& c : cases) {
        ASSERT_FALSE(c.service.Start()) << "stand-in did not start";
        ASSERT_FALSE(c.work.path().empty());
        c.service.SetFault(standin::kFeedPath, c.fault);
        const std::vector<std::string> environment = {
            "SIGN_INFO_ENDPOINT=" + c.service.Origin(standin::Endpoint::Information),
            "SIGN_INTERACTION_ENDPOINT=" + c.service.Origin(standin::Endpoint::Interaction),
            "SSL_CERT_FILE=" + c.service.CaFile(), "TZ=UTC0"};
        c.run = std::async(std::launch::async, [&c, environment] {
            return RunSign(c.work.path(), environment, kMemoryLimit);
        });
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = c.run.get();
        EXPECT_EQ(run.status, 0);
        std::vector<std::string> shown;
        for (const Line& line : run.lines) shown.push_back(line.text.size() >= 20 ? line.text.substr(20) : line.text);
        ASSERT_GE(shown.size(), 8u);
        EXPECT_EQ(shown[0], "模拟分享。错误捕捉: <nil>");
        EXPECT_EQ(shown[1], "签到启动游戏。错误捕捉: <nil>");
        EXPECT_EQ(shown.back(), "领取奖励 2019071900005 错误捕捉: <nil>");
        // The feed, both conditions, a like and a browse per line between
        // them, the sign-in and six rewards.
        EXPECT_EQ(c.service.Requests().size(), 1 + 2 + (shown.size() - 8) + 1 + 6) << "every step was taken";
    }
}

// Until the serverless runtime adapter is built in, a set port must not fall
// back to a local run: it says so once and fails.
TEST(SignBinary, SetPortIsNotALocalRun) {
    TempDirectory work;
    ASSERT_FALSE(work.path().empty());
    const Outcome run = RunSign(work.path(), {"_LAMBDA_SERVER_PORT=9000", "TZ=UTC0"});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_TRUE(StartsWithTimestamp(run.lines[0].text));
    EXPECT_NE(run.lines[0].text.find("serverless mode"), std::string::npos) << run.lines[0].text;
    EXPECT_TRUE(Entries(work.path()).empty());
}

}  // namespace
