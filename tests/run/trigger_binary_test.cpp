// The real sign binary in HTTP trigger mode against the stand-in service:
// whole daily runs with their twelve seconds of pauses, so only a few, side
// by side where they can be. The server's cases without a run are in
// tests/trigger, the queue of runs in trigger_run_test.cpp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/decode.h"
#include "tests/support/free_port.h"
#include "tests/support/http_client.h"
#include "tests/support/outcome_document.h"
#include "tests/support/temp_directory.h"
#include "tools/standin/push_services.h"
#include "tools/standin/standin.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FreePort;
using testsupport::HttpConnection;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// The binary of this build, or the variant named by SIGN_BINARY_UNDER_TEST.
std::string BinaryUnderTest() {
    const char* other = std::getenv("SIGN_BINARY_UNDER_TEST");
    return (other && *other) ? other : SIGN_BINARY;
}

// A program started with exactly the given environment, its standard error
// collected line by line; terminated by its process id if still running when
// it goes.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& directory) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        std::vector<char*> args, envp;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        for (const std::string& setting : environment) envp.push_back(const_cast<char*>(setting.c_str()));
        envp.push_back(nullptr);
        const std::string where = directory.string();
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(where.c_str()) != 0) ::_exit(126);
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(ends[1], STDERR_FILENO);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(devnull);
        ::close(ends[1]);
        reader_ = std::thread([this, fd = ends[0]] {
            std::string pending;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                const std::lock_guard<std::mutex> hold(mutex_);
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    lines_.push_back(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            ::close(fd);
        });
    }
    ~Process() {
        if (pid_ > 0 && status_ == kRunning) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (reader_.joinable()) reader_.join();
    }

    bool Signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }
    // The exit status, or -1 when it ended otherwise; its lines are all in.
    int Wait() {
        if (status_ != kRunning) return status_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Every line it wrote is read once the pipe has closed.
        if (reader_.joinable()) reader_.join();
        return status_;
    }
    std::vector<std::string> lines() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

private:
    static constexpr int kRunning = -2;
    pid_t pid_ = -1;
    int status_ = kRunning;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::vector<std::string> SignEnvironment(const standin::Standin& service, int port) {
    return {
        "SIGN_INFO_ENDPOINT=" + service.Origin(standin::Endpoint::Information),
        "SIGN_INTERACTION_ENDPOINT=" + service.Origin(standin::Endpoint::Interaction),
        "SSL_CERT_FILE=" + service.CaFile(),
        "SIGN_HTTP_LISTEN=127.0.0.1:" + std::to_string(port),
        "userid=http-user-4321",
        "token=http-token",
        "msdktoken=http-msdk",
        "gameroleid=http-role",
        // A platform's port setting picks nothing.
        "PORT=1",
        "TZ=UTC0",
    };
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    return joined;
}

// The access line of a request, after the time stamp; "" when there is none.
std::string AccessLine(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& line : lines)
        if (line.size() > 20 && line.compare(20, start.size(), start) == 0) return line.substr(20);
    return "";
}

struct RunCase {
    const char* name;
    const char* path;
    bool failing;  // the service refuses, SIGN_FAILURE_EXIT=1
    int status;
    std::int64_t failed;
};

