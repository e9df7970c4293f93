#include "trigger/serve.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/environment.h"
#include "runs/gate.h"

// The whole cpp-httplib of Debian's source package (scripts/httplib-source),
// compiled into this file alone. Its namespace is renamed so that it cannot
// meet the shared library of the same name that the stand-in service links:
// a program holding both (the tests) keeps two separate copies. poll(2)
// instead of select(2), which fails every connection above descriptor 1023.
#define CPPHTTPLIB_USE_POLL
// Room for a burst of connections (a proxy opening several at once) while
// the accepting thread hands the previous ones on.
#define CPPHTTPLIB_LISTEN_BACKLOG 128
#define httplib sign_httplib
#include "httplib.h"
#undef httplib

namespace trigger {
namespace {

using Clock = std::chrono::steady_clock;
namespace http = sign_httplib;

// Connection threads, started as connections need them, never more than
// `most`; connections beyond wait in order for a thread to come free.
// cpp-httplib's own pool starts a fixed number up front, so that as many idle
// kept-open connections would keep every later one out.
class Workers final : public http::TaskQueue {
public:
    explicit Workers(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {}
    ~Workers() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        const std::lock_guard<std::mutex> hold(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < most_) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // No thread now: a running one takes the job when it is free.
            }
        }
        more_.notify_one();
    }

    // Runs every job queued so far (each closes its connection), then joins.
    void shutdown() override {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        more_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            more_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (jobs_.empty()) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// When the request on this thread began (its head read). cpp-httplib serves
// a connection's requests one after another on one thread, from the
// pre-routing handler to the logger, so the access line finds it here.
thread_local std::optional<Clock::time_point> request_began;

constexpr std::string_view kBearer = "Bearer ";

bool SameNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Every byte is looked at whatever the others are, so the time taken tells
// nothing about how much of a guess was right.
bool SameInConstantTime(std::string_view given, std::string_view expected) {
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    const std::size_t length = std::max(given.size(), expected.size());
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        difference |= static_cast<unsigned char>(a ^ b);
    }
    return difference == 0;
}

// Printable ASCII stays, everything else shows as %XX: a request line must
// not be able to write a log line of its own. A target's own %XX stay as
// they came.
std::string Printable(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            shown += escaped;
        }
    }
    return shown.empty() ? "-" : shown;
}

std::string Seconds(Clock::duration took) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(took).count());
    return text;
}

void Answer(http::Response& response, int status, std::string_view message) {
    response.status = status;
    response.set_content("{\"error\":\"" + std::string(message) + "\"}", "application/json");
}

bool CarriesBody(const http::Request& request) {
    return request.has_header("Transfer-Encoding") ||
           (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
}

}  // namespace

sign::Error ParseListen(std::string_view text, Address& address) {
    const auto invalid = [&] {
        return sign::Error::Of("SIGN_HTTP_LISTEN=\"" + Printable(text) +
                               "\" is not HOST:PORT or :PORT with a port from 1 to 65535");
    };
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.starts_with('[') != host.ends_with(']') || (host.starts_with('[') && host.size() < 3)) return invalid();
    const bool bracketed = host.starts_with('[');
    if (bracketed) host = host.substr(1, host.size() - 2);
    // An IPv6 address only in brackets: "::1:80" could be either.
    if (host.find_first_of("[]") != std::string_view::npos || (!bracketed && host.find(':') != std::string_view::npos))
        return invalid();
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return invalid();
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return invalid();
    address.host = std::string(host);
    address.port = number;
    return {};
}

struct Server::State {
    State(Run run, std::string token, const logline::Logger& log, const Limits& limits)
        : run(std::move(run)), token(std::move(token)), log(log), limits(limits), gate(limits.waiting) {}

