// The real sign binary, run as a scheduler would run it (a whole daily run
// against the stand-in service) and as a function service would run it
// (invocations over the loopback port, each a daily run).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <chrono>
#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file_descriptor.h"
#include "json/decode.h"
#include "signListJson/records.h"
#include "tests/support/binary_under_test.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/request_order.h"
#include "tests/support/temp_directory.h"
#include "tools/standin/replies.h"
#include "tools/standin/standin.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::FreePort;

struct Line {
    std::string text;  // without the newline
    Clock::duration arrived;  // after the start
};

struct Outcome {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::vector<Line> lines;  // standard error
    Clock::duration took{};
};


using testsupport::BinaryUnderTest;
using testsupport::Process;
using testsupport::Texts;

// Starts sign in `directory` with exactly `environment`, its standard error
// going to `error_fd` (or nowhere), its address space bounded by
// `memoryLimit`; the child's process id, or -1.
pid_t StartSign(const fs::path& directory, const std::vector<std::string>& environment, int error_fd,
                rlim_t memoryLimit = RLIM_INFINITY) {
    std::vector<char*> envp;
    for (const std::string& setting : environment) envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    const std::string binary = BinaryUnderTest();
    char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    const std::string where = directory.string();
    const std::string cannot_run = "cannot run " + binary + " (the static variant: make static)\n";
    sign::FileDescriptor devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::chdir(where.c_str()) != 0) ::_exit(126);
        const rlimit limit{memoryLimit, memoryLimit};
        if (memoryLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        ::dup2(devnull.get(), STDIN_FILENO);
        ::dup2(devnull.get(), STDOUT_FILENO);
        ::dup2(error_fd < 0 ? devnull.get() : error_fd, STDERR_FILENO);
        ::execve(argv[0], argv, envp.data());
        [[maybe_unused]] const ssize_t shown = ::write(STDERR_FILENO, cannot_run.data(), cannot_run.size());
        ::_exit(127);
    }
    return child;
}

// Runs sign in `directory` with exactly `environment`, and reads its standard
// error line by line as it comes. A memory limit bounds its address space.
Outcome RunSign(const fs::path& directory, const std::vector<std::string>& environment,
                rlim_t memoryLimit = RLIM_INFINITY) {
    Outcome outcome;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return outcome;
    sign::FileDescriptor read_end(ends[0]), write_end(ends[1]);

    const auto start = Clock::now();
    const pid_t child = StartSign(directory, environment, write_end.get(), memoryLimit);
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
    testsupport::TempDirectory work("sign-run");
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
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's runtime reserves terabytes of address space for its shadow
// memory, so no address-space limit can hold a sanitized run; there the
// replies are run without one.
constexpr rlim_t kMemoryLimit = RLIM_INFINITY;
#else
constexpr rlim_t kMemoryLimit = rlim_t{128} << 20;
#endif

// With every reporting feature on, a run whose rewards the service refuses
// (echoing the token) ends in exit status 1 and the summary line, and the
// stand-in receives the notice without the token; the run pings its check
// before the feed and after the notice, the failure ping's body without the
// token either.
TEST(SignBinary, FailedRunExitsOneSendsTheNoticeAndPingsTheCheck) {
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    testsupport::TempDirectory work("sign-run");
    ASSERT_FALSE(work.path().empty());
    standin::Fault refusal;
    refusal.body = R"({"returnCode":1001,"returnMsg":"token e2e-token expired"})";
    service.SetFault(standin::kDetailPath, refusal);
    // The check keeps fewer bytes than healthchecks.io's default: the end
    // ping is cut to them, which a build whose libcurl keeps no reply
    // headers would not know.
    constexpr std::size_t kKept = 400;
    standin::Fault keeping;
    keeping.contentType = "text/plain; charset=utf-8";
    keeping.headers["Ping-Body-Limit"] = std::to_string(kKept);
    service.SetFault(standin::kCheckStartPath, keeping);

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
                                                 "SIGN_PING_URL=" + information + std::string(standin::kCheckPath),
                                                 "TZ=UTC0",
                                                 "SIGN_START_DELAY=soon",
                                             });
    EXPECT_EQ(run.status, 1);
    // The start delay's refusal first, then no wait.
    ASSERT_EQ(run.lines.size(), 1u + 22u + 1u);
    EXPECT_EQ(run.lines.front().text.substr(20),
              R"(SIGN_START_DELAY="soon" is no whole number of seconds from 0 to 86400; the run starts now)");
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

    const std::vector<standin::Received> requests = service.Requests();
    EXPECT_EQ(testsupport::RequestOrder(requests), "GET " + std::string(standin::kCheckStartPath) +
                                                       ", 24 calls, POST " + std::string(standin::kNoticePath) +
                                                       ", POST " + std::string(standin::kCheckFailPath));
    const std::string& pinged = requests.back().body;
    EXPECT_TRUE(pinged.starts_with("sign: 13 of 24 steps failed for account *********0042\n")) << pinged;
    EXPECT_NE(pinged.find("\nbrowse 1: token *** expired\n"), std::string::npos) << pinged;
    EXPECT_EQ(pinged.find("e2e-token"), std::string::npos) << pinged;
    EXPECT_LE(pinged.size(), kKept) << pinged;
    EXPECT_GT(pinged.size(), kKept - 60) << "cut by whole lines, not emptied\n" << pinged;
}

