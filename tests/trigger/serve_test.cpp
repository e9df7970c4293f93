// HTTP trigger mode's server with a stand-in for the daily run: what each
// request gets, the token, runs joined and kept, idle connections and
// stopping. The real run behind it is in tests/run.

#include "trigger/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/run_latch.h"

namespace {

using testsupport::HttpConnection;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// Counts runs; holds each one until released when asked to, and records the
// most that ever ran at once.
class RecordedRun {
public:
    trigger::RunAnswer operator()() {
        latch_.Pass();
        const std::lock_guard<std::mutex> hold(mutex_);
        if (throwing_) {
            throwing_ = false;
            throw std::runtime_error("secret-bearing fault text");
        }
        return {.body = R"({"steps":24,"failed":0})", .failed = failing_};
    }
    void Hold() { latch_.Shut(); }
    void Release() { latch_.Open(); }
    void Fail() {
        const std::lock_guard<std::mutex> hold(mutex_);
        failing_ = true;
    }
    void ThrowOnce() {
        const std::lock_guard<std::mutex> hold(mutex_);
        throwing_ = true;
    }
    bool WaitStarted(int count) { return latch_.WaitStarted(count); }
    bool WaitFinished(int count) { return latch_.WaitFinished(count); }
    int started() { return latch_.started(); }
    int most() { return latch_.most(); }

private:
    testsupport::RunLatch latch_;
    std::mutex mutex_;
    bool failing_ = false;
    bool throwing_ = false;
};

// Releases a held run when a test ends early, before its server is stopped
// (which waits for the run): declared after the server, it goes first.
class ReleaseAtEnd {
public:
    explicit ReleaseAtEnd(RecordedRun& run) : run_(run) {}
    ~ReleaseAtEnd() { run_.Release(); }

private:
    RecordedRun& run_;
};

// The server on a port of the system's choosing, serving on a thread of its
// own; stopped when it goes.
class Serving {
public:
    explicit Serving(RecordedRun& run, std::string token = {}, trigger::Limits limits = {},
                     trigger::Server::Now now = std::chrono::steady_clock::now)
        : server_([&run] { return run(); }, std::move(token),
                  logline::Logger(
                      [this](std::string_view line) {
                          const std::lock_guard<std::mutex> hold(mutex_);
                          lines_.emplace_back(line);
                      },
                      [] { return std::chrono::system_clock::time_point(); }),
                  limits, std::move(now)) {
        listening_ = !server_.Listen({.host = "127.0.0.1", .port = 0});
        if (listening_) served_ = std::async(std::launch::async, [this] { return server_.Serve(); });
    }
    ~Serving() { Stop(); }

    bool listening() const { return listening_; }
    int port() const { return server_.port(); }
    // Stops and waits for the end of serving; Serve's result.
    bool Stop() {
        server_.Stop();
        return served_.valid() ? served_.get() : false;
    }
    std::vector<std::string> lines() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }
    trigger::Server& server() { return server_; }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    trigger::Server server_;
    bool listening_ = false;
    std::future<bool> served_;
};

// Asks until the condition holds, every 10 ms for up to 5 s.
bool Eventually(const std::function<bool()>& holds) {
    for (int tried = 0; tried < 500 && !holds(); ++tried) ::poll(nullptr, 0, 10);
    return holds();
}

HttpReply Exchange(int port, const std::string& request) {
    HttpConnection connection(port);
    return connection.Exchange(request, 10000);
}

struct RouteCase {
    const char* name;
    std::string request;
    int status;
    int runs;  // runs the request started
    const char* header = "";  // a header the answer must carry, "name: value"
};

