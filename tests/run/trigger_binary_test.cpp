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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/decode.h"
#include "tests/support/binary_under_test.h"
#include "tests/support/free_port.h"
#include "tests/support/hostile_callers.h"
#include "tests/support/http_client.h"
#include "tests/support/outcome_document.h"
#include "tests/support/process.h"
#include "tests/support/request_order.h"
#include "tests/support/temp_directory.h"
#include "tools/standin/push_services.h"
#include "tools/standin/standin.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FreePort;
using testsupport::HttpConnection;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::BinaryUnderTest;
using testsupport::Process;

// This is the whole environment, as nothing is inherited from the test's own. The user id has 14
// characters and its last four stay readable in the outcome: http-user-4321 becomes ten asterisks
// and 4321.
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
    // The first 20 characters are skipped unchecked, and the size test keeps compare from throwing
    // on shorter lines. The start is a prefix, so "GET /healthz 200 0." matches whatever digits
    // follow.
    for (const std::string& line : lines)
        if (line.size() > 20 && line.compare(20, start.size(), start) == 0) return line.substr(20);
    return "";
}

// Asks until the condition holds, every 10 ms for as many tries; whether it
// came to hold.
bool Eventually(const std::function<bool()>& holds, int tries = 1000) {
    for (int tried = 0; tried < tries; ++tried) {
        if (holds()) return true;
        ::poll(nullptr, 0, 10);
    }
    return holds();
}

struct RunCase {
    const char* name;
    const char* path;
    bool failing;  // the service refuses, SIGN_FAILURE_EXIT=1
    // The HTTP status of the reply, also expected in the access line.
    int status;
    // How many of the 24 steps the outcome must report as failed. Even with 13 failed, all 24
    // requests are still expected at the service.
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
            // Ignored here: an hour's wait would run into the caller's timeout.
            environment.push_back("SIGN_START_DELAY=3600");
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
        EXPECT_EQ(AccessLine(lines, R"(SIGN_START_DELAY="3600" is ignored in HTTP trigger mode)") != "", c.failing);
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
    ASSERT_TRUE(Eventually([&] { return !service.Requests().empty(); })) << "the run did not start";
    ASSERT_TRUE(sign.Signal(SIGTERM));

    EXPECT_TRUE(Eventually([&] { return !HttpConnection(port, 1).connected(); }, 200))
        << "still accepting after SIGTERM";
    const HttpReply reply = connection.Read(60000);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("steps":24,"failed":0,)"), std::string::npos) << reply.body;
    EXPECT_EQ(sign.Wait(), 0);
    EXPECT_EQ(service.Requests().size(), 24u);
}

// Each triggered run pings the check: the start before the feed, the end
// after the last call. A check that does not take the end (a 500) is one
// line; the answer is the run's own.
TEST(TriggerBinary, EachRunPingsTheCheck) {
    standin::Standin service;
    ASSERT_FALSE(service.Start());
    standin::Fault broken;
    broken.status = 500;
    service.SetFault(standin::kCheckPath, broken);
    testsupport::TempDirectory work("sign-trigger");
    const int port = FreePort();
    std::vector<std::string> environment = SignEnvironment(service, port);
    environment.push_back("SIGN_PING_URL=" + service.Origin(standin::Endpoint::Information) +
                          std::string(standin::kCheckPath));
    Process sign({BinaryUnderTest()}, environment, work.path());
    HttpConnection connection(port);
    ASSERT_TRUE(connection.connected());
    const HttpReply reply = connection.Exchange(HttpRequest("POST", "/"), 60000);
    EXPECT_EQ(reply.status, 200) << "sign said:\n" << Joined(sign.lines());
    EXPECT_NE(reply.body.find(R"("steps":24,"failed":0,"failures":[]})"), std::string::npos) << reply.body;

    EXPECT_EQ(testsupport::RequestOrder(service.Requests()),
              "GET " + std::string(standin::kCheckStartPath) + ", 24 calls, POST " + std::string(standin::kCheckPath));

    ASSERT_TRUE(sign.Signal(SIGTERM));
    EXPECT_EQ(sign.Wait(), 0);
    EXPECT_NE(AccessLine(sign.lines(), "ping (127.0.0.1) not taken: HTTP 500"), "") << Joined(sign.lines());
}

