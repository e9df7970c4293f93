#pragma once
// HTTP trigger mode: sign as a process that serves HTTP on a port and does
// one daily run per request, for whatever starts such a process and sends it
// a request per trigger (web functions, custom runtimes that forward HTTP,
// Knative, container services with a scheduler).
//
//   POST / or POST /invoke   one daily run; 200 and the outcome (500 when
//                            the run asks for it), 503 with Retry-After when
//                            more than `waiting` requests wait for theirs
//   GET /healthz             200 at once, also during a run; needs no token
//   anything else            404 (unknown path) or 405 (other method)
//
// A request body is read and dropped (more than `bodyBytes`: 413). With a
// token every request but /healthz needs "Authorization: Bearer TOKEN", else
// 401. Nothing in a request reaches the run: it reads the process
// environment only. Runs go one at a time (runs/gate.h); a client that goes
// away does not stop a started run. Each request is one access line.
//
// HTTP itself is cpp-httplib's. Connections are served by at most `threads`
// threads, started as connections need them; a kept-open connection holds
// one while it idles, so the bound sits well above what a proxy keeps open.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "logline/logline.h"

namespace trigger {

// What one daily run answers: the outcome document, and whether the
// request's answer is 500 rather than 200.
struct RunAnswer {
    std::string body;  // JSON
    bool failed = false;
};
using Run = std::function<RunAnswer()>;

struct Limits {
    std::size_t bodyBytes = std::size_t{1} << 20;
    std::size_t waiting = 4;
    std::size_t threads = 128;
    std::chrono::seconds readTimeout{10};
    std::chrono::seconds writeTimeout{30};
    std::chrono::seconds keepAlive{5};
    std::chrono::seconds retryAfter{30};
};

struct Address {
    std::string host;  // empty: every interface
    int port = 0;
};

// SIGN_HTTP_LISTEN's value: "HOST:PORT" or ":PORT", an IPv6 host in
// brackets; the port a decimal number 1-65535.
sign::Error ParseListen(std::string_view text, Address& address);

class Server {
public:
    // `token` empty: no request needs one.
    Server(Run run, std::string token, const logline::Logger& log, const Limits& limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts listening; the error is ready for the log.
    sign::Error Listen(const Address& address);
    // The port listened on (the one the system chose for port 0).
    int port() const;

    // Serves until Stop, then until every connection is done: a running run
    // finishes and is answered, waiting requests get 503. False when
    // accepting failed on its own.
    bool Serve();

    // Stops accepting, then turns the waiting requests away; a running run
    // finishes and is answered. Callable from any thread, also before Serve.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The mode as the process runs it: settings from the environment
// (SIGN_HTTP_LISTEN, SIGN_HTTP_TOKEN), standard error for the log, SIGTERM
// or SIGINT to stop. Call before any other thread starts: it blocks both
// signals for every thread. Returns the exit status: 0 after a signal, 1 when
// the mode could not start or accepting failed.
int Start(Run run);

}  // namespace trigger