    // Answers a request whose body, if any, has been read.
    void Route(const http::Request& request, http::Response& response) {
        if (request.path == "/healthz") {
            if (request.method == "GET" || request.method == "HEAD") {
                response.status = 200;
                response.set_content("{\"status\":\"ok\"}", "application/json");
            } else {
                response.set_header("Allow", "GET, HEAD");
                Answer(response, 405, "method not allowed");
            }
            return;
        }
        if (!token.empty()) {
            const std::string authorization = request.get_header_value("Authorization");
            const bool bearer = authorization.size() >= kBearer.size() &&
                                SameNoCase(std::string_view(authorization).substr(0, kBearer.size()), kBearer);
            if (!bearer || !SameInConstantTime(std::string_view(authorization).substr(kBearer.size()), token)) {
                response.set_header("WWW-Authenticate", "Bearer");
                Answer(response, 401, "unauthorized");
                return;
            }
        }
        if (request.path != "/" && request.path != "/invoke") {
            Answer(response, 404, "not found");
            return;
        }
        if (request.method != "POST") {
            response.set_header("Allow", "POST");
            Answer(response, 405, "method not allowed");
            return;
        }
        const runs::Gate::Turn turn = gate.Enter();
        if (!turn) {
            response.set_header("Retry-After", std::to_string(limits.retryAfter.count()));
            Answer(response, 503, "busy");
            return;
        }
        const RunAnswer answer = run();
        response.status = answer.failed ? 500 : 200;
        response.set_content(answer.body, "application/json");
    }

    void Configure() {
        server.new_task_queue = [this] { return new Workers(limits.threads); };
        server.set_read_timeout(limits.readTimeout);
        server.set_write_timeout(limits.writeTimeout);
        server.set_keep_alive_timeout(limits.keepAlive.count());
        server.set_keep_alive_max_count(100);
        server.set_payload_max_length(limits.bodyBytes);
        // A reply leaves as head and body in two writes; waiting for the
        // peer's acknowledgement of the first would add its delayed-ACK time
        // (40 ms) to every answer. Accepted sockets inherit it on Linux.
        server.set_tcp_nodelay(true);
        // SO_REUSEADDR alone: cpp-httplib's default adds SO_REUSEPORT, which
        // would let a second process listen on the same port and take a
        // share of the requests without anyone noticing.
        server.set_socket_options([](int socket) {
            const int yes = 1;
            ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });

        // Requests without a body are answered here, before cpp-httplib
        // would wait for one: it reads a POST without Content-Length to the
        // end of the connection.
        server.set_pre_routing_handler([this](const http::Request& request, http::Response& response) {
            request_began = Clock::now();
            // What kind of body it is does not matter: a multipart type
            // would have cpp-httplib parse it.
            const_cast<http::Request&>(request).headers.erase("Content-Type");
            const bool body_method = request.method == "POST" || request.method == "PUT" ||
                                     request.method == "PATCH" || request.method == "DELETE";
            if (body_method && CarriesBody(request)) return http::Server::HandlerResponse::Unhandled;
            Route(request, response);
            return http::Server::HandlerResponse::Handled;
        });
        const auto with_body = [this](const http::Request& request, http::Response& response,
                                      const http::ContentReader& content) {
            std::size_t read = 0;
            const bool whole = content([&](const char*, std::size_t length) {
                read += length;
                return read <= limits.bodyBytes;
            });
            if (!whole) {
                // The rest of the body may still be on its way, and what
                // follows it on this connection is no request: the client is
                // asked to close it.
                response.set_header("Connection", "close");
                if (read > limits.bodyBytes || response.status == 413)
                    Answer(response, 413, "request body too large");
                else
                    Answer(response, 400, "request body cut off");
                return;
            }
            Route(request, response);
        };
        server.Post(".*", with_body);
        server.Put(".*", with_body);
        server.Patch(".*", with_body);
        server.Delete(".*", with_body);

        // A fault in a run is answered without its text (cpp-httplib's own
        // answer would carry what() in a header).
        server.set_exception_handler([](const http::Request&, http::Response& response, std::exception_ptr) {
            Answer(response, 500, "internal error");
        });

        server.set_logger([this](const http::Request& request, const http::Response& response) {
            const Clock::duration took = request_began ? Clock::now() - *request_began : Clock::duration::zero();
            request_began.reset();
            const std::string target = request.target.substr(0, request.target.find('?'));
            log.Println(Printable(request.method), Printable(target), response.status, Seconds(took));
        });
    }