TEST(TriggerServer, EachRequestGetsItsStatus) {
    const std::string mebibyte(std::size_t{1} << 20, 'x');
    const RouteCase cases[] = {
        {"POST / runs", HttpRequest("POST", "/"), 200, 1, "content-type: application/json"},
        {"POST /invoke runs", HttpRequest("POST", "/invoke"), 200, 1},
        {"query ignored", HttpRequest("POST", "/invoke?x=1"), 200, 1},
        {"POST without Content-Length", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", 200, 1},
        {"a CloudEvent body", HttpRequest("POST", "/", "Ce-Type: dev.knative.sources.ping\r\nContent-Type: "
                                                       "application/json\r\n", R"({"any":"thing"})"), 200, 1},
        {"a multipart body", HttpRequest("POST", "/", "Content-Type: multipart/form-data; boundary=b\r\n",
                                         "--b\r\nbroken"), 200, 1},
        {"a form body over 8 KiB", HttpRequest("POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n",
                                               std::string(10000, 'a')), 200, 1},
        {"a body of exactly 1 MiB", HttpRequest("POST", "/", "", mebibyte), 200, 1},
        {"one byte over 1 MiB", HttpRequest("POST", "/", "", mebibyte + "x"), 413, 0},
        {"chunked, over 1 MiB", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
                                    mebibyte + "x\r\n0\r\n\r\n", 413, 0},
        {"chunked, small", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         200, 1},
        {"GET /healthz", HttpRequest("GET", "/healthz"), 200, 0},
        {"POST /healthz", HttpRequest("POST", "/healthz"), 405, 0, "allow: GET, HEAD"},
        {"GET /", HttpRequest("GET", "/"), 405, 0, "allow: POST"},
        {"PUT /invoke", HttpRequest("PUT", "/invoke", "", "x"), 405, 0},
        {"DELETE /", HttpRequest("DELETE", "/"), 405, 0},
        {"OPTIONS /", HttpRequest("OPTIONS", "/"), 405, 0},
        {"TRACE /", HttpRequest("TRACE", "/"), 405, 0},
        {"unknown path", HttpRequest("POST", "/run"), 404, 0},
        {"GET unknown path", HttpRequest("GET", "/favicon.ico"), 404, 0},
        {"path prefix", HttpRequest("POST", "/invoke/x"), 404, 0},
    };
    RecordedRun run;
    Serving serving(run);
    ASSERT_TRUE(serving.listening());
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = run.started();
        const HttpReply reply = Exchange(serving.port(), c.request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(run.started() - before, c.runs);
        if (c.status == 200 && c.runs == 1) {
            EXPECT_EQ(reply.body, R"({"steps":24,"failed":0})");
        }
        if (*c.header) {
            const std::string header = c.header;
            const std::size_t colon = header.find(": ");
            EXPECT_EQ(reply.Header(header.substr(0, colon)), header.substr(colon + 2));
        }
    }
}

// The run asks for 500: same body, other status.
TEST(TriggerServer, AFailedRunIsAnswered500WithTheSameBody) {
    RecordedRun run;
    run.Fail();
    Serving serving(run);
    ASSERT_TRUE(serving.listening());
    const HttpReply reply = Exchange(serving.port(), HttpRequest("POST", "/"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"steps":24,"failed":0})");
    EXPECT_EQ(reply.Header("content-type"), "application/json");
}

// A fault escaping a run: 500 without its text, and the next run goes ahead.
// The log has the fault, in a line of its own beside the access line.
TEST(TriggerServer, AFaultInARunIsAnswered500WithoutItsText) {
    RecordedRun run;
    run.ThrowOnce();
    Serving serving(run);
    ASSERT_TRUE(serving.listening());
    HttpConnection connection(serving.port());
    const HttpReply reply = connection.Exchange(HttpRequest("POST", "/"), 10000);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"internal error"})");
    for (const auto& [name, value] : reply.headers) EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    EXPECT_EQ(Exchange(serving.port(), HttpRequest("POST", "/")).status, 200);

    // An access line may follow its reply: every line is in once serving ends.
    EXPECT_TRUE(serving.Stop());
    std::vector<std::string> faults, access;
    for (const std::string& line : serving.lines()) {
        if (line.find("the run failed") != std::string::npos) faults.push_back(line.substr(20));
        if (line.find(" POST / ") != std::string::npos) access.push_back(line.substr(20, 12));
    }
    EXPECT_EQ(faults, std::vector<std::string>{
                          "HTTP trigger mode: the run failed: std::runtime_error: secret-bearing fault text\n"});
    EXPECT_EQ(access, (std::vector<std::string>{"POST / 500 0", "POST / 200 0"}));
}

struct TokenCase {
    const char* name;
    std::string request;
    int status;
};