// Each case is a process of its own with a stand-in of its own, all at once:
// one run's time for all of them. Each ends with SIGTERM while idle: exit 0.
TEST(TriggerBinary, EachPostIsOneDailyRunAnsweredWithItsOutcome) {
    const RunCase cases[] = {
        {"POST /", "/", false, 200, 0},
        {"POST /invoke", "/invoke", false, 200, 0},
        {"failing service, SIGN_FAILURE_EXIT=1", "/", true, 500, 13},
    };
    struct Running {
        standin::Standin service;
        standin::PushServices push;
        testsupport::TempDirectory work{"sign-trigger"};
        int port = FreePort();
        std::unique_ptr<Process> sign;
        std::future<HttpReply> reply;
    };
    std::array<Running, std::size(cases)> running;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Running& r = running[i];
        ASSERT_FALSE(r.service.Start());
        std::vector<std::string> environment = SignEnvironment(r.service, r.port);
        if (cases[i].failing) {
            standin::Fault refusal;
            refusal.body = R"({"returnCode":1001,"returnMsg":"token http-token expired"})";
            r.service.SetFault(standin::kDetailPath, refusal);
            environment.push_back("SIGN_FAILURE_EXIT=1");
            // The notice to push services, two of them refusing (Bark's
            // refusal repeats its key), one target that cannot be read.
            ASSERT_FALSE(r.push.Start(r.service.CaFile()));
            const standin::PushAccounts& a = r.push.Accounts();
            r.push.SetAnswer("telegram", standin::PushAnswer::Refuse);
            r.push.SetAnswer("bark", standin::PushAnswer::Refuse);
            std::erase_if(environment, [](const std::string& e) { return e.starts_with("SSL_CERT_FILE="); });
            environment.push_back("SSL_CERT_FILE=" + r.push.CaFile());
            environment.push_back("HTTPS_PROXY=" + r.push.ProxyUrl());
            environment.push_back("NO_PROXY=127.0.0.1");
            environment.push_back("SIGN_NOTIFY_URL=tgram://" + a.telegramToken + "/-1001, wecombot://" + a.weComKey +
                                  "\ttgram://only-a-token dingtalk://" + a.dingTalkSecret + "@" + a.dingTalkToken +
                                  ",barks://" + r.push.Host() + "/" + a.barkKey);
        }
        r.sign = std::make_unique<Process>(std::vector<std::string>{BinaryUnderTest()}, environment, r.work.path());
        r.reply = std::async(std::launch::async, [port = r.port, path = cases[i].path] {
            HttpConnection connection(port);
            HttpReply healthy = connection.Exchange(HttpRequest("GET", "/healthz"), 5000);
            if (healthy.status != 200) return healthy;
            return connection.Exchange(HttpRequest("POST", path), 60000);
        });
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const RunCase& c = cases[i];
        Running& r = running[i];
        SCOPED_TRACE(c.name);
        const HttpReply reply = r.reply.get();
        EXPECT_EQ(reply.status, c.status) << "sign said:\n" << Joined(r.sign->lines());
        EXPECT_EQ(reply.Header("content-type"), "application/json");
        testsupport::OutcomeDocument answer;
        ASSERT_FALSE(json::Decode(reply.body, answer)) << reply.body;
        EXPECT_EQ(answer.account, "**********4321");
        EXPECT_EQ(answer.steps, 24);
        EXPECT_EQ(answer.failed, c.failed);
        EXPECT_EQ(answer.failures.size(), static_cast<std::size_t>(c.failed));
        if (c.failed) {
            EXPECT_EQ(answer.failures[0].error, "token *** expired") << reply.body;
        }
        EXPECT_EQ(r.service.Requests().size(), 24u);

        ASSERT_TRUE(r.sign->Signal(SIGTERM));
        EXPECT_EQ(r.sign->Wait(), 0);
        const std::vector<std::string> lines = r.sign->lines();
        EXPECT_NE(AccessLine(lines, "GET /healthz 200 0."), "");
        const std::string access = AccessLine(lines, "POST " + std::string(c.path) + " " + std::to_string(c.status));
        EXPECT_NE(access, "") << "no access line";
        // the run's own lines are there too, before it
        EXPECT_NE(AccessLine(lines, "模拟分享。错误捕捉: <nil>"), "");
        EXPECT_EQ(r.service.Requests().size(), 24u);
        if (!c.failing) continue;

        // Each target got its notice; what is said about them, and the
        // answer, hold no secret of any.
        EXPECT_EQ(r.push.Requests().size(), 4u);
        const standin::PushAccounts& a = r.push.Accounts();
        const std::string said = Joined(lines) + reply.body;
        for (const std::string& secret : {a.telegramToken, a.weComKey, a.dingTalkSecret, a.dingTalkToken, a.barkKey,
                                          std::string("only-a-token")})
            EXPECT_EQ(said.find(secret), std::string::npos) << secret << " in:\n" << said;
        EXPECT_NE(said.find("SIGN_NOTIFY_URL: notice 3 (tgram) cannot be read as tgram://BOT_TOKEN/CHAT_ID"),
                  std::string::npos) << said;
        EXPECT_NE(said.find("notice 1 (tgram, api.telegram.org) not taken: Bad Request: chat not found"),
                  std::string::npos) << said;
        EXPECT_NE(said.find("notice 5 (barks, " + r.push.Host() + ") not taken: HTTP 500"), std::string::npos) << said;
    }
}

// SIGTERM while a run goes on: the run finishes and is answered, no new
// connection is taken, and the exit status is 0.
TEST(TriggerBinary, SigtermDuringARunLetsItFinish) {
    standin::Standin service;
    ASSERT_FALSE(service.Start());
    testsupport::TempDirectory work("sign-trigger");
    const int port = FreePort();
    Process sign({BinaryUnderTest()}, SignEnvironment(service, port), work.path());
    HttpConnection connection(port);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.Send(HttpRequest("POST", "/")));
    for (int wait = 0; wait < 1000 && service.Requests().empty(); ++wait) ::poll(nullptr, 0, 10);
    ASSERT_FALSE(service.Requests().empty()) << "the run did not start";
    ASSERT_TRUE(sign.Signal(SIGTERM));

    bool refused = false;
    for (int wait = 0; wait < 200 && !refused; ++wait) {
        refused = !HttpConnection(port, 1).connected();
        if (!refused) ::poll(nullptr, 0, 10);
    }
    EXPECT_TRUE(refused) << "still accepting after SIGTERM";
    const HttpReply reply = connection.Read(60000);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("steps":24,"failed":0,)"), std::string::npos) << reply.body;
    EXPECT_EQ(sign.Wait(), 0);
    EXPECT_EQ(service.Requests().size(), 24u);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Standard output of a command run through the shell.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// As platforms put a proxy in front: Debian's nginx on loopback, keeping