// The service's certificate is verified whichever key its chain holds (RSA
// signatures, RSA-PSS in TLS 1.3, ECDSA), and a chain from a CA the run does
// not trust is refused before a single request goes out; every variant's
// OpenSSL (the static one built without what sign never calls) must keep
// both. The runs go side by side, each against its own stand-in.
TEST(SignBinary, ChainsOfEitherKeyAreVerifiedAndAnUntrustedOneIsRefused) {
    struct Case {
        const char* name;
        standin::KeyKind key;
        bool trusted;
    };
    constexpr Case kCases[] = {{"ECDSA chain", standin::KeyKind::EcdsaP256, true},
                               {"RSA chain", standin::KeyKind::Rsa2048, true},
                               {"untrusted ECDSA chain", standin::KeyKind::EcdsaP256, false},
                               {"untrusted RSA chain", standin::KeyKind::Rsa2048, false}};
    struct Run {
        standin::Standin service;
        standin::Standin other;  // whose CA an untrusted run trusts instead
        testsupport::TempDirectory work{"sign-run"};
        std::future<Outcome> outcome;
    };
    std::array<Run, std::size(kCases)> runs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Run& r = runs[i];
        standin::Options options;
        options.key = kCases[i].key;
        ASSERT_FALSE(r.service.Start(options)) << "stand-in did not start";
        ASSERT_FALSE(r.other.Start(options)) << "stand-in did not start";
        ASSERT_FALSE(r.work.path().empty());
        const std::vector<std::string> environment = {
            "SIGN_INFO_ENDPOINT=" + r.service.Origin(standin::Endpoint::Information),
            "SIGN_INTERACTION_ENDPOINT=" + r.service.Origin(standin::Endpoint::Interaction),
            "SSL_CERT_FILE=" + (kCases[i].trusted ? r.service : r.other).CaFile(), "SIGN_RETRY=0", "TZ=UTC0"};
        r.outcome = std::async(std::launch::async, [&r, environment] { return RunSign(r.work.path(), environment); });
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(kCases[i].name);
        Run& r = runs[i];
        const Outcome run = r.outcome.get();
        if (kCases[i].trusted) {
            EXPECT_EQ(run.lines.size(), 22u);
            EXPECT_EQ(run.status, 0);
            for (const Line& line : run.lines) EXPECT_TRUE(line.text.ends_with("<nil>")) << line.text;
            EXPECT_EQ(r.service.Handshakes(), 2u);
            EXPECT_EQ(r.service.Requests().size(), 24u);
        } else {
            // No feed, so no articles: the two conditions and the six
            // rewards, each refused for the certificate.
            EXPECT_EQ(run.lines.size(), 8u);
            for (const Line& line : run.lines)
                EXPECT_TRUE(line.text.ends_with(": SSL certificate problem: unable to get local issuer certificate"))
                    << line.text;
            EXPECT_EQ(r.service.Handshakes(), 0u);
            EXPECT_TRUE(r.service.Requests().empty());
        }
    }
}

