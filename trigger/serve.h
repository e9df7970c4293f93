#pragma once
// HTTP trigger mode: sign as a process that serves HTTP on a port and does
// one daily run per request, for whatever starts such a process and sends it
// a request per trigger (web functions, custom runtimes that forward HTTP,
// Knative, container services with a scheduler).
//
//   POST / or POST /invoke   one daily run; 200 and the outcome (500 when
//                            the run asks for it), 503 with Retry-After when
//                            `joining` requests have joined the run going on
//   GET /healthz             200 at once, also during a run; needs no token
//   anything else            404 (unknown path) or 405 (other method)
//
// A request body is read within its limit and dropped (more than
// `bodyBytes`: 413). With a token every request but /healthz needs
// "Authorization: Bearer TOKEN", else 401. Nothing in a request reaches the
// run: it reads the process environment only. Runs go one at a time, each
// on a thread of its own; a request that comes while one goes joins it, and
// the outcome of a run whose callers had all gone answers the next request,
// with "Sign-Replay: true" and Age (trigger/runs.h), so that a retry never
// runs the account twice. The target may be in origin or absolute form;
// HTTP/1.1 needs one Host field (trigger/target.h). Each request is one
// access line (trigger/access_line.h).
//
// HTTP itself is Boost.Beast's, on one Boost.Asio event loop that serves
// every connection: a slow or idle peer holds a connection and nothing
// else. Framing is strict (trigger/framing.h): a request whose end is not
// certain is 400 and its connection closed. Pipelined requests are answered
// in order.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "logline/logline.h"

namespace serving {
class StopSignals;
}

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
    // More: 431 (414 when the request line alone is more), closed at once.
    std::size_t headBytes = std::size_t{16} << 10;
    // Requests that may join the run going on; one more is answered 503.
    std::size_t joining = 4;
    // How long the outcome of a run whose callers had all gone is kept for
    // the next request.
    std::chrono::seconds kept{600};
    // Open connections; one more closes, to make room, the one that has
    // waited longest for a request head (or reads the body of a request that
    // runs nothing), or is closed itself when every one has a run or an
    // answer going.
    std::size_t connections = 256;
    std::size_t requestsPerConnection = 100;
    // One deadline for a whole head, from its first byte (on a new
    // connection, from its acceptance), one for a whole body, one for a
    // whole reply.
    std::chrono::milliseconds headTimeout{10000};
    std::chrono::milliseconds bodyTimeout{10000};
    std::chrono::milliseconds writeTimeout{30000};
    // A kept-open connection waits this long for the first byte of its next
    // request.
    std::chrono::milliseconds keepAlive{5000};
    // Once stopping, what a reply still has to go out, and what a closed
    // connection is drained for before its descriptor goes.
    std::chrono::milliseconds grace{2000};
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
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // `token` empty: no request needs one. `now` tells how long an outcome
    // has been kept.
    Server(Run run, std::string token, const logline::Logger& log, const Limits& limits = {},
           Now now = std::chrono::steady_clock::now);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts listening; the error is ready for the log.
    sign::Error Listen(const Address& address);
    // The port listened on (the one the system chose for port 0).
    int port() const;
    // The address listened on, as the start line names it:
    // "[::]:8080 (IPv6 and IPv4)", "0.0.0.0:8080", "127.0.0.1:8080".
    std::string listening() const;
    // Whether only this host can reach it.
    bool loopbackOnly() const;

    // Serves until Stop, then until every connection is done: a running run
    // finishes and is answered, to each request that joined it too. False
    // when accepting failed on its own.
    bool Serve();

    // Stops accepting; closes idle connections and those still reading a
    // head at once, answers those reading a body 503, and so any request
    // that asks for a run from then on; a running run finishes and is
    // answered. Replies still going out get `grace` to end. Callable from
    // any thread, also before Serve.
    void Stop();
    // Stops as Stop does when one of `signals` arrives, with one line that
    // names it. Before Serve, on the thread that calls it.
    void StopOn(serving::StopSignals& signals);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The mode as the process runs it: settings from the environment
// (SIGN_HTTP_LISTEN, SIGN_HTTP_TOKEN; a token no request could carry ends
// it at once), standard error for the log, SIGTERM, SIGINT or SIGHUP to
// stop. Call before any other thread starts: it blocks those signals for
// every thread. Returns the exit status: 0 after a signal, 1 when the mode
// could not start or accepting failed.
int Start(Run run);

}  // namespace trigger