// A file that cannot be opened gives an empty string, which suits its use in failure messages.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Standard output of a command run through the shell.
std::string Output(const std::string& command) {
    // The command's exit status is dropped and its standard error is not captured, so a failure
    // shows up as output that differs from the expected text.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

constexpr const char* kNginx = "/usr/sbin/nginx";

// Debian's nginx on loopback in front of sign, as platforms put a proxy
// there: keeping its upstream connections open, passing the token through.
// Its files live in `folder`.
std::unique_ptr<Process> StartNginx(const fs::path& folder, int front, int port) {
    fs::create_directories(folder / "logs");
    const std::string p = folder.string();
    std::ofstream(folder / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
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
    return std::make_unique<Process>(
        std::vector<std::string>{kNginx, "-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/logs/error.log"},
        std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/bin"}, folder.parent_path());
}

// sign with a token, against a stand-in of its own, and nginx in front of
// it on port `front`; nginx's files in work/nginx.
struct BehindNginx {
    static constexpr const char* kToken = "proxy-Token-77";

    standin::Standin service;
    testsupport::TempDirectory work{"sign-trigger"};
    int port = FreePort();
    int front = FreePort();
    fs::path prefix = work.path() / "nginx";
    std::unique_ptr<Process> sign;
    std::unique_ptr<Process> nginx;

    std::string NginxErrors() const { return ReadFile(prefix / "logs/error.log"); }
};

// Starts the stand-in, sign and nginx, and sees both take connections.
::testing::AssertionResult Start(BehindNginx& setup) {
    if (::access(kNginx, X_OK) != 0)
        return ::testing::AssertionFailure() << kNginx << " is missing (scripts/setup installs nginx)";
    if (sign::Error error = setup.service.Start()) return ::testing::AssertionFailure() << error.text();
    std::vector<std::string> environment = SignEnvironment(setup.service, setup.port);
    environment.push_back("SIGN_HTTP_TOKEN=" + std::string(BehindNginx::kToken));
    setup.sign = std::make_unique<Process>(std::vector<std::string>{BinaryUnderTest()}, environment, setup.work.path());
    setup.nginx = StartNginx(setup.prefix, setup.front, setup.port);
    if (!HttpConnection(setup.front).connected())
        return ::testing::AssertionFailure() << "nginx takes no connection: " << setup.NginxErrors();
    if (!HttpConnection(setup.port).connected()) return ::testing::AssertionFailure() << "sign takes no connection";
    return ::testing::AssertionSuccess();
}

// As platforms put a proxy in front: Debian's nginx on loopback, keeping
// its upstream connections open, with the token passed through; curl drives.
TEST(TriggerBinary, BehindNginxWithCurl) {
    BehindNginx setup;
    ASSERT_TRUE(Start(setup));

    const std::string base = "curl -sS --max-time 90 -o " + (setup.work.path() / "body").string() +
                             " -w '%{http_code} %{content_type}' ";
    const std::string url = " http://127.0.0.1:" + std::to_string(setup.front);
    EXPECT_EQ(Output(base + "-X POST" + url + "/invoke"), "401 application/json");
    EXPECT_EQ(Output(base + "-X POST -H 'Authorization: Bearer " + BehindNginx::kToken + "'" + url + "/invoke"),
              "200 application/json")
        << setup.NginxErrors();
    testsupport::OutcomeDocument answer;
    const std::string body = ReadFile(setup.work.path() / "body");
    ASSERT_FALSE(json::Decode(body, answer)) << body;
    EXPECT_EQ(answer.steps, 24);
    EXPECT_EQ(answer.failed, 0);
    EXPECT_EQ(answer.account, "**********4321");
    // The kept upstream connection serves the next request.
    EXPECT_EQ(Output(base + url + "/healthz"), "200 application/json");
    EXPECT_EQ(setup.service.Requests().size(), 24u);
}

// Settings that cannot work end the mode at once with one line and status 1.
TEST(TriggerBinary, AnUnusableAddressEndsTheMode) {
    testsupport::TempDirectory work("sign-trigger");
    const std::string taken = "127.0.0.1:" + std::to_string(FreePort());
    // Listening before the binary starts, and held until all cases are done, so the third case
    // finds its port in use.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(taken.substr(10))));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // The expected text is a fragment of the line, because the port of the third case is chosen at
    // run time. Names under .invalid are reserved and do not resolve.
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
        // No signal is sent: the process has to end by itself.
        EXPECT_EQ(sign.Wait(), 1);
        const std::vector<std::string> lines = sign.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
    ::close(holder);
    // The cases share this directory, so one check shows that none of them left a file behind.
    EXPECT_TRUE(fs::is_empty(work.path()));
}


// The access lines among a process's lines (after their time stamps).
std::vector<std::string> AccessLines(const std::vector<std::string>& lines) {
    std::vector<std::string> access;
    for (const std::string& line : lines) {
        if (line.size() <= 20 || !line.ends_with("s")) continue;
        const std::string rest = line.substr(20);
        const std::size_t status = rest.find(' ', rest.find(' ') + 1);
        if (status != std::string::npos && rest.size() > status + 4 && rest[status + 4] == ' ' &&
            std::isdigit(static_cast<unsigned char>(rest[status + 1])))
            access.push_back(rest);
    }
    return access;
}

// The processor time a process has used so far, user and system, in seconds.
double ProcessorSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Room for a few thousand descriptors in this process and the sign it
// starts, which inherits the limit.
void RaiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A token68 with the characters a decoder would change ("+" a space to a
// form decoder, "/" and "=" to a URL one).
constexpr const char* kHostileToken = "hostile+41/Token==";

// sign in HTTP trigger mode with a token and no service behind it: for the
// cases that start no run.
struct Hostile {
    testsupport::TempDirectory work{"sign-trigger"};
    int port = FreePort();
    Process sign{{BinaryUnderTest()},
                 {"SIGN_HTTP_LISTEN=127.0.0.1:" + std::to_string(port), "SIGN_HTTP_TOKEN=" + std::string(kHostileToken),
                  "TZ=UTC0"},
                 work.path()};
};

std::string Authorized() { return "Authorization: Bearer " + std::string(kHostileToken) + "\r\n"; }

struct FramingCase {
    const char* name;
    std::string bytes;          // written at once on a fresh connection
    std::vector<int> statuses;  // the replies, in order
    bool closed;                // the server closes the connection after them
    std::size_t lastBody = 0;   // the last reply's body length, when not 0
};

// Each case on a connection of its own: what it is answered, whether the
// connection is closed after, and that nothing it holds is read as a request
// of its own (an access line per reply, none for /invoke).
TEST(TriggerHostile, RequestsWhoseEndIsUncertainAreRefusedAndClosed) {
    const std::string smuggled = "POST /invoke HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string last = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Answered 405 by its head alone when its framing is sound.
    const auto with = [&](const std::string& fields, const std::string& body) {
        return "POST /healthz HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
    };
    std::string flood;
    while (flood.size() < (std::size_t{2} << 20)) flood += healthz;
    std::string many_fields;
    for (int i = 0; i < 5000; ++i) many_fields += "a: b\r\n";
    const FramingCase cases[] = {
        {"a GET whose body is a request",
         "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
             smuggled + last,
         {200, 200}, true},
        {"Content-Length not a number", with("Content-Length: abc\r\n", smuggled), {400}, true},
        {"Content-Length with a sign", with("Content-Length: +38\r\n", smuggled), {400}, true},
        {"Content-Length as a list of equal values", with("Content-Length: 38, 38\r\n", smuggled), {400}, true},
        {"Content-Length twice, same value",
         with("Content-Length: " + std::to_string(smuggled.size()) + "\r\nContent-Length: " +
                  std::to_string(smuggled.size()) + "\r\n",
              smuggled),
         {400}, true},
        {"two Content-Lengths", with("Content-Length: 0\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
                                     smuggled),
         {400}, true},
        {"a chunk without its CRLF", with("Transfer-Encoding: chunked\r\n", "2\r\nabXX0\r\n\r\n" + smuggled), {400},
         true},
        {"a coding other than chunked", with("Transfer-Encoding: gzip\r\n", smuggled), {400}, true},
        {"chunked and a Content-Length", with("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n"),
         {400}, true},
        {"a head over 16 KiB, one field", "GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a'),
         {431}, true},
        {"a head over 16 KiB, many fields", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", {431},
         true},
        {"a body over 1 MiB, then requests", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                 std::to_string(flood.size()) + "\r\n\r\n" + flood,
         {413}, true},
        {"pipelined", healthz + with("Content-Length: 0\r\n", "") + last, {200, 405, 200}, true},
        {"Range ignored", "GET /healthz HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\nConnection: close\r\n\r\n", {200},
         true, std::string_view(R"({"status":"ok"})").size()},
        {"the token as it came, + / = and all",
         "POST /nope HTTP/1.1\r\nHost: x\r\n" + Authorized() + "Content-Length: 0\r\nConnection: close\r\n\r\n",
         {404}, true},
        {"no 100 Continue before the token check",
         "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", {401}, true},
        // RFC 9112: empty lines before a request line are no request.
        {"a stray CRLF after a body", with("Content-Length: 2\r\n", "{}\r\n") + healthz + "\r\n\r\n" + last,
         {405, 200, 200}, true},
        {"empty lines before the first request", "\r\n\r\n" + last, {200}, true},
        {"a lone LF before a request", "\n" + last, {400}, true},
        // The target's absolute form, and HTTP/1.1's one Host.
        {"an absolute form", std::string("GET http://127.0.0.1:8080/healthz?x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n") +
                                 "POST HTTP://sign/ HTTP/1.1\r\nHost: sign\r\nContent-Length: 0\r\n\r\n" +
                                 "POST http://sign/nope HTTP/1.1\r\nHost: sign\r\n" + Authorized() +
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n",
         {200, 401, 404}, true},
        {"an absolute form with user information", "GET http://user:secret@sign/healthz HTTP/1.1\r\nHost: sign\r\n\r\n",
         {400}, true},
        {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n" + last, {400}, true},
        {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + last, {400}, true},
        {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", {200}, true},
        {"a target over 16 KiB", "GET /healthz?" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         {414}, true},
        {"a 5,000-byte target and 12 KB of fields",
         "GET /healthz?" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: x\r\nX-One: " + std::string(6000, 'a') +
             "\r\nX-Two: " + std::string(6000, 'a') + "\r\n\r\n",
         {431}, true},
    };
    Hostile hostile;
    std::size_t replies = 0;
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(hostile.port);
        ASSERT_TRUE(connection.connected());
        // A server that closes early may refuse the rest of the bytes.
        connection.Send(c.bytes);
        std::vector<int> statuses;
        HttpReply reply;
        for (std::size_t i = 0; i < c.statuses.size() + 1; ++i) {
            reply = connection.Read(i < c.statuses.size() ? 10000 : 500);
            if (reply.status == 0) break;
            statuses.push_back(reply.status);
            if (statuses.size() == c.statuses.size() && c.lastBody != 0) {
                EXPECT_EQ(reply.body.size(), c.lastBody);
            }
        }
        EXPECT_EQ(statuses, c.statuses);
        if (c.closed) {
            EXPECT_TRUE(connection.ClosedByPeer(5000)) << "left open";
        }
        replies += c.statuses.size();
    }
    ASSERT_TRUE(hostile.sign.Signal(SIGTERM));
    EXPECT_EQ(hostile.sign.Wait(), 0);
    const std::vector<std::string> access = AccessLines(hostile.sign.lines());
    EXPECT_EQ(access.size(), replies) << Joined(access);
    for (const std::string& line : access) EXPECT_EQ(line.find("/invoke 401"), std::string::npos) << line;
}

// 200 connections sending a head a byte a second, 600 more that send
// nothing: /healthz is answered at once all the while, the idle ones make
// room in the order they came, and each slow head is closed once its one
// deadline (10 s from acceptance) has passed, bytes or not.
TEST(TriggerHostile, SlowHeadsAndIdleCrowdsLeaveRoomForProbes) {
    RaiseDescriptorLimit();
    Hostile hostile;
    ASSERT_TRUE(HttpConnection(hostile.port).connected());
    constexpr int kSlow = 200, kIdle = 600;
    std::vector<HttpConnection> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.emplace_back(hostile.port);
        ASSERT_TRUE(slow.back().connected());
        ASSERT_TRUE(slow.back().Send("GET /healthz HTTP/1.1\r\nHost: x\r\nX: "));
    }
    const auto began = std::chrono::steady_clock::now();
    std::atomic<bool> trickling{true};
    // Written by the trickling thread alone; read here after it is joined,
    // and counted in the meantime.
    std::vector<bool> closed(kSlow, false);
    std::vector<double> closedAfter(kSlow, 0);
    std::atomic<int> closedCount{0};
    std::thread trickle([&] {
        while (trickling) {
            for (int i = 0; i < kSlow; ++i) {
                if (closed[i]) continue;
                if (slow[i].Ready(0) || !slow[i].Send("a")) {
                    closed[i] = slow[i].ClosedByPeer(100);
                    closedAfter[i] =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                    if (closed[i]) ++closedCount;
                }
            }
            for (int waited = 0; waited < 100 && trickling; ++waited) ::poll(nullptr, 0, 10);
        }
    });
    std::vector<HttpConnection> idle;
    for (int i = 0; i < kIdle; ++i) idle.emplace_back(hostile.port);
    const auto asked = std::chrono::steady_clock::now();
    const HttpReply probe = HttpConnection(hostile.port).Exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 5000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(probe.status, 200);
    EXPECT_LT(took, 2.0) << "/healthz waited";
    // At most 256 open: the first idle ones were closed to make room, the
    // last one is still open.
    EXPECT_TRUE(idle.front().ClosedByPeer(2000));
    EXPECT_FALSE(idle.back().Ready(0));
    Eventually([&] { return closedCount == kSlow; }, 2000);
    trickling = false;
    trickle.join();
    for (int i = 0; i < kSlow; ++i) {
        EXPECT_TRUE(closed[i]) << "slow head " << i << " still open";
        if (closed[i]) {
            EXPECT_LT(closedAfter[i], 15.0) << "slow head " << i;
        }
    }
}

// SIGTERM with a connection that sent nothing, a kept-open one and a head
// still trickling in: all closed at once, exit 0 without waiting for any.
TEST(TriggerHostile, SigtermClosesIdleConnectionsAndUnfinishedHeadsAtOnce) {
    Hostile hostile;
    HttpConnection nothing(hostile.port), kept(hostile.port), trickling(hostile.port);
    ASSERT_EQ(kept.Exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 5000).status, 200);
    ASSERT_TRUE(trickling.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int i = 0; !stop && i < 600; ++i) {
            trickling.Send("X");
            for (int waited = 0; waited < 10 && !stop; ++waited) ::poll(nullptr, 0, 10);
        }
    });
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(hostile.sign.Signal(SIGTERM));
    const int status = hostile.sign.Wait();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    stop = true;
    trickle.join();
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 4.0) << "the stop waited for a connection";
    EXPECT_TRUE(nothing.ClosedByPeer(1000));
    EXPECT_TRUE(kept.ClosedByPeer(1000));
}