// The worst feed replies, under a memory limit such as a unit's MemoryMax:
// each one fails the feed fetch alone, with its own error (never "out of
// memory": the client's body limit and the decoder's budget stop them well
// within the limit), and the run still does every other step and exits 0.
// The runs go side by side, each against its own stand-in.
TEST(SignBinary, WorstFeedRepliesUnderAMemoryLimit) {
    struct Case {
        const char* name;
        const char* error;  // the feed step's, as the notice reports it
        standin::Fault fault;
        standin::Standin service;
        testsupport::TempDirectory work{"sign-run"};
        std::future<Outcome> run;
    };
    std::array<Case, 3> cases;
    cases[0].name = "gzip bomb";
    cases[0].error = "reply body exceeds 16 MiB";
    cases[0].fault.body = standin::Gzip(std::string(std::size_t{256} << 20, ' '));
    cases[0].fault.contentEncoding = "gzip";
    cases[1].name = "beyond the body limit";
    cases[1].error = "reply body exceeds 16 MiB";
    cases[1].fault.body = std::string((std::size_t{16} << 20) + 1, ' ');
    cases[2].name = "ten million bytes of zeros in the list";
    cases[2].error = "reply too large to decode";
    cases[2].fault.body = R"({"data":{"list":[0)";
    for (int i = 0; i < 5'000'000; ++i) *cases[2].fault.body += ",0";
    *cases[2].fault.body += "]}}";

    for (Case& c : cases) {
        ASSERT_FALSE(c.service.Start()) << "stand-in did not start";
        ASSERT_FALSE(c.work.path().empty());
        c.service.SetFault(standin::kFeedPath, c.fault);
        const std::string information = c.service.Origin(standin::Endpoint::Information);
        const std::vector<std::string> environment = {
            "SIGN_INFO_ENDPOINT=" + information,
            "SIGN_INTERACTION_ENDPOINT=" + c.service.Origin(standin::Endpoint::Interaction),
            "SSL_CERT_FILE=" + c.service.CaFile(),
            "SIGN_NOTIFY_URL=" + information + std::string(standin::kNoticePath),
            "SIGN_NOTIFY=always",
            "TZ=UTC0"};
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
        std::vector<standin::Received> notices;
        for (const standin::Received& request : c.service.Requests())
            if (request.target == standin::kNoticePath) notices.push_back(request);
        EXPECT_EQ(c.service.Requests().size(), 1 + 2 + (shown.size() - 8) + 1 + 6 + notices.size())
            << "every step was taken";
        ASSERT_EQ(notices.size(), 1u);
        const std::string& notice = notices[0].body;
        const std::size_t feed = notice.find(R"({"step":"feed","error":")");
        EXPECT_NE(feed, std::string::npos) << notice;
        EXPECT_EQ(notice.find(std::string(c.error) + "\"}", feed), notice.find("}", feed) - std::strlen(c.error) - 1)
            << notice;
    }
}

// A port the adapter cannot listen on ends serverless mode at once: one line
// with the listener's error, status 1, nothing served and nothing written.
TEST(SignBinary, UnusablePortEndsServerlessMode) {
    testsupport::TempDirectory work("sign-run");
    ASSERT_FALSE(work.path().empty());
    const Outcome run = RunSign(work.path(), {"_LAMBDA_SERVER_PORT=not-a-port", "TZ=UTC0"});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_TRUE(StartsWithTimestamp(run.lines[0].text));
    EXPECT_NE(run.lines[0].text.find("listen tcp localhost:not-a-port: "), std::string::npos) << run.lines[0].text;
    EXPECT_TRUE(Entries(work.path()).empty());
}