TEST(TriggerServer, TheTokenGuardsAllButHealthz) {
    const std::string token = "s3cret-Token-0123456789";
    std::string last_byte_off = token;
    last_byte_off.back() = '8';
    const TokenCase cases[] = {
        {"no header", HttpRequest("POST", "/"), 401},
        {"a wrong token", HttpRequest("POST", "/", "Authorization: Bearer wrong\r\n"), 401},
        {"differs in the last byte", HttpRequest("POST", "/", "Authorization: Bearer " + last_byte_off + "\r\n"), 401},
        {"a prefix of it", HttpRequest("POST", "/", "Authorization: Bearer " + token.substr(0, 5) + "\r\n"), 401},
        {"it and more", HttpRequest("POST", "/", "Authorization: Bearer " + token + "x\r\n"), 401},
        {"empty", HttpRequest("POST", "/", "Authorization: Bearer \r\n"), 401},
        {"another scheme", HttpRequest("POST", "/", "Authorization: Basic " + token + "\r\n"), 401},
        {"in the query", HttpRequest("POST", "/?token=" + token), 401},
        {"unknown path, no token", HttpRequest("POST", "/x"), 401},
        {"the right one", HttpRequest("POST", "/", "Authorization: Bearer " + token + "\r\n"), 200},
        {"scheme in other case", HttpRequest("POST", "/invoke", "Authorization: bearer " + token + "\r\n"), 200},
        // RFC 9110 §11.4: one space or more after the scheme; nothing else.
        {"several spaces", HttpRequest("POST", "/", "Authorization: Bearer    " + token + "\r\n"), 200},
        {"no space", HttpRequest("POST", "/", "Authorization: Bearer" + token + "\r\n"), 401},
        {"a tab", HttpRequest("POST", "/", "Authorization: Bearer\t" + token + "\r\n"), 401},
        {"spaces alone", HttpRequest("POST", "/", "Authorization: Bearer   \r\n"), 401},
        {"healthz without", HttpRequest("GET", "/healthz"), 200},
        {"unknown path, right token", HttpRequest("POST", "/x", "Authorization: Bearer " + token + "\r\n"), 404},
    };
    RecordedRun run;
    Serving serving(run, token);
    ASSERT_TRUE(serving.listening());
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = Exchange(serving.port(), c.request);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(reply.Header("www-authenticate"), "Bearer");
        }
        EXPECT_EQ(reply.body.find(token), std::string::npos);
    }
    EXPECT_EQ(run.started(), 3);
}

// Six at once: one runs, four join it, the sixth is turned away at once;
// the five are answered with the one run's outcome when it ends, and
// /healthz is answered throughout.
TEST(TriggerServer, SixAtOnceOneRunsFourJoinItOneIsTurnedAway) {
    RecordedRun run;
    run.Hold();
    Serving serving(run);
    const ReleaseAtEnd release(run);
    ASSERT_TRUE(serving.listening());
    std::vector<HttpConnection> connections;
    for (int i = 0; i < 6; ++i) {
        connections.emplace_back(serving.port());
        ASSERT_TRUE(connections.back().connected());
    }
    ASSERT_TRUE(connections[0].Send(HttpRequest("POST", "/")));
    ASSERT_TRUE(run.WaitStarted(1));
    for (int i = 1; i < 6; ++i) ASSERT_TRUE(connections[i].Send(HttpRequest("POST", i % 2 ? "/invoke" : "/")));

    // Exactly one of the five is answered, at once, with 503.
    const std::vector<std::size_t> turned_away = testsupport::Answered(connections, 1, 5000, 300);
    ASSERT_EQ(turned_away.size(), 1u);
    const HttpReply busy = connections[turned_away[0]].Read(1000);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Header("retry-after"), "30");
    EXPECT_EQ(Exchange(serving.port(), HttpRequest("GET", "/healthz")).status, 200) << "during a run";

    run.Release();
    for (std::size_t i = 0; i < 6; ++i) {
        if (i == turned_away[0]) continue;
        const HttpReply reply = connections[i].Read(10000);
        EXPECT_EQ(reply.status, 200) << "request " << i;
        EXPECT_EQ(reply.body, R"({"steps":24,"failed":0})") << "request " << i;
        EXPECT_EQ(reply.Header("sign-replay"), "") << "request " << i;
    }
    EXPECT_EQ(run.started(), 1) << "a request that came during a run got one of its own";
}

// A test's own clock for how long an outcome has been kept.
class TestClock {
public:
    std::chrono::steady_clock::time_point operator()() const { return now_.load(); }
    void Advance(std::chrono::seconds by) { now_ = now_.load() + by; }

private:
    std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{}};
};

struct RetryCase {
    const char* name;
    bool reset;                   // the first caller resets rather than closes
    bool retryDuringTheRun;       // else after it ended
    std::chrono::seconds later;   // on the test's clock, after the run ended
    int runs;                     // for the first request and its retry
    bool replayed;
};