// 128 kept-open connections cost the idle process no processor time (no
// polling per connection).
TEST(TriggerHostile, KeptOpenConnectionsCostNoProcessorTime) {
    Hostile hostile;
    std::vector<HttpConnection> kept;
    for (int i = 0; i < 128; ++i) {
        kept.emplace_back(hostile.port);
        ASSERT_EQ(kept.back().Exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 5000).status, 200);
    }
    const double before = ProcessorSeconds(hostile.sign.pid());
    ::poll(nullptr, 0, 3000);  // the span measured, not a synchronisation
    const double used = ProcessorSeconds(hostile.sign.pid()) - before;
    EXPECT_LT(used, 0.3) << "seconds of processor time in 3 s of idling";
}

// A run goes on; three more requests join it, and their clients hang up
// (a reset: a client that only closes looks like one that closed its
// sending side, which may still read, and is answered). None of the three
// gets a run or an answer (each is an access line with 499); the run that
// goes on is answered.
TEST(TriggerHostile, AWaitingRequestWhoseClientLeftGetsNoRun) {
    standin::Standin service;
    ASSERT_FALSE(service.Start());
    testsupport::TempDirectory work("sign-trigger");
    const int port = FreePort();
    Process sign({BinaryUnderTest()}, SignEnvironment(service, port), work.path());
    HttpConnection running(port);
    ASSERT_TRUE(running.Send(HttpRequest("POST", "/")));
    ASSERT_TRUE(Eventually([&] { return !service.Requests().empty(); })) << "the run did not start";
    for (int i = 0; i < 3; ++i) {
        HttpConnection leaving(port);
        ASSERT_TRUE(leaving.Send(HttpRequest("POST", "/invoke")));
        leaving.Reset();
    }
    EXPECT_EQ(running.Read(60000).status, 200);
    std::vector<std::string> gone;
    Eventually([&] {
        gone.clear();
        for (const std::string& line : AccessLines(sign.lines()))
            if (line.starts_with("POST /invoke 499 ")) gone.push_back(line);
        return gone.size() >= 3;
    });
    EXPECT_EQ(gone.size(), 3u) << Joined(sign.lines());
    ASSERT_TRUE(sign.Signal(SIGTERM));
    EXPECT_EQ(sign.Wait(), 0);
    EXPECT_EQ(service.Requests().size(), 24u) << "a request whose client had gone got a run";
}