// sign serving in the background; stopped (by its process id) when it goes.
class ServingSign {
public:
    ServingSign(const fs::path& directory, const std::vector<std::string>& environment)
        : child_(StartSign(directory, environment, -1)) {}
    ~ServingSign() {
        if (child_ <= 0) return;
        ::kill(child_, SIGTERM);
        while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    pid_t pid() const { return child_; }

private:
    pid_t child_ = -1;
};

// A field of /proc/PID/status in kB (VmRSS, VmHWM); -1 when not there.
long StatusKilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// A connection to 127.0.0.1:port; -1 when none is accepted within 5 s.
int ConnectTo(int port) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        ::poll(nullptr, 0, 10);
    }
    return -1;
}

// A connection to the adapter, one line at a time.
class RpcClient {
public:
    // Tries for a few seconds: the process may still be starting.
    explicit RpcClient(int port) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            sign::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                fd_ = ::dup(fd.get());
                return;
            }
            ::poll(nullptr, 0, 10);
        }
    }
    ~RpcClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void Send(const std::string& line) {
        const std::string whole = line + "\n";
        ASSERT_EQ(::send(fd_, whole.data(), whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(whole.size()));
    }
    // True when a whole line is there or arrives within `wait_ms`.
    bool Ready(int wait_ms) {
        if (buffer_.find('\n') != std::string::npos) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, wait_ms) > 0;
    }
    std::string ReadLine() {
        for (;;) {
            if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return "<no reply>";
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return "<closed>";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// sign serving the adapter's protocol on `port` against the stand-in, with
// `more` settings, in UTC.
std::vector<std::string> ServerlessEnvironment(const standin::Standin& service, int port,
                                               std::vector<std::string> more) {
    std::vector<std::string> environment = {
        "SIGN_INFO_ENDPOINT=" + service.Origin(standin::Endpoint::Information),
        "SIGN_INTERACTION_ENDPOINT=" + service.Origin(standin::Endpoint::Interaction),
        "SSL_CERT_FILE=" + service.CaFile(),
        "_LAMBDA_SERVER_PORT=" + std::to_string(port),
    };
    environment.insert(environment.end(), more.begin(), more.end());
    environment.push_back("TZ=UTC0");
    return environment;
}

std::string InvokeWith(int id, const std::string& environment) {
    std::string quoted;
    for (const char c : environment) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"invoke","params":{"environment":")" +
           quoted + R"(","payload":"{}"}})";
}