// A caller gives up during its run (closes, as curl -m does, or resets) and
// tries again: the retry joins the run still going, or is answered with its
// kept outcome (Sign-Replay, Age) within ten minutes of its end; never a
// second run. The request after that gets a run of its own.
TEST(TriggerServer, ARetryAfterTheCallerGaveUpNeverRunsTheAccountTwice) {
    using namespace std::chrono_literals;
    const RetryCase cases[] = {
        {"the retry joins the run", false, true, 0s, 1, false},
        {"the retry joins the run of a caller that reset", true, true, 0s, 1, false},
        {"the retry gets the outcome", false, false, 42s, 1, true},
        {"the retry gets the outcome of a caller that reset", true, false, 599s, 1, true},
        {"ten minutes later the retry runs", false, false, 600s, 2, false},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedRun run;
        run.Hold();
        TestClock clock;
        Serving serving(run, {}, {}, [&clock] { return clock(); });
        const ReleaseAtEnd release(run);
        ASSERT_TRUE(serving.listening());
        {
            HttpConnection gives_up(serving.port());
            ASSERT_TRUE(gives_up.Send(HttpRequest("POST", "/")));
            ASSERT_TRUE(run.WaitStarted(1));
            if (c.reset) {
                gives_up.Reset();
            }
        }
        // The loop has seen the caller go by the time it answers this.
        ASSERT_EQ(Exchange(serving.port(), HttpRequest("GET", "/healthz")).status, 200);
        HttpConnection retry(serving.port());
        if (c.retryDuringTheRun) {
            ASSERT_TRUE(retry.Send(HttpRequest("POST", "/invoke")));
            // Read and joined by the time the loop answers this.
            ASSERT_EQ(Exchange(serving.port(), HttpRequest("GET", "/healthz")).status, 200);
            EXPECT_FALSE(retry.Ready(0)) << "answered before the run ended";
            run.Release();
        } else {
            run.Release();
            ASSERT_TRUE(run.WaitFinished(1));
            // The outcome is handed over on the loop after the run's end, and
            // kept from then on: the clock moves only once it is.
            ASSERT_TRUE(Eventually([&] {
                for (const std::string& line : serving.lines())
                    if (line.find("its outcome answers the next request") != std::string::npos) return true;
                return false;
            }));
            clock.Advance(c.later);
            ASSERT_TRUE(retry.Send(HttpRequest("POST", "/invoke")));
        }
        const HttpReply reply = retry.Read(10000);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"steps":24,"failed":0})");
        EXPECT_EQ(reply.Header("sign-replay"), c.replayed ? "true" : "");
        EXPECT_EQ(reply.Header("age"), c.replayed ? std::to_string(c.later.count()) : "");
        EXPECT_EQ(run.started(), c.runs);

        // Handed over once: the next request runs.
        ASSERT_TRUE(run.WaitFinished(c.runs));
        EXPECT_EQ(retry.Exchange(HttpRequest("POST", "/"), 10000).Header("sign-replay"), "");
        EXPECT_EQ(run.started(), c.runs + 1);
        EXPECT_TRUE(serving.Stop());
        const std::vector<std::string> lines = serving.lines();
        std::string said;
        for (const std::string& line : lines) said += line;
        EXPECT_EQ(said.find("POST / 499 ") != std::string::npos, c.reset) << said;
        EXPECT_EQ(said.find("its outcome answers the next request") != std::string::npos, !c.retryDuringTheRun) << said;
        EXPECT_EQ(said.find("answered with the outcome of the run that ended") != std::string::npos, c.replayed) << said;
    }
}

// A caller that sends its request and closes its sending side, as `nc -N`
// does, gets its run and the answer: it may well be reading. Whether it is
// cannot be told from one that closed for good, so the outcome is kept for
// the next request as well.
TEST(TriggerServer, AHalfClosedCallerGetsItsRunAndTheAnswer) {
    RecordedRun run;
    run.Hold();
    Serving serving(run);
    const ReleaseAtEnd release(run);
    ASSERT_TRUE(serving.listening());
    HttpConnection caller(serving.port());
    ASSERT_TRUE(caller.Send(HttpRequest("POST", "/")));
    ASSERT_TRUE(caller.HalfClose());
    ASSERT_TRUE(run.WaitStarted(1));
    run.Release();
    const HttpReply reply = caller.Read(10000);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"steps":24,"failed":0})");
    EXPECT_TRUE(caller.ClosedByPeer(5000));
    EXPECT_EQ(Exchange(serving.port(), HttpRequest("POST", "/")).Header("sign-replay"), "true");
    EXPECT_EQ(run.started(), 1);
}