struct RetryCase {
    const char* name;
    bool afterTheRun;  // the retry comes once the run has ended, else at once
};

// curl gives up during its run (-m 3) and is run again at once, or once the
// run has ended: one run either way, and the retry gets its outcome, joined
// or kept (Sign-Replay). Each case a process of its own, side by side.
TEST(TriggerBinary, ARetryAfterACallersTimeoutGetsTheRunItStarted) {
    const RetryCase cases[] = {
        {"the retry comes during the run", false},
        {"the retry comes after the run", true},
    };
    struct Retrying {
        standin::Standin service;
        testsupport::TempDirectory work{"sign-trigger"};
        int port = FreePort();
        std::unique_ptr<Process> sign;
        std::future<std::string> said;  // the retry's status and Sign-Replay
    };
    std::array<Retrying, std::size(cases)> retrying;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Retrying& r = retrying[i];
        ASSERT_FALSE(r.service.Start());
        r.sign = std::make_unique<Process>(std::vector<std::string>{BinaryUnderTest()}, SignEnvironment(r.service, r.port),
                                           r.work.path());
        ASSERT_TRUE(HttpConnection(r.port).connected());
        r.said = std::async(std::launch::async, [&r, after = cases[i].afterTheRun] {
            const std::string curl = "curl -sS -X POST -o " + (r.work.path() / "body").string() + " -D " +
                                     (r.work.path() / "head").string() + " -w '%{http_code}' ";
            const std::string url = " http://127.0.0.1:" + std::to_string(r.port) + "/ 2>/dev/null";
            std::string said = Output(curl + "-m 3" + url);
            if (after)
                Eventually([&] { return AccessLine(r.sign->lines(), "POST / 200 ") != ""; }, 3000);
            said += " " + Output(curl + "-m 60" + url);
            std::string head = ReadFile(r.work.path() / "head");
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return said + (head.find("\r\nsign-replay: true\r\n") != std::string::npos ? " replayed" : "");
        });
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Retrying& r = retrying[i];
        EXPECT_EQ(r.said.get(), cases[i].afterTheRun ? "000 200 replayed" : "000 200") << Joined(r.sign->lines());
        testsupport::OutcomeDocument answer;
        const std::string body = ReadFile(r.work.path() / "body");
        ASSERT_FALSE(json::Decode(body, answer)) << body;
        EXPECT_EQ(answer.steps, 24);
        EXPECT_EQ(answer.failed, 0);
        ASSERT_TRUE(r.sign->Signal(SIGTERM));
        EXPECT_EQ(r.sign->Wait(), 0);
        EXPECT_EQ(r.service.Requests().size(), 24u) << "a second run";
        EXPECT_EQ(AccessLines(r.sign->lines()).size(), 2u) << Joined(r.sign->lines());
    }
}