// Two invocations of the real binary, each a whole daily run with its
// pauses: the first brings three credentials and finds the fourth in the
// environment the process started with; the second names only the user and
// inherits the rest from the first.
TEST(SignBinary, ServerlessInvocationsSendTheirOwnCredentials) {
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    testsupport::TempDirectory work("sign-run");
    ASSERT_FALSE(work.path().empty());
    const int port = FreePort();
    ASSERT_GT(port, 0);
    ServingSign sign(work.path(), ServerlessEnvironment(service, port, {"gameroleid=role-from-start"}));
    RpcClient client(port);
    ASSERT_TRUE(client.connected());

    client.Send(InvokeWith(1, R"({"userid":"first-user","token":"first-token","msdktoken":"first-msdk"})"));
    // A ping on another connection is answered while that run goes on.
    for (int wait = 0; wait < 1000 && service.Requests().empty(); ++wait) ::poll(nullptr, 0, 10);
    RpcClient pinger(port);
    pinger.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    EXPECT_EQ(pinger.ReadLine(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    EXPECT_FALSE(client.Ready(0)) << "the run was over before the ping was answered";
    EXPECT_EQ(client.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{"payload":"null"}})");

    client.Send(InvokeWith(2, R"({"userid":"second-user"})"));
    EXPECT_EQ(client.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{"payload":"null"}})");

    // 24 requests a run: feed, two task reports, seven likes and reads,
    // sign-in, six rewards.
    const std::vector<standin::Received> requests = service.Requests();
    ASSERT_EQ(requests.size(), 48u);
    const struct {
        std::string user, token, msdk, role;
    } runs[] = {
        {"first-user", "first-token", "first-msdk", "role-from-start"},
        {"second-user", "first-token", "first-msdk", "role-from-start"},
    };
    for (std::size_t run = 0; run < 2; ++run) {
        const auto& want = runs[run];
        const standin::Received* at = &requests[run * 24];
        EXPECT_EQ(at[1].body, "token=" + want.token + "&userId=" + want.user + "&type=1") << "run " << run + 1;
        EXPECT_NE(at[3].body.find("&token=" + want.token + "&userId=" + want.user), std::string::npos) << at[3].body;
        EXPECT_EQ(at[17].target, "/operation/action/signin");
        EXPECT_EQ(at[17].Header("Userid"), want.user) << "run " << run + 1;
        EXPECT_EQ(at[17].Header("Msdktoken"), want.msdk) << "run " << run + 1;
        EXPECT_NE(at[17].body.find(R"("roleId":")" + want.role + R"(")"), std::string::npos) << at[17].body;
        EXPECT_NE(at[23].body.find(R"("roleId":")" + want.role + R"(")"), std::string::npos) << at[23].body;
    }
    // Each run kept its snapshot where the function runs.
    EXPECT_EQ(ReadFile(work.path() / "log.json"), standin::FeedReply());
}

// An account file in serverless mode: a faulty one refuses the invocation
// with the run's one line (type InvalidAccountFile) and makes no call; a
// good one gives the run its account, and the invocation's own variables
// still win over it.
TEST(SignBinary, ServerlessRunsTakeTheAccountFileUnderTheInvocationsVariables) {
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    testsupport::TempDirectory work("sign-run");
    ASSERT_FALSE(work.path().empty());
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const fs::path file = work.path() / "account.env";
    std::ofstream(file) << "userid=file-user\ntoken=file-token\nmsdktoken\n";
    ServingSign sign(work.path(), ServerlessEnvironment(service, port, {"token=start-token"}));
    RpcClient client(port);
    ASSERT_TRUE(client.connected());

    client.Send(InvokeWith(1, R"({"SIGN_ENV_FILE":")" + file.string() + R"(","userid":"invocation-user"})"));
    EXPECT_EQ(client.ReadLine(),
              R"({"jsonrpc":"2.0","id":1,"result":{"payload":"","error":{"message":"SIGN_ENV_FILE=\")" +
                  file.string() +
                  R"(\" line 3: is neither NAME=value nor a comment; the run does not start","type":"InvalidAccountFile",)"
                  R"("stackTrace":[],"shouldExit":false}}})");
    EXPECT_TRUE(service.Requests().empty());

    std::ofstream(file) << "userid=file-user\ntoken=file-token\nmsdktoken=file-msdk\n";
    client.Send(InvokeWith(2, R"({"userid":"invocation-user"})"));
    EXPECT_EQ(client.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{"payload":"null"}})");
    const std::vector<standin::Received> requests = service.Requests();
    ASSERT_EQ(requests.size(), 24u);
    EXPECT_EQ(requests[1].body, "token=file-token&userId=invocation-user&type=1");
    EXPECT_EQ(requests[17].Header("Msdktoken"), "file-msdk");
}