// So does one that joins a run going on: the outcome is there for it when
// the run ends, whatever else asks in the meantime.
TEST(TriggerServer, AHalfClosedJoinerGetsTheOutcome) {
    RecordedRun run;
    run.Hold();
    Serving serving(run);
    const ReleaseAtEnd release(run);
    ASSERT_TRUE(serving.listening());
    HttpConnection starter(serving.port());
    ASSERT_TRUE(starter.Send(HttpRequest("POST", "/")));
    ASSERT_TRUE(run.WaitStarted(1));
    HttpConnection joiner(serving.port());
    ASSERT_TRUE(joiner.Send(HttpRequest("POST", "/invoke")));
    ASSERT_TRUE(joiner.HalfClose());
    // Seen half-closed by the time the loop answers this; then one more joins.
    ASSERT_EQ(Exchange(serving.port(), HttpRequest("GET", "/healthz")).status, 200);
    HttpConnection another(serving.port());
    ASSERT_TRUE(another.Send(HttpRequest("POST", "/")));
    ASSERT_EQ(Exchange(serving.port(), HttpRequest("GET", "/healthz")).status, 200);
    run.Release();
    for (HttpConnection* caller : {&starter, &joiner, &another}) {
        const HttpReply reply = caller->Read(10000);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"steps":24,"failed":0})");
    }
    EXPECT_EQ(run.started(), 1);
    EXPECT_TRUE(serving.Stop());
    for (const std::string& line : serving.lines()) EXPECT_EQ(line.find(" 499 "), std::string::npos) << line;
}

// Idle kept-open connections hold nothing but themselves: a trigger beside
// fifty of them is served at once.
TEST(TriggerServer, FiftyIdleConnectionsDoNotKeepATriggerOut) {
    RecordedRun run;
    Serving serving(run);
    ASSERT_TRUE(serving.listening());
    std::vector<HttpConnection> idle;
    for (int i = 0; i < 50; ++i) {
        idle.emplace_back(serving.port());
        ASSERT_TRUE(idle.back().connected());
        // Half of them have had a request answered and are kept open.
        if (i % 2) {
            ASSERT_EQ(idle.back().Exchange(HttpRequest("GET", "/healthz"), 5000).status, 200);
        }
    }
    HttpConnection trigger(serving.port());
    ASSERT_TRUE(trigger.Send(HttpRequest("POST", "/")));
    // Well within the 5 s after which an idle connection is let go.
    EXPECT_EQ(trigger.Read(2000).status, 200);
}

// Stopping during a run: the run ends and is answered, to the request that
// joined it as well, nothing new is accepted, and Serve reports a clean end.
TEST(TriggerServer, StopLetsTheRunningRunFinishAndAnswer) {
    RecordedRun run;
    run.Hold();
    auto serving = std::make_unique<Serving>(run);
    const ReleaseAtEnd release(run);
    ASSERT_TRUE(serving->listening());
    const int port = serving->port();
    HttpConnection running(port), joined(port);
    ASSERT_TRUE(running.Send(HttpRequest("POST", "/")));
    ASSERT_TRUE(run.WaitStarted(1));
    ASSERT_TRUE(joined.Send(HttpRequest("POST", "/invoke")));
    // Read and joined by the time the loop answers this.
    ASSERT_EQ(Exchange(port, HttpRequest("GET", "/healthz")).status, 200);

    std::future<bool> stopped = std::async(std::launch::async, [&] { return serving->Stop(); });
    EXPECT_TRUE(Eventually([&] { return !HttpConnection(port, 1).connected(); }))
        << "connections are accepted after the stop";
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "serving ended before the run";
    EXPECT_FALSE(joined.Ready(0)) << "the joined request was answered before its run ended";
    run.Release();
    for (HttpConnection* connection : {&running, &joined}) {
        const HttpReply reply = connection->Read(5000);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"steps":24,"failed":0})");
        EXPECT_EQ(reply.Header("connection"), "close");
    }
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(run.started(), 1);
}

// One line per request: method, path without the query, status, seconds;
// bytes that could forge a line shown escaped.
TEST(TriggerServer, OneAccessLinePerRequest) {
    RecordedRun run;
    Serving serving(run);
    ASSERT_TRUE(serving.listening());
    EXPECT_EQ(Exchange(serving.port(), HttpRequest("POST", "/invoke?userid=x")).status, 200);
    EXPECT_EQ(Exchange(serving.port(), HttpRequest("GET", "/a%0d%0aforged\xff")).status, 404);
    // A line is written once its reply has gone, so the second exchange's
    // line may come first; all have once serving ends.
    EXPECT_TRUE(serving.Stop());
    std::vector<std::string> lines = serving.lines();
    ASSERT_EQ(lines.size(), 2u);
    if (lines[0].find(" POST ") == std::string::npos) std::swap(lines[0], lines[1]);
    EXPECT_NE(lines[0].find(" POST /invoke 200 0."), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("s\n")) << lines[0];
    EXPECT_NE(lines[1].find(" GET /a%0d%0aforged%FF 404 0."), std::string::npos) << lines[1];
}