// Through nginx, while the scheduler's authorised run goes on: a caller
// without the token sends a GET whose body is the start of a POST /invoke
// head with a wrong token and an open field (read as a request of its own,
// it would swallow the next request nginx sends on that upstream connection),
// and a sender that gives up after 2 s, as one that retries on a timeout
// does (nginx then closes its upstream connection). The scheduler gets its
// outcome, the probe its answer, and the sender that gave up no run: its
// request joined the scheduler's, and nginx's closed upstream connection,
// which looks like one that closed only its sending side, is handed the
// outcome as well.
TEST(TriggerHostile, BehindNginxNeitherASmuggledHeadNorAGivenUpRequestGetsARun) {
    BehindNginx setup;
    ASSERT_TRUE(Start(setup));

    const std::string curl = "curl -sS -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " +
                             std::string(BehindNginx::kToken) + "' ";
    const std::string url = " http://127.0.0.1:" + std::to_string(setup.front) + "/invoke";
    std::future<std::string> scheduled = std::async(std::launch::async, [&] { return Output(curl + "--max-time 90" + url); });
    ASSERT_TRUE(Eventually([&] { return !setup.service.Requests().empty(); })) << "the run did not start";

    const std::string smuggled = "POST /invoke HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\nX-Swallow: ";
    HttpConnection attacker(setup.front);
    EXPECT_EQ(attacker.Exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                    std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
                                10000)
                  .status,
              200);
    EXPECT_EQ(Output(curl + "--max-time 2" + url), "000") << "the impatient sender was answered";
    EXPECT_EQ(scheduled.get(), "200") << setup.NginxErrors();

    const auto invoked = [&] {
        std::size_t lines = 0;
        for (const std::string& line : AccessLines(setup.sign->lines())) lines += line.starts_with("POST /invoke ");
        return lines;
    };
    EXPECT_TRUE(Eventually([&] { return invoked() == 2; })) << Joined(setup.sign->lines());
    ASSERT_TRUE(setup.sign->Signal(SIGTERM));
    EXPECT_EQ(setup.sign->Wait(), 0);
    EXPECT_EQ(setup.service.Requests().size(), 24u) << "a second run";
    for (const std::string& line : AccessLines(setup.sign->lines()))
        EXPECT_FALSE(line.starts_with("POST /invoke 401")) << line;
}