// The notice after an invocation's run: the URL from the environment the
// process started with, SIGN_NOTIFY=always applied by the invocation (all
// steps go through, so only that makes the notice due). The invocation's
// run also pings the check its own environment names, the start before the
// feed and the success ping after the notice. The answer stays "null", and
// SIGN_FAILURE_EXIT, a local-mode setting, changes nothing here.
TEST(SignBinary, ServerlessRunSendsTheNoticeAndPingsTheCheck) {
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    testsupport::TempDirectory work("sign-run");
    ASSERT_FALSE(work.path().empty());
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const std::string information = service.Origin(standin::Endpoint::Information);
    ServingSign sign(work.path(), ServerlessEnvironment(service, port,
                                                        {"SIGN_NOTIFY_URL=" + information + std::string(standin::kNoticePath),
                                                         "SIGN_FAILURE_EXIT=1"}));
    RpcClient client(port);
    ASSERT_TRUE(client.connected());
    client.Send(InvokeWith(1, R"({"userid":"fn-user-9876","token":"fn-token","SIGN_NOTIFY":"always",)"
                              R"("SIGN_PING_URL":")" +
                                  information + std::string(standin::kCheckPath) + R"("})"));
    EXPECT_EQ(client.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{"payload":"null"}})");

    std::vector<standin::Received> notices;
    for (const standin::Received& request : service.Requests())
        if (request.target == standin::kNoticePath) notices.push_back(request);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Header("Content-Type"), "application/json");
    const std::string& body = notices[0].body;
    EXPECT_NE(body.find(R"("account":"********9876","time":")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("steps":24,"failed":0,"failures":[]})"), std::string::npos) << body;

    const std::vector<standin::Received> requests = service.Requests();
    EXPECT_EQ(testsupport::RequestOrder(requests), "GET " + std::string(standin::kCheckStartPath) +
                                                       ", 24 calls, POST " + std::string(standin::kNoticePath) +
                                                       ", POST " + std::string(standin::kCheckPath));
    EXPECT_EQ(requests.back().body, "sign: all 24 steps done for account ********9876\nno step failed");
}

