#include "trigger/serve.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/environment.h"
#include "common/signal_name.h"
#include "runs/gate.h"
#include "runtime/fault.h"
#include "serving/descriptors.h"
#include "serving/listener.h"
#include "serving/stop_signals.h"
#include "trigger/access_line.h"
#include "trigger/connection.h"
#include "trigger/runs.h"
#include "trigger/token.h"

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

    // The listener's policy (serving/listener.h) keeps accepting through
    // what passes; what does not ends serving.
    void Accept() {
        listener->Start([this](tcp::socket socket) { Admit(std::move(socket)); },
                        [this](const boost::system::error_code& error) {
                            connections.log.Println("HTTP trigger mode: accepting failed:", error.message());
                            failed = true;
                            StopOnLoop();
                        });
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
        if (listener) listener->Close();
        if (signals != nullptr) signals->Cancel();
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
    std::optional<serving::Listener> listener;
    serving::StopSignals* signals = nullptr;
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

// "listen tcp WHERE: STEP: WHY".
sign::Error BindError(const tcp::endpoint& endpoint, const serving::BindFailure& failure) {
    return sign::Error::Of("listen tcp " + serving::Shown(endpoint) + ": " + failure.step + ": " +
                           failure.error.message());
}

}  // namespace

// Every interface: the IPv6 wildcard, which takes IPv4 as well; the IPv4
// one only where this host has no IPv6 at all. An IPv6 bind that fails for
// any other reason (the port taken, by a process listening on IPv6 alone
// among others) fails listening: falling back would leave [::1] reaching
// that other process.
sign::Error Server::Listen(const Address& address) {
    asio::io_context& loop = state_->loop;
    tcp::acceptor acceptor(loop);
    const auto port = static_cast<unsigned short>(address.port);
    if (address.host.empty()) {
        const tcp::endpoint both(asio::ip::address_v6::any(), port);
        serving::BindFailure failure = serving::Bind(acceptor, both);
        if (failure && failure.step == "socket" && failure.error == asio::error::address_family_not_supported) {
            const tcp::endpoint v4(asio::ip::address_v4::any(), port);
            failure = serving::Bind(acceptor, v4);
            if (failure) return BindError(v4, failure);
        } else if (failure) {
            return BindError(both, failure);
        }
    } else {
        boost::system::error_code error;
        serving::BindFailure failure;
        tcp::endpoint tried;
        for (const tcp::endpoint& endpoint : Endpoints(address.host, address.port, error)) {
            tried = endpoint;
            failure = serving::Bind(acceptor, endpoint);
            if (!failure) break;
        }
        if (!acceptor.is_open()) {
            if (failure) return BindError(tried, failure);
            const std::string shown =
                (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":" +
                std::to_string(address.port);
            return sign::Error::Of("listen tcp " + shown + ": " +
                                   (error ? error.message() : std::string("no such host or address")));
        }
    }
    state_->listener.emplace(std::move(acceptor));
    state_->port = state_->listener->local().port();
    return {};
}

std::string Server::listening() const {
    if (!state_->listener) return {};
    const tcp::endpoint local = state_->listener->local();
    const std::string shown = serving::Shown(local);
    if (local.address().is_v6() && local.address().is_unspecified()) return shown + " (IPv6 and IPv4)";
    return shown;
}

bool Server::loopbackOnly() const {
    return state_->listener && state_->listener->local().address().is_loopback();
}

int Server::port() const { return state_->port; }

bool Server::Serve() {
    if (state_->listener && state_->listener->open()) state_->Accept();
    state_->loop.run();
    for (std::thread& runner : state_->runners)
        if (runner.joinable()) runner.join();
    return !state_->failed;
}

void Server::StopOn(serving::StopSignals& signals) {
    state_->signals = &signals;
    signals.Watch(state_->loop, [this](int signal) {
        state_->connections.log.Println(sign::SignalName(signal),
                                        "received: no new requests; a running run is finished and answered first");
        Stop();
    });
}

void Server::Stop() {
    if (state_->stopped.exchange(true)) return;
    // Nor does a request start a run in the meantime.
    state_->gate.HoldBack();
    asio::post(state_->loop, [state = state_.get()] { state->StopOnLoop(); });
}

int Start(Run run) {
    serving::StopSignals signals;
    const logline::Logger log = logline::Logger::Stderr();
    serving::RaiseDescriptorLimit();

    Address address;
    if (const sign::Error wrong = ParseListen(sign::GetEnvironment("SIGN_HTTP_LISTEN"), address)) {
        log.Println(wrong);
        return 1;
    }
    const std::string token = sign::GetEnvironment("SIGN_HTTP_TOKEN");
    if (const sign::Error unusable = TokenProblem(token)) {
        log.Println(unusable);
        return 1;
    }
    Limits limits;
    // Those open now, and the server's: the loop's and the listener's.
    limits.connections = serving::CappedConnections(
        limits.connections, serving::OpenDescriptors() + serving::kLoopDescriptors + 1, log);
    Server server(std::move(run), token, log, limits);
    if (const sign::Error failed = server.Listen(address)) {
        log.Println(failed);
        return 1;
    }
    log.Println("HTTP trigger mode: listening on", server.listening());
    if (token.empty() && !server.loopbackOnly())
        log.Println("HTTP trigger mode: SIGN_HTTP_TOKEN is empty, so anyone who reaches the port can start runs; "
                    "set it whenever others can reach it");

    server.StopOn(signals);
    return server.Serve() ? 0 : 1;
}

}  // namespace trigger