// The authorised trigger: sign with a token, against a stand-in of its own.
struct Guarded {
    standin::Standin service;
    testsupport::TempDirectory work{"sign-trigger"};
    int port = FreePort();
    std::unique_ptr<Process> sign;
};

::testing::AssertionResult Start(Guarded& setup) {
    if (sign::Error error = setup.service.Start()) return ::testing::AssertionFailure() << error.text();
    std::vector<std::string> environment = SignEnvironment(setup.service, setup.port);
    environment.push_back("SIGN_HTTP_TOKEN=" + std::string(kHostileToken));
    setup.sign = std::make_unique<Process>(std::vector<std::string>{BinaryUnderTest()}, environment, setup.work.path());
    if (!HttpConnection(setup.port).connected()) return ::testing::AssertionFailure() << "sign takes no connection";
    return ::testing::AssertionSuccess();
}

// 256 callers that each send one byte of a head and open again each time
// they are closed, for as long as 60 probes of /healthz take (one every
// 400 ms, each given 1 s, a probe's usual timeout): every probe is answered,
// and an authorised trigger sent among them gets its run.
TEST(TriggerHostile, ChurningOneByteHeadsLockOutNeitherProbesNorATrigger) {
    RaiseDescriptorLimit();
    Guarded setup;
    ASSERT_TRUE(Start(setup));
    const int port = setup.port;
    const testsupport::HostileCaller churn[] = {
        {.name = "one byte of a head, again", .connections = 256, .bytes = "P", .reopens = true},
    };
    testsupport::HostileCrowd crowd(port, churn, std::chrono::seconds(30));
    ASSERT_TRUE(crowd.InPlace(std::chrono::seconds(5)));
    std::future<HttpReply> triggered = std::async(std::launch::async, [port] {
        return HttpConnection(port, 1).Exchange(HttpRequest("POST", "/", Authorized()), 60000);
    });
    const testsupport::ProbeCounts probes = testsupport::Probe(60, std::chrono::milliseconds(400), [port] {
        return HttpConnection(port, 1).Exchange(HttpRequest("GET", "/healthz"), 1000).status == 200;
    });
    const HttpReply reply = triggered.get();
    const std::vector<testsupport::CallerCounts> counts = crowd.Stop();
    std::printf("/healthz answered %d of %d, worst %.3f s; trigger %d; %zu connections of the callers made, %zu "
                "closed by sign\n",
                probes.answered, probes.asked, probes.worst.count(), reply.status, counts[0].opened,
                counts[0].endedByServer);
    EXPECT_EQ(probes.answered, 60);
    EXPECT_EQ(reply.status, 200) << Joined(setup.sign->lines());
    EXPECT_GT(counts[0].endedByServer, 256u) << "the callers did not churn";
    EXPECT_EQ(setup.service.Requests().size(), 24u);
}

// The access lines of sign that start with `start`.
std::vector<std::string> AccessLinesOf(Process& sign, const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& line : AccessLines(sign.lines()))
        if (line.starts_with(start)) found.push_back(line);
    return found;
}