    Run run;
    const std::string token;
    const logline::Logger log;
    const Limits limits;
    runs::Gate gate;
    http::Server server;
    int port = 0;
    std::atomic<bool> stopped{false};
    std::atomic<bool> serving{false};
    std::atomic<bool> finished{false};
};

Server::Server(Run run, std::string token, const logline::Logger& log, const Limits& limits)
    : state_(std::make_unique<State>(std::move(run), std::move(token), log, limits)) {
    state_->Configure();
}

Server::~Server() = default;

sign::Error Server::Listen(const Address& address) {
    http::Server& server = state_->server;
    const auto bind = [&](const std::string& host) {
        if (address.port != 0) return server.bind_to_port(host, address.port, AI_PASSIVE) ? address.port : -1;
        return server.bind_to_any_port(host, AI_PASSIVE);
    };
    errno = 0;
    // Every interface: the IPv6 wildcard, which takes IPv4 as well, where
    // the system has IPv6; else the IPv4 one.
    int port = bind(address.host.empty() ? "::" : address.host);
    if (port < 0 && address.host.empty()) port = bind("0.0.0.0");
    if (port < 0) {
        const std::string shown =
            (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":" +
            std::to_string(address.port);
        return sign::Error::Of("listen tcp " + shown + ": " +
                               (errno != 0 ? std::strerror(errno) : "no such host or address"));
    }
    state_->port = port;
    return {};
}

int Server::port() const { return state_->port; }

bool Server::Serve() {
    state_->serving = true;
    if (state_->stopped) return true;
    const bool accepted = state_->server.listen_after_bind();
    state_->finished = true;
    return accepted || state_->stopped;
}

void Server::Stop() {
    if (state_->stopped.exchange(true)) return;
    // No waiting request is answered before the listening socket is closed:
    // one told "busy" could come back at once and be let in by a server that
    // is about to go. Nor does one get its run in the meantime.
    state_->gate.HoldBack();
    if (state_->serving) {
        // Serve may be between its start and cpp-httplib's accepting loop,
        // whose stop only works once it runs.
        while (!state_->server.is_running() && !state_->finished) std::this_thread::yield();
        state_->server.stop();
    }
    state_->gate.Close();
}

namespace {

// SIGTERM and SIGINT, blocked in every thread and taken by one that waits
// for them, so that stopping runs as ordinary code rather than in a signal
// handler.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

}  // namespace

int Start(Run run) {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const logline::Logger log = logline::Logger::Stderr();

    Address address;
    if (const sign::Error wrong = ParseListen(sign::GetEnvironment("SIGN_HTTP_LISTEN"), address)) {
        log.Println(wrong);
        return 1;
    }
    Server server(std::move(run), sign::GetEnvironment("SIGN_HTTP_TOKEN"), log);
    if (const sign::Error failed = server.Listen(address)) {
        log.Println(failed);
        return 1;
    }
    log.Println("HTTP trigger mode: listening on port", server.port());

    std::atomic<bool> served{false};
    std::thread stopper([&] {
        int which = 0;
        sigwait(&signals, &which);
        if (served) return;
        log.Println(which == SIGINT ? "SIGINT" : "SIGTERM", "received: no new requests; a running run is finished and answered first");
        server.Stop();
    });
    const bool accepted = server.Serve();
    served = true;
    // Wakes the waiting thread when serving ended on its own; after a signal
    // it has gone already and this does nothing.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return accepted ? 0 : 1;
}

}  // namespace trigger
