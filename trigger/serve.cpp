#include "trigger/serve.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include "common/environment.h"
#include "runs/gate.h"
#include "runtime/fault.h"
#include "trigger/access_line.h"
#include "trigger/connection.h"
#include "trigger/runs.h"

namespace trigger {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
    State(Run run, std::string token, const logline::Logger& log, const Limits& limits, Now now)
        : run(std::move(run)),
          connections{limits, std::move(token), log, false, {}, {}},
          asked(limits.joining, limits.kept, log, std::move(now)) {
        connections.startRun = [this](std::shared_ptr<Connection> connection) { StartRun(std::move(connection)); };
    }

    void Accept() {
        acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (!acceptor.is_open()) return;
            if (error) {
                AcceptFailed(error);
                return;
            }
            Admit(std::move(socket));
            Accept();
        });
    }

    // Out of descriptors or memory: the queue is taken up again a little
    // later rather than in a busy loop; a connection closing frees one.
    // Anything else but a connection that was gone before it was taken ends
    // serving.
    void AcceptFailed(boost::system::error_code error) {
        if (error == asio::error::connection_aborted || error == std::errc::protocol_error) {
            Accept();
            return;
        }
        if (error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
            error == std::errc::no_buffer_space || error == std::errc::not_enough_memory) {
            pause.expires_after(std::chrono::milliseconds(100));
            pause.async_wait([this](boost::system::error_code waited) {
                if (!waited && acceptor.is_open()) Accept();
            });
            return;
        }
        connections.log.Println("HTTP trigger mode: accepting failed:", error.message());
        failed = true;
        StopOnLoop();
    }

    // Beyond the limit the connection that has waited longest for a request
    // head makes room, among those whose closing costs no caller an answer
    // (Connection::Replaceable): one kept open after its answer or just
    // opened, as nginx does, and one that has sent only part of a head as
    // well, so that callers trickling heads cannot hold every place while a
    // newcomer, a probe or a trigger, is always the youngest and gets through.
    // With none of them, the newcomer goes.
    void Admit(tcp::socket socket) {
        if (connections.open.size() >= connections.limits.connections) {
            Connection* longest = nullptr;
            for (Connection* open : connections.open)
                if (open->Replaceable() && (longest == nullptr || open->waitingSince() < longest->waitingSince()))
                    longest = open;
            if (longest == nullptr) {
                boost::system::error_code ignored;
                socket.close(ignored);
                return;
            }
            longest->Close();
        }
        std::make_shared<Connection>(std::move(socket), connections)->Start();
    }

    // A request that asks for a run joins the one going on, or gets a kept
    // outcome (trigger/runs.h); else its run starts on a thread of its own,
    // through the gate, whose last act is to hand the outcome to the loop,
    // which joins the thread there.
    void StartRun(std::shared_ptr<Connection> connection) {
        if (connections.stopping) {
            connection->Ran(RunOutcome{RunOutcome::Kind::Refused, {}, {}});
            return;
        }
        if (!asked.Ask(std::move(connection))) return;
        const auto runner = runners.emplace(runners.end());
        try {
            *runner = std::thread([this, runner, work = asio::make_work_guard(loop)]() mutable {
                RunOutcome outcome;
                {
                    // Refused once the server stops.
                    const runs::Gate::Turn turn = gate.Enter();
                    if (!turn) {
                        outcome.kind = RunOutcome::Kind::Refused;
                    } else {
                        try {
                            outcome.answer = run();
                            outcome.kind = RunOutcome::Kind::Answered;
                        } catch (...) {
                            outcome.kind = RunOutcome::Kind::Fault;
                            LogFault();
                        }
                    }
                }
                asio::post(loop, [this, runner, outcome = std::move(outcome)] {
                    runner->join();
                    runners.erase(runner);
                    asked.Ended(outcome);
                });
            });
        } catch (const std::system_error&) {
            runners.erase(runner);
            asked.Ended(RunOutcome{RunOutcome::Kind::Refused, {}, {}});
        }
    }

    // The answer says nothing of a run's fault; the log does, in a line of
    // its own. Wording it may itself run out of memory: the server goes on.
    void LogFault() noexcept {
        try {
            connections.log.Println("HTTP trigger mode: the run failed:", runtime::CurrentFaultText());
        } catch (...) {
        }
    }

    // No waiting request is turned away before the listening socket is
    // closed: one told "busy" could come back at once and be let in by a
    // server that is about to go.
    void StopOnLoop() {
        if (connections.stopping) return;
        connections.stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        pause.cancel();
        // Closing takes a connection off the list.
        for (auto at = connections.open.begin(); at != connections.open.end();) (*at++)->Stopping();
        gate.Close();
    }

    Run run;
    Connections connections;
    runs::Gate gate;
    // Declared after what its handlers use, so that it goes first.
    asio::io_context loop{1};
    // Holds connections, whose sockets are the loop's: goes before it.
    Runs asked;
    tcp::acceptor acceptor{loop};
    asio::steady_timer pause{loop};
    std::list<std::thread> runners;
    int port = 0;
    bool failed = false;
    std::atomic<bool> stopped{false};
};

Server::Server(Run run, std::string token, const logline::Logger& log, const Limits& limits, Now now)
    : state_(std::make_unique<State>(std::move(run), std::move(token), log, limits, std::move(now))) {}

Server::~Server() = default;

namespace {

// The addresses a host stands for, numeric ones without asking a resolver.
std::vector<tcp::endpoint> Endpoints(const std::string& host, int port, boost::system::error_code& error) {
    const auto number = static_cast<unsigned short>(port);
    boost::system::error_code not_numeric;
    const asio::ip::address address = asio::ip::make_address(host, not_numeric);
    if (!not_numeric) return {tcp::endpoint(address, number)};
    asio::io_context resolving;
    tcp::resolver resolver(resolving);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, error);
    std::vector<tcp::endpoint> endpoints;
    if (!error)
        for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    return endpoints;
}

// SO_REUSEADDR alone: SO_REUSEPORT would let a second process listen on the
// same port and take a share of the requests without anyone noticing.
boost::system::error_code Bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (error) return error;
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    // The IPv6 wildcard takes IPv4 as well.
    if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return error;
}

}  // namespace

sign::Error Server::Listen(const Address& address) {
    tcp::acceptor& acceptor = state_->acceptor;
    boost::system::error_code error;
    // Every interface: the IPv6 wildcard where the system has IPv6; else
    // the IPv4 one.
    const std::vector<std::string> hosts =
        address.host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{address.host};
    for (const std::string& host : hosts) {
        for (const tcp::endpoint& endpoint : Endpoints(host, address.port, error)) {
            error = Bind(acceptor, endpoint);
            if (!error) break;
        }
        if (acceptor.is_open()) break;
    }
    if (!acceptor.is_open()) {
        const std::string shown =
            (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":" +
            std::to_string(address.port);
        return sign::Error::Of("listen tcp " + shown + ": " +
                               (error ? error.message() : std::string("no such host or address")));
    }
    state_->port = acceptor.local_endpoint(error).port();
    return {};
}

int Server::port() const { return state_->port; }

bool Server::Serve() {
    if (state_->acceptor.is_open()) state_->Accept();
    state_->loop.run();
    for (std::thread& runner : state_->runners)
        if (runner.joinable()) runner.join();
    return !state_->failed;
}

void Server::Stop() {
    if (state_->stopped.exchange(true)) return;
    // Nor does a request start a run in the meantime.
    state_->gate.HoldBack();
    asio::post(state_->loop, [state = state_.get()] { state->StopOnLoop(); });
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