// The floods a hostile caller can make: three connections each sending a
// 32 MiB line that never ends, and a fourth pinging while they hold them;
// then four pings at once with ids of 23 MiB; all of it twice. The adapter counts what lines take in memory, so
// its peak stays near its 96 MiB limit of bytes held, and the memory goes
// back once the flood has passed. (A sanitizer's allocator keeps memory
// for its own purposes: measured without one.)
TEST(SignBinary, AFloodOfLongLinesStaysNearTheLimitAndGivesItsMemoryBack) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps memory for its own purposes";
    testsupport::TempDirectory work("sign-run");
    ASSERT_FALSE(work.path().empty());
    const int port = FreePort();
    ASSERT_GT(port, 0);
    ServingSign sign(work.path(), {"_LAMBDA_SERVER_PORT=" + std::to_string(port)});
    {
        RpcClient first(port);
        ASSERT_TRUE(first.connected());
        first.Send(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
        ASSERT_EQ(first.ReadLine(), R"({"jsonrpc":"2.0","id":0,"result":{}})");
    }
    const long start_kb = StatusKilobytes(sign.pid(), "VmRSS");
    const std::string partial(std::size_t{32} << 20, ' ');
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<void>> senders;
        std::promise<void> pinged;
        std::shared_future<void> ping_done = pinged.get_future().share();
        std::atomic<int> sent{0};
        for (int i = 0; i < 3; ++i) {
            senders.push_back(std::async(std::launch::async, [&] {
                const int fd = ConnectTo(port);
                for (std::size_t at = 0; fd >= 0 && at < partial.size();) {
                    const ssize_t n = ::send(fd, partial.data() + at, partial.size() - at, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    at += static_cast<std::size_t>(n);
                }
                ++sent;
                ping_done.wait();
                ::close(fd);
            }));
        }
        while (sent.load() < 3) ::poll(nullptr, 0, 10);
        {
            RpcClient fourth(port);
            ASSERT_TRUE(fourth.connected());
            fourth.Send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
            EXPECT_EQ(fourth.ReadLine(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
        }
        pinged.set_value();
        for (auto& sender : senders) sender.get();

        // Then four whole pings at once, each with a 23 MiB id: lines that
        // fit the limit by their length, each of which costs its buffer,
        // the id parsed from it and the reply.
        const std::string ping = R"({"jsonrpc":"2.0","id":)" + std::string(std::size_t{23} << 20, '7') +
                                 R"(,"method":"ping"})" "\n";
        std::vector<std::future<bool>> callers;
        for (int i = 0; i < 4; ++i) {
            callers.push_back(std::async(std::launch::async, [&] {
                const int fd = ConnectTo(port);
                std::thread writer([&] {
                    for (std::size_t at = 0; fd >= 0 && at < ping.size();) {
                        const ssize_t n = ::send(fd, ping.data() + at, ping.size() - at, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        at += static_cast<std::size_t>(n);
                    }
                });
                // The reply (or the refusal) read to its end.
                bool answered = false;
                char chunk[65536];
                for (ssize_t n; !answered && fd >= 0 && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
                    answered = std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr;
                }
                writer.join();
                ::close(fd);
                return answered;
            }));
        }
        for (auto& caller : callers) EXPECT_TRUE(caller.get()) << "a caller got no line";
    }
    const long peak_kb = StatusKilobytes(sign.pid(), "VmHWM");
    long idle_kb = StatusKilobytes(sign.pid(), "VmRSS");
    const auto passed = Clock::now();
    while (idle_kb > 2 * start_kb && Clock::now() - passed < std::chrono::seconds(5)) {
        ::poll(nullptr, 0, 20);
        idle_kb = StatusKilobytes(sign.pid(), "VmRSS");
    }
    const double settle_s = std::chrono::duration<double>(Clock::now() - passed).count();
    std::printf("resident memory: %.1f MB at start, %.1f MB at the peak, %.1f MB idle %.2f s after the flood\n",
                start_kb / 1000.0, peak_kb / 1000.0, idle_kb / 1000.0, settle_s);
    EXPECT_LT(peak_kb, 160'000);
    EXPECT_LE(idle_kb, 2 * start_kb);
}

}  // namespace

namespace {

std::size_t OpenDescriptorsOf(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator at("/proc/" + std::to_string(pid) + "/fd", error), end; !error && at != end;
         at.increment(error))
        ++count;
    return count;
}

std::vector<std::string> ServiceEnvironment(const standin::Standin& service, int port) {
    return ServerlessEnvironment(
        service, port,
        {"SIGN_NOTIFY_URL=" + service.Origin(standin::Endpoint::Information) + std::string(standin::kNoticePath),
         "SIGN_NOTIFY=always"});
}

// The notice bodies the stand-in received.
std::vector<std::string> Notices(const standin::Standin& service) {
    std::vector<std::string> bodies;
    for (const standin::Received& request : service.Requests())
        if (request.target == standin::kNoticePath) bodies.push_back(request.body);
    return bodies;
}

// SIGTERM, and SIGHUP (the SSH login it was started from ending), while an
// invocation runs and another waits: the run finishes and is answered, the
// waiting one is answered -32000, a new connection is refused, and the
// adapter exits 0 once the answer is out. Both at once: each is a whole
// run with its pauses.
TEST(SignBinary, AStopSignalLetsTheRunningInvocationFinish) {
    const int signals[] = {SIGTERM, SIGHUP};
    std::vector<std::future<void>> each;
    for (const int signal : signals) {
        each.push_back(std::async(std::launch::async, [signal] {
            const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGHUP";
            standin::Standin service;
            ASSERT_FALSE(service.Start()) << "stand-in did not start";
            testsupport::TempDirectory work("sign-run");
            const int port = FreePort();
            ASSERT_GT(port, 0);
            Process sign({BinaryUnderTest()}, ServiceEnvironment(service, port), work.path());
            RpcClient running(port), waiting(port);
            ASSERT_TRUE(running.connected() && waiting.connected());
            running.Send(InvokeWith(1, R"({"userid":"stop-user"})"));
            for (int wait = 0; wait < 1000 && service.Requests().empty(); ++wait) ::poll(nullptr, 0, 10);
            waiting.Send(InvokeWith(2, R"({"userid":"late-user"})"));
            running.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
            ASSERT_EQ(running.ReadLine(), R"({"jsonrpc":"2.0","id":"p","result":{}})") << name;
            ASSERT_EQ(::kill(sign.pid(), signal), 0);
            EXPECT_EQ(waiting.ReadLine(),
                      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Server busy","data":"the adapter is stopping"}})")
                << name;
            EXPECT_EQ(running.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{"payload":"null"}})") << name;
            EXPECT_EQ(sign.Wait(), 0) << name;
            EXPECT_EQ(ConnectTo(port), -1) << name << ": still accepting";
            const std::vector<std::string> notices = Notices(service);
            ASSERT_EQ(notices.size(), 1u) << name << ": one run, whole";
            EXPECT_NE(notices[0].find(R"("steps":24,"failed":0)"), std::string::npos) << notices[0];
            const std::vector<std::string> lines = Texts(sign.lines());
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                name + " received: no new invocations; a running one is finished and answered first"),
                      lines.end())
                << name << testing::PrintToString(lines);
        }));
    }
    for (std::future<void>& one : each) one.get();
}