// A target in absolute form that carries user information is refused, and
// its line shows neither the user nor the password the caller put there.
TEST(TriggerServer, AnAccessLineShowsNoUserInformation) {
    RecordedRun run;
    Serving serving(run);
    ASSERT_TRUE(serving.listening());
    EXPECT_EQ(Exchange(serving.port(), HttpRequest("POST", "http://ops:hunter2@host:8080/invoke?k=v")).status, 400);
    EXPECT_EQ(Exchange(serving.port(), HttpRequest("POST", "HTTPS://hunter2@host")).status, 400);
    EXPECT_TRUE(serving.Stop());
    const std::vector<std::string> lines = serving.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("ops"), std::string::npos) << line;
        EXPECT_NE(line.find("://host"), std::string::npos) << line;
    }
    EXPECT_EQ(run.started(), 0);
}

// Beyond the limit, the connection that has waited longest for a head is
// closed to make room, a kept-open one or one that never sent a byte alike.
TEST(TriggerServer, AFullServerClosesTheOneThatWaitedLongest) {
    RecordedRun run;
    Serving serving(run, {}, trigger::Limits{.connections = 4});
    ASSERT_TRUE(serving.listening());
    std::vector<HttpConnection> open;
    for (int i = 0; i < 4; ++i) {
        open.emplace_back(serving.port());
        ASSERT_TRUE(open.back().connected());
        if (i == 0) {
            ASSERT_EQ(open.back().Exchange(HttpRequest("GET", "/healthz"), 5000).status, 200);
        }
    }
    // The kept-open one has waited longest (since its answer), then the
    // others in the order they came; each newcomer stays open, waiting after
    // its answer.
    std::vector<HttpConnection> newcomers;
    for (std::size_t i = 0; i < 4; ++i) {
        newcomers.emplace_back(serving.port());
        EXPECT_EQ(newcomers.back().Exchange(HttpRequest("GET", "/healthz"), 5000).status, 200) << i;
        EXPECT_TRUE(open[i].ClosedByPeer(5000)) << "connection " << i << " still open";
    }
}

// A connection with part of a head makes room as well, in its turn, and so
// does one reading the body of a request that runs nothing; one reading the
// body of a run's request keeps its place.
TEST(TriggerServer, AFullServerClosesUnfinishedHeadsButNoRunsRequest) {
    RecordedRun run;
    Serving serving(run, {}, trigger::Limits{.connections = 5});
    ASSERT_TRUE(serving.listening());
    const std::string sent[] = {
        "GET /healthz HTTP/1.1\r\nHost: x\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab",
        "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab",
        "GET /healthz HTTP/1.1\r\nHost: x\r\n",
    };
    std::vector<HttpConnection> busy;
    for (const std::string& bytes : sent) {
        busy.emplace_back(serving.port());
        ASSERT_TRUE(busy.back().Send(bytes));
    }
    // Once this is answered the server has read what the others sent; it
    // then waits, since its answer, for a head of its own.
    HttpConnection fifth(serving.port());
    ASSERT_EQ(fifth.Exchange(HttpRequest("GET", "/healthz"), 5000).status, 200);

    // Closed in turn: the first unfinished head, the body of the request
    // that runs nothing, the second head, the fifth; the run's body stays.
    HttpConnection* const closed_in_turn[] = {&busy[0], &busy[2], &busy[3], &fifth};
    std::vector<HttpConnection> newcomers;
    for (HttpConnection* expected : closed_in_turn) {
        newcomers.emplace_back(serving.port());
        EXPECT_EQ(newcomers.back().Exchange(HttpRequest("GET", "/healthz"), 5000).status, 200);
        EXPECT_TRUE(expected->ClosedByPeer(5000)) << "connection " << (expected - &busy[0]) << " still open";
    }
    EXPECT_EQ(busy[1].Exchange("cd", 5000).status, 200);
    EXPECT_EQ(run.started(), 1);
}