// its upstream connections open, with the token passed through; curl drives.
TEST(TriggerBinary, BehindNginxWithCurl) {
    constexpr const char* kNginx = "/usr/sbin/nginx";
    if (::access(kNginx, X_OK) != 0) GTEST_FAIL() << kNginx << " is missing (scripts/setup installs nginx)";
    standin::Standin service;
    ASSERT_FALSE(service.Start());
    testsupport::TempDirectory work("sign-trigger");
    const int port = FreePort();
    const int front = FreePort();
    std::vector<std::string> environment = SignEnvironment(service, port);
    environment.push_back("SIGN_HTTP_TOKEN=proxy-Token-77");
    Process sign({BinaryUnderTest()}, environment, work.path());

    const fs::path prefix = work.path() / "nginx";
    fs::create_directories(prefix / "logs");
    const std::string p = prefix.string();
    std::ofstream(prefix / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                         << "pid " << p << "/nginx.pid;\nerror_log " << p << "/logs/error.log;\n"
                                         << "events { worker_connections 64; }\n"
                                         << "http {\n  access_log off;\n"
                                         << "  client_body_temp_path " << p << "/body;\n"
                                         << "  proxy_temp_path " << p << "/proxy;\n"
                                         << "  fastcgi_temp_path " << p << "/fastcgi;\n"
                                         << "  uwsgi_temp_path " << p << "/uwsgi;\n"
                                         << "  scgi_temp_path " << p << "/scgi;\n"
                                         << "  upstream sign { server 127.0.0.1:" << port << "; keepalive 4; }\n"
                                         << "  server {\n    listen 127.0.0.1:" << front << ";\n"
                                         << "    location / {\n      proxy_pass http://sign;\n"
                                         << "      proxy_http_version 1.1;\n"
                                         << "      proxy_set_header Connection \"\";\n"
                                         << "      proxy_read_timeout 120s;\n    }\n  }\n}\n";
    Process nginx({kNginx, "-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/logs/error.log"},
                  {"PATH=/usr/sbin:/usr/bin:/bin"}, work.path());
    ASSERT_TRUE(HttpConnection(front).connected()) << ReadFile(prefix / "logs/error.log");
    ASSERT_TRUE(HttpConnection(port).connected());

    const std::string base = "curl -sS --max-time 90 -o " + (work.path() / "body").string() +
                             " -w '%{http_code} %{content_type}' ";
    const std::string url = " http://127.0.0.1:" + std::to_string(front);
    EXPECT_EQ(Output(base + "-X POST" + url + "/invoke"), "401 application/json");
    EXPECT_EQ(Output(base + "-X POST -H 'Authorization: Bearer proxy-Token-77'" + url + "/invoke"),
              "200 application/json")
        << ReadFile(prefix / "logs/error.log");
    testsupport::OutcomeDocument answer;
    const std::string body = ReadFile(work.path() / "body");
    ASSERT_FALSE(json::Decode(body, answer)) << body;
    EXPECT_EQ(answer.steps, 24);
    EXPECT_EQ(answer.failed, 0);
    EXPECT_EQ(answer.account, "**********4321");
    // The kept upstream connection serves the next request.
    EXPECT_EQ(Output(base + url + "/healthz"), "200 application/json");
    EXPECT_EQ(service.Requests().size(), 24u);
}

// Settings that cannot work end the mode at once with one line and status 1.
TEST(TriggerBinary, AnUnusableAddressEndsTheMode) {
    testsupport::TempDirectory work("sign-trigger");
    const std::string taken = "127.0.0.1:" + std::to_string(FreePort());
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(taken.substr(10))));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    const struct {
        std::string listen;
        const char* line;
    } cases[] = {
        {"8080", "SIGN_HTTP_LISTEN=\"8080\" is not HOST:PORT or :PORT"},
        {":0", "SIGN_HTTP_LISTEN=\":0\" is not HOST:PORT or :PORT"},
        {taken, "listen tcp 127.0.0.1:"},
        {"host.invalid:8080", "listen tcp host.invalid:8080: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        Process sign({BinaryUnderTest()}, {"SIGN_HTTP_LISTEN=" + c.listen, "TZ=UTC0"}, work.path());
        EXPECT_EQ(sign.Wait(), 1);
        const std::vector<std::string> lines = sign.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
    ::close(holder);
    EXPECT_TRUE(fs::is_empty(work.path()));
}

}  // namespace