// While an authorised run goes on, four more authorised requests wait for
// it, and each of their callers leaves in a way of its own, after the
// server has its request: a half-close, a reset, 17,500 bytes more than the
// read buffer holds and a close, 2 MiB more and no close (past what a body
// may hold, the server closes). None gets a run of its own, and the run
// that goes on is answered. A half-close is not going away, and a close
// looks just the same to the server: those two are handed the run's outcome
// (their access lines say 200); the reset and the one closed by the server
// have gone (499).
TEST(TriggerHostile, WaitingRequestsWhoseCallersLeftGetNoRunHoweverTheyLeft) {
    Guarded setup;
    ASSERT_TRUE(Start(setup));
    HttpConnection running(setup.port);
    ASSERT_TRUE(running.Send(HttpRequest("POST", "/", Authorized())));
    ASSERT_TRUE(Eventually([&] { return !setup.service.Requests().empty(); })) << "the run did not start";

    const std::string waiting = HttpRequest("POST", "/invoke", Authorized());
    const std::chrono::milliseconds read(500);
    const testsupport::HostileCaller leaving[] = {
        {.name = "half-close", .bytes = waiting, .then = testsupport::Then::HalfClose},
        {.name = "reset", .bytes = waiting, .then = testsupport::Then::Reset, .after = read},
        {.name = "17,500 bytes more, close", .bytes = waiting + std::string(17500, 'x'),
         .then = testsupport::Then::Close, .after = read},
        {.name = "2 MiB more", .bytes = waiting + std::string(std::size_t{2} << 20, 'x')},
    };
    // The access lines of the four, in the order of their statuses.
    const std::vector<std::string> logged = {"POST /invoke 200 ", "POST /invoke 200 ", "POST /invoke 499 ",
                                             "POST /invoke 499 "};
    testsupport::HostileCrowd crowd(setup.port, leaving, std::chrono::seconds(30));
    ASSERT_TRUE(crowd.InPlace(std::chrono::seconds(5)));

    EXPECT_EQ(running.Read(60000).status, 200);
    std::vector<std::string> lines;
    Eventually([&] { return (lines = AccessLinesOf(*setup.sign, "POST /invoke ")).size() >= logged.size(); });
    std::vector<std::string> statuses;
    for (const std::string& line : lines) statuses.push_back(line.substr(0, logged[0].size()));
    std::ranges::sort(statuses);
    EXPECT_EQ(statuses, logged) << Joined(setup.sign->lines());
    const std::vector<testsupport::CallerCounts> counts = crowd.Stop();
    EXPECT_EQ(counts[3].endedByServer, 1u) << "2 MiB beyond a waiting request did not close it";
    ASSERT_TRUE(setup.sign->Signal(SIGTERM));
    EXPECT_EQ(setup.sign->Wait(), 0);
    EXPECT_EQ(setup.service.Requests().size(), 24u) << "a request whose caller had gone got a run";
}

// A caller alone: one that half-closes after its request (nc -N, and so a
// crontab line, does) is run and answered; one that resets during its run
// leaves the run going, and its access line says 499, not the 200 nobody
// got. Side by side, a process each.
TEST(TriggerHostile, AHalfCloseIsRunAndAResetDuringTheRunIsLoggedGone) {
    Guarded halfClosing, resetting;
    ASSERT_TRUE(Start(halfClosing));
    ASSERT_TRUE(Start(resetting));
    const testsupport::HostileCaller reset[] = {
        {.name = "reset during its run", .bytes = HttpRequest("POST", "/", Authorized()),
         .then = testsupport::Then::Reset, .after = std::chrono::milliseconds(3000)},
    };
    testsupport::HostileCrowd crowd(resetting.port, reset, std::chrono::seconds(30));
    HttpConnection caller(halfClosing.port);
    ASSERT_TRUE(caller.Send(HttpRequest("POST", "/", Authorized())));
    ASSERT_TRUE(caller.HalfClose());
    const HttpReply reply = caller.Read(60000);
    EXPECT_EQ(reply.status, 200) << Joined(halfClosing.sign->lines());
    EXPECT_NE(reply.body.find(R"("steps":24,"failed":0,)"), std::string::npos) << reply.body;
    EXPECT_TRUE(caller.ClosedByPeer(5000));
    EXPECT_EQ(halfClosing.service.Requests().size(), 24u);

    EXPECT_TRUE(Eventually([&] { return !AccessLinesOf(*resetting.sign, "POST / ").empty(); }, 3000));
    EXPECT_EQ(resetting.service.Requests().size(), 24u) << "the run did not go on";
    const std::vector<std::string> lines = AccessLinesOf(*resetting.sign, "POST / ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("POST / 499 ")) << lines[0];
    for (Guarded* setup : {&halfClosing, &resetting}) {
        ASSERT_TRUE(setup->sign->Signal(SIGTERM));
        EXPECT_EQ(setup->sign->Wait(), 0);
    }
}

}  // namespace