// With every place taken by a request whose run is asked for, a newcomer is
// closed at once, and the run is answered.
TEST(TriggerServer, AFullServerOfRunsClosesTheNewcomer) {
    RecordedRun run;
    run.Hold();
    Serving serving(run, {}, trigger::Limits{.connections = 1});
    const ReleaseAtEnd release(run);
    ASSERT_TRUE(serving.listening());
    HttpConnection running(serving.port());
    ASSERT_TRUE(running.Send(HttpRequest("POST", "/")));
    ASSERT_TRUE(run.WaitStarted(1));
    HttpConnection turned_away(serving.port());
    EXPECT_TRUE(turned_away.ClosedByPeer(5000));
    run.Release();
    EXPECT_EQ(running.Read(10000).status, 200);
}

enum class Leaves { No, HalfClose, Reset, HalfCloseThenReset };

struct LeavingCase {
    const char* name;
    bool behind;        // a run goes on when its request comes: it joins it
    std::string extra;  // sent right after its request
    Leaves leaves;      // once the server has its request (or, `during`, once its run goes)
    bool during;        // leaves during its own run
    bool closed;        // the server closes it before any run is done
    int runs;           // runs it gets
    int logged;         // the status its access line shows
    std::vector<int> read;  // what its caller reads, in order
};

// How a caller leaves, and what its request gets: one that closes its
// sending side with no run going gets its run and the answer, as `nc -N`
// expects, and so does one that does it during its own run or after it
// joined another's: a half-close is not going away, a reset is. Beyond what
// the read buffer holds the connection is still watched, and past what a body
// may hold it is closed. A reset during its own run, after a half-close too,
// is logged 499, not the 200 nobody got.
TEST(TriggerServer, ACallerThatLeavesIsDroppedOnlyWhenItHasReallyGone) {
    const std::string beyond(17500, 'x');
    const std::string healthz = HttpRequest("GET", "/healthz");
    const LeavingCase cases[] = {
        {"half-close, nothing ahead", false, "", Leaves::HalfClose, false, false, 1, 200, {200}},
        {"half-close, a pipelined probe after it", false, healthz, Leaves::HalfClose, false, false, 1, 200, {200, 200}},
        {"half-close during its run", false, "", Leaves::HalfClose, true, false, 1, 200, {200}},
        {"reset during its run", false, "", Leaves::Reset, true, false, 1, 499, {}},
        {"half-close, then reset during its run", false, "", Leaves::HalfCloseThenReset, true, false, 1, 499, {}},
        {"half-close behind a run", true, "", Leaves::HalfClose, false, false, 0, 200, {200}},
        {"reset behind a run", true, "", Leaves::Reset, false, false, 0, 499, {}},
        {"100 bytes more, half-close behind a run", true, std::string(100, 'x'), Leaves::HalfClose, false, false, 0,
         200, {200}},
        {"17,500 bytes more, half-close behind a run", true, beyond, Leaves::HalfClose, false, false, 0, 200, {200}},
        // What the buffer cannot hold is no request: answered, then closed.
        {"17,500 bytes more during its run, stays", false, beyond, Leaves::No, true, false, 1, 200, {200}},
        {"2 MiB more behind a run", true, std::string(std::size_t{2} << 20, 'x'), Leaves::No, false, true, 0, 499, {}},
    };
    for (const LeavingCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedRun run;
        if (c.behind || c.during) run.Hold();
        Serving serving(run);
        const ReleaseAtEnd release(run);
        ASSERT_TRUE(serving.listening());
        HttpConnection ahead(serving.port()), caller(serving.port());
        if (c.behind) {
            ASSERT_TRUE(ahead.Send(HttpRequest("POST", "/")));
            ASSERT_TRUE(run.WaitStarted(1));
        }
        // A server that closes early may refuse the rest of the bytes.
        caller.Send(HttpRequest("POST", "/invoke") + c.extra);
        if (c.during) {
            ASSERT_TRUE(run.WaitStarted(1));
        }
        // Once a probe after it is answered, the server has read what came.
        ASSERT_EQ(Exchange(serving.port(), healthz).status, 200);
        if (c.leaves == Leaves::HalfClose || c.leaves == Leaves::HalfCloseThenReset) caller.HalfClose();
        ASSERT_EQ(Exchange(serving.port(), healthz).status, 200);
        if (c.leaves == Leaves::Reset || c.leaves == Leaves::HalfCloseThenReset) caller.Reset();
        ASSERT_EQ(Exchange(serving.port(), healthz).status, 200);
        if (c.closed) {
            EXPECT_TRUE(caller.ClosedByPeer(5000));
        }
        run.Release();
        if (c.behind) {
            EXPECT_EQ(ahead.Read(10000).status, 200);
        }
        std::vector<int> read;
        if (caller.connected()) {
            for (HttpReply reply; (reply = caller.Read(c.read.size() > read.size() ? 10000 : 300)).status != 0;)
                read.push_back(reply.status);
        }
        EXPECT_EQ(read, c.read);
        // Else a reply still going out when the stop comes would keep its
        // connection open for the 2 s of grace.
        ahead.Close();
        caller.Close();
        EXPECT_TRUE(serving.Stop());
        EXPECT_EQ(run.started() - (c.behind ? 1 : 0), c.runs);
        std::vector<std::string> logged;
        for (const std::string& line : serving.lines())
            if (line.find(" POST /invoke ") != std::string::npos) logged.push_back(line);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(" POST /invoke " + std::to_string(c.logged) + " "), std::string::npos) << logged[0];
    }
}