// Under `ulimit -n 64` a crowd of connections that send nothing cannot take
// the descriptors a run needs, nor lock out the caller: the adapter caps
// connections at what the limit leaves beside a run (one line says so), the
// caller's connection makes room, and a run started while the crowd keeps
// coming finishes every step.
TEST(SignBinary, ADescriptorLimitLeavesARunItsDescriptors) {
    if (testsupport::SanitizedBinaryUnderTest())
        GTEST_SKIP() << "a sanitizer's checks need descriptors of their own, and this test takes them all";
    standin::Standin service;
    ASSERT_FALSE(service.Start()) << "stand-in did not start";
    testsupport::TempDirectory work("sign-run");
    const int port = FreePort();
    ASSERT_GT(port, 0);
    Process sign({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\"", BinaryUnderTest()}, ServiceEnvironment(service, port),
                 work.path());
    std::vector<std::unique_ptr<sign::FileDescriptor>> crowd;
    for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<sign::FileDescriptor>(ConnectTo(port)));
    RpcClient client(port);
    ASSERT_TRUE(client.connected());
    client.Send(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
    ASSERT_EQ(client.ReadLine(), R"({"jsonrpc":"2.0","id":0,"result":{}})") << "locked out";
    const std::size_t before = OpenDescriptorsOf(sign.pid());
    client.Send(InvokeWith(1, R"({"userid":"crowded-user"})"));
    // Meanwhile more of the crowd comes, and holds on.
    std::size_t most = 0;
    std::atomic<bool> answered{false};
    std::thread more([&] {
        for (int round = 0; round < 100 && !answered; ++round) {
            crowd.push_back(std::make_unique<sign::FileDescriptor>(ConnectTo(port)));
            for (int sample = 0; sample < 20 && !answered; ++sample) {
                most = std::max(most, OpenDescriptorsOf(sign.pid()));
                ::poll(nullptr, 0, 5);
            }
        }
    });
    EXPECT_EQ(client.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{"payload":"null"}})");
    answered = true;
    more.join();
    const std::vector<std::string> notices = Notices(service);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(R"("steps":24,"failed":0)"), std::string::npos) << notices[0];
    RecordProperty("descriptors_before_the_run", static_cast<int>(before));
    RecordProperty("most_descriptors_during_the_run", static_cast<int>(most));
    ASSERT_EQ(::kill(sign.pid(), SIGTERM), 0);
    EXPECT_EQ(sign.Wait(), 0);
    const std::vector<std::string> lines = Texts(sign.lines());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("descriptor limit 64: at most ")) << lines[0];
}

}  // namespace