namespace {

// A token no request can carry stops the mode at start, with one line that
// says what is wrong and shows nothing of the token; so does a failed bind
// of the IPv6 wildcard (here: another socket holds [::]:PORT for IPv6
// alone), rather than listening on IPv4 alone while [::1] reaches the other.
TEST(TriggerBinary, StartRefusesWhatNoRequestCouldReach) {
    testsupport::TempDirectory work("sign-trigger");
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int held = 0;
    if (v6 >= 0) {
        const int on = 1;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        held = FreePort();
        any.sin6_port = htons(static_cast<std::uint16_t>(held));
        if (::bind(v6, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(v6, 1) != 0) held = 0;
    }
    const struct {
        std::string listen, token;
        std::string line;  // what the one line holds
    } cases[] = {
        {"127.0.0.1:1", "abc ", "SIGN_HTTP_TOKEN holds a space at position 4 of 4"},
        {"127.0.0.1:1", "   ", "SIGN_HTTP_TOKEN holds a space at position 1 of 3"},
        {"127.0.0.1:1", "secret\n", "SIGN_HTTP_TOKEN holds a line feed at position 7 of 7"},
        {"127.0.0.1:1", "sec\x7fret", "SIGN_HTTP_TOKEN holds a control character at position 4 of 7"},
        {"127.0.0.1:1", "a=b", "SIGN_HTTP_TOKEN holds an \"=\" before its end at position 2 of 3"},
        {"127.0.0.1:1", "==", "SIGN_HTTP_TOKEN holds only \"=\""},
        {":" + std::to_string(held), "", "listen tcp [::]:" + std::to_string(held) + ": bind: Address already in use"},
    };
    for (const auto& c : cases) {
        if (c.listen == ":0") continue;  // no IPv6 here
        SCOPED_TRACE(c.listen + " " + c.line);
        Process sign({BinaryUnderTest()}, {"SIGN_HTTP_LISTEN=" + c.listen, "SIGN_HTTP_TOKEN=" + c.token, "TZ=UTC0"},
                     work.path());
        EXPECT_EQ(sign.Wait(), 1);
        const std::vector<std::string> lines = sign.lines();
        ASSERT_EQ(lines.size(), 1u) << Joined(lines);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        if (c.token.size() > 3) {
            EXPECT_EQ(lines[0].find(c.token), std::string::npos) << "the token shown";
        }
    }
    if (v6 >= 0) ::close(v6);
}

// What the start line names, and the warning when anyone who can reach the
// port could start runs; a token of every token68 character starts. SIGHUP
// (the SSH login that started it ending) stops it as SIGTERM does.
TEST(TriggerBinary, StartLineNamesTheAddressAndWarnsOfNoToken) {
    testsupport::TempDirectory work("sign-trigger");
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool v6 = probe >= 0;
    if (v6) ::close(probe);
    const struct {
        std::string host, token;
        std::string listening;  // after "listening on ", before the port
        bool warned;
    } cases[] = {
        {"127.0.0.1", "", "127.0.0.1:", false},
        {"", "", v6 ? "[::]:" : "0.0.0.0:", true},
        {"", "AZaz09-._~+/==", v6 ? "[::]:" : "0.0.0.0:", false},
        {"0.0.0.0", "", "0.0.0.0:", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.token);
        const int port = FreePort();
        Process sign({BinaryUnderTest()},
                     {"SIGN_HTTP_LISTEN=" + c.host + ":" + std::to_string(port), "SIGN_HTTP_TOKEN=" + c.token, "TZ=UTC0"},
                     work.path());
        ASSERT_TRUE(Eventually([&] { return HttpConnection(port, 1).connected(); }));
        ASSERT_TRUE(sign.Signal(SIGHUP));
        EXPECT_EQ(sign.Wait(), 0);
        const std::vector<std::string> lines = sign.lines();
        ASSERT_GE(lines.size(), 2u) << Joined(lines);
        EXPECT_NE(lines[0].find("HTTP trigger mode: listening on " + c.listening + std::to_string(port)),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(lines.size(), c.warned ? 3u : 2u) << Joined(lines);
        if (c.warned) {
            EXPECT_NE(lines[1].find("SIGN_HTTP_TOKEN is empty"), std::string::npos) << lines[1];
        }
        EXPECT_NE(lines.back().find("SIGHUP received: no new requests"), std::string::npos) << lines.back();
    }
}

}  // namespace

namespace {

// Under `ulimit -n 64` idle connections cannot take the descriptors a run
// needs: the cap is what the limit leaves beside a run (one line says so),
// newcomers make room by closing the idle longest, and a run started while
// a crowd keeps coming does every step.
TEST(TriggerBinary, ADescriptorLimitLeavesARunItsDescriptors) {
    if (testsupport::SanitizedBinaryUnderTest())
        GTEST_SKIP() << "a sanitizer's checks need descriptors of their own, and this test takes them all";
    standin::Standin service;
    ASSERT_FALSE(service.Start());
    testsupport::TempDirectory work("sign-trigger");
    const int port = FreePort();
    Process sign({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\"", BinaryUnderTest()}, SignEnvironment(service, port),
                 work.path());
    std::vector<std::unique_ptr<HttpConnection>> crowd;
    for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<HttpConnection>(port));
    HttpConnection caller(port);
    ASSERT_TRUE(caller.connected());
    ASSERT_TRUE(caller.Send(HttpRequest("POST", "/")));
    std::atomic<bool> answered{false};
    std::thread more([&] {
        for (int round = 0; round < 200 && !answered; ++round) {
            crowd.push_back(std::make_unique<HttpConnection>(port));
            ::poll(nullptr, 0, 50);
        }
    });
    const HttpReply reply = caller.Read(60000);
    answered = true;
    more.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("steps":24,"failed":0,)"), std::string::npos) << reply.body;
    ASSERT_TRUE(sign.Signal(SIGTERM));
    EXPECT_EQ(sign.Wait(), 0);
    const std::vector<std::string> lines = sign.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("descriptor limit 64: at most "), std::string::npos) << Joined(lines);
}

}  // namespace