struct ContinueCase {
    const char* name;
    std::string token;  // sent as Bearer
    std::vector<int> statuses;
};

// 100 Continue only once the token is right; a refusal answers at once and
// closes, reading none of the body.
TEST(TriggerServer, ContinueOnlyAfterTheTokenCheck) {
    const ContinueCase cases[] = {
        {"right token", "s3cret", {100, 404}},
        {"wrong token", "guess", {401}},
    };
    RecordedRun run;
    Serving serving(run, "s3cret");
    ASSERT_TRUE(serving.listening());
    for (const ContinueCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(serving.port());
        ASSERT_TRUE(connection.Send("POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + c.token +
                                    "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
        std::vector<int> statuses{connection.Read(5000).status};
        if (statuses[0] == 100) {
            ASSERT_TRUE(connection.Send("body"));
            statuses.push_back(connection.Read(5000).status);
        } else {
            EXPECT_TRUE(connection.ClosedByPeer(5000));
        }
        EXPECT_EQ(statuses, c.statuses);
    }
}

// A body has one deadline for the whole of it, however its bytes trickle
// in: it is answered 408 and closed while they still come.
TEST(TriggerServer, ABodyPastItsDeadlineIsAnswered408) {
    RecordedRun run;
    Serving serving(run, {}, trigger::Limits{.bodyTimeout = std::chrono::milliseconds(500)});
    ASSERT_TRUE(serving.listening());
    HttpConnection connection(serving.port());
    ASSERT_TRUE(connection.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    int sent = 0;
    for (; sent < 100 && !connection.Ready(100); ++sent) connection.Send("a");
    EXPECT_LT(sent, 100) << "the whole body came in before any answer";
    EXPECT_EQ(connection.Read(10000).status, 408);
    EXPECT_TRUE(connection.ClosedByPeer(5000));
    EXPECT_EQ(run.started(), 0);
}

// Stopping while a body comes in: 503 at once, closed; serving then ends
// without waiting for the rest.
TEST(TriggerServer, StopAnswersABodyStillComing503) {
    RecordedRun run;
    Serving serving(run);
    ASSERT_TRUE(serving.listening());
    HttpConnection connection(serving.port());
    ASSERT_TRUE(connection.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
    ASSERT_EQ(Exchange(serving.port(), HttpRequest("GET", "/healthz")).status, 200);
    std::future<bool> stopped = std::async(std::launch::async, [&] { return serving.Stop(); });
    const HttpReply reply = connection.Read(5000);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.Header("connection"), "close");
    EXPECT_TRUE(connection.ClosedByPeer(5000));
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(run.started(), 0);
}

struct ListenCase {
    const char* text;
    bool valid;
    const char* host = "";
    int port = 0;
};

TEST(TriggerListen, HostAndPortOrPortAlone) {
    const ListenCase cases[] = {
        {":8080", true, "", 8080},
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"localhost:1", true, "localhost", 1},
        {"[::1]:65535", true, "::1", 65535},
        {"[::]:80", true, "::", 80},
        {"8080", false},
        {"", false},
        {":", false},
        {":0", false},
        {":65536", false},
        {":99999999999", false},
        {":http", false},
        {": 80", false},
        {":+80", false},
        {"::1:80", false},
        {"[::1:80", false},
        {"[]:80", false},
    };
    for (const ListenCase& c : cases) {
        SCOPED_TRACE(c.text);
        trigger::Address address;
        const sign::Error error = trigger::ParseListen(c.text, address);
        EXPECT_EQ(!error, c.valid) << error.text();
        if (c.valid) {
            EXPECT_EQ(address.host, c.host);
            EXPECT_EQ(address.port, c.port);
        } else {
            EXPECT_NE(error.text().find("SIGN_HTTP_LISTEN="), std::string::npos);
        }
    }
}

}  // namespace
