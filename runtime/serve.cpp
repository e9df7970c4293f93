#include "runtime/serve.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/environment.h"
#include "common/one_line.h"
#include "common/signal_name.h"
#include "runtime/protocol.h"
#include "runtime/session.h"
#include "serving/descriptors.h"
#include "serving/listener.h"
#include "serving/stop_signals.h"

namespace runtime {

namespace asio = boost::asio;
using serving::Tcp;

namespace {

// ---- Listening ---------------------------------------------------------------

// A bound loopback socket, accepting on the server's loop once started.
class TcpListener : public Listener {
public:
    TcpListener(Socket socket, Tcp protocol, std::string address, int port)
        : socket_(std::move(socket)), protocol_(protocol), address_(std::move(address)), port_(port) {}

    void Start(asio::io_context& loop, Sink& sink) override {
        Tcp::acceptor acceptor(loop);
        boost::system::error_code error;
        acceptor.assign(protocol_, socket_.get(), error);
        if (error) {
            sink.Failed("accept tcp " + address_ + ": " + error.message());
            return;
        }
        socket_.Release();
        const std::lock_guard<std::mutex> hold(mutex_);
        loop_ = &loop;
        sink_ = &sink;
        listener_.emplace(std::move(acceptor));
        listener_->Start([&sink](Tcp::socket socket) { sink.Take(Socket(socket.release())); },
                         [this, &sink](const boost::system::error_code& failed) {
                             sink.Failed("accept tcp " + address_ + ": " + failed.message());
                         });
        if (stopped_) Post();
    }
    void Close() override {
        if (listener_) listener_->Close();
    }
    void LoopEnded() override {
        const std::lock_guard<std::mutex> hold(mutex_);
        listener_.reset();
        loop_ = nullptr;
    }
    int port() const override { return port_; }
    void Stop() override {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopped_ = true;
        if (loop_ != nullptr) Post();
    }

private:
    void Post() {
        asio::post(*loop_, [this] {
            if (!listener_->open()) return;
            listener_->Close();
            sink_->Failed("accept tcp " + address_ + ": listener closed");
        });
    }

    Socket socket_;
    const Tcp protocol_;
    const std::string address_;
    const int port_;
    std::mutex mutex_;
    asio::io_context* loop_ = nullptr;
    Sink* sink_ = nullptr;
    bool stopped_ = false;
    std::optional<serving::Listener> listener_;
};

bool IsLoopback(const addrinfo& a) {
    if (a.ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a.ai_addr);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.ai_addr);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// Decimal digits alone, at most five of them: no sign, no white space, no
// service name (the resolver would read "http" as 80 and "+80" as 80).
bool IsPortNumber(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::stoul(std::string(text)) <= 65535;
}

// The text as a log line may show it: control bytes as \xNN, so that a
// setting holding a newline still makes one line.
std::string Printable(std::string_view text) { return sign::Printable(text, sign::Escape::Backslash); }

Tcp::endpoint EndpointOf(const addrinfo& a) {
    Tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a.ai_addr, a.ai_addrlen);
    endpoint.resize(a.ai_addrlen);
    return endpoint;
}

// ---- Serving -----------------------------------------------------------------

void SendWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// A connection's descriptor as a socket of the loop, whatever its family.
bool Adopt(Socket& socket, Session::Socket& into) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    const int family = address.ss_family;
    const asio::generic::stream_protocol protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
    boost::system::error_code error;
    into.assign(protocol, socket.get(), error);
    if (error) return false;
    socket.Release();
    return true;
}

const json::RawValue kNoId;

}  // namespace

struct RpcServer::State : Listener::Sink {
    State(Handler handler, const logline::Logger& log, const RpcLimits& limits, SetVariable set)
        : invoker(std::move(handler), std::move(set)), connections(limits, invoker), log(log) {
        connections.invoke = [this](Job job) { Queue(std::move(job)); };
    }

    void Take(Socket socket) override {
        asio::post(loop, [this, socket = std::move(socket)]() mutable { Admit(std::move(socket)); });
    }
    void Failed(std::string error) override {
        asio::post(loop, [this, error = std::move(error)] {
            log.Println(error);
            log.Println("accept should not have returned");
            status = 1;
            StopOnLoop();
        });
    }

    // At the cap the oldest connection that has not sent a whole line makes
    // room (and is told why): connections that send nothing, or a byte now
    // and then, lock nobody out. With none such, the newcomer is told and
    // goes.
    void Admit(Socket socket) {
        if (connections.stopping) return;
        if (connections.open.size() >= connections.limits.connections) {
            Session* oldest = nullptr;
            for (Session* open : connections.open)
                if (open->unproven() && (oldest == nullptr || open->accepted() < oldest->accepted())) oldest = open;
            const std::string busy = ErrorReply(kNoId, kServerBusy, "Server busy", "too many connections");
            if (oldest == nullptr) {
                SendWhole(socket.get(), busy + "\n");
                return;
            }
            oldest->Evict(busy);
        }
        Session::Socket adopted(loop);
        if (!Adopt(socket, adopted)) return;
        std::make_shared<Session>(std::move(adopted), connections)->Start();
    }

    void Queue(Job job) {
        if (connections.stopping) return Refuse(std::move(job), "the adapter is stopping");
        waiting.push_back(std::move(job));
        Next();
    }

    void Refuse(Job job, std::string_view why) {
        std::optional<std::string> reply;
        if (!job.call.id.absent()) reply = ErrorReply(job.call.id, kServerBusy, "Server busy", why);
        job.connection->Ran(std::move(reply), std::move(job.held), job.batch);
    }

    // The next invocation on a thread of its own, once the one before has
    // ended; its answer is handed back on the loop, which joins the thread.
    void Next() {
        if (running || waiting.empty() || connections.stopping) return;
        auto job = std::make_shared<Job>(std::move(waiting.front()));
        waiting.pop_front();
        running = true;
        try {
            runner = std::thread([this, job, work = asio::make_work_guard(loop)]() mutable {
                std::optional<std::string> reply;
                try {
                    reply = Run(job->call, invoker);
                } catch (...) {
                    // Only running out of memory gets here: invocation faults
                    // are answered by the invocation itself.
                    if (!job->call.id.absent()) reply = ErrorReply(job->call.id, kInternalError, "Internal error");
                }
                job->call = {};
                // The job's last owner is the loop: its connection goes there.
                asio::post(loop, [this, job = std::move(job), reply = std::move(reply)]() mutable {
                    runner.join();
                    running = false;
                    job->connection->Ran(std::move(reply), std::move(job->held), job->batch);
                    job.reset();
                    Next();
                });
            });
        } catch (const std::system_error&) {
            running = false;
            Refuse(std::move(*job), "no thread for the call");
            Next();
        }
    }

    void StopOnLoop() {
        if (connections.stopping) return;
        connections.stopping = true;
        if (listener != nullptr) listener->Close();
        if (signals != nullptr) signals->Cancel();
        working.reset();
        // Stopping may close a connection, which takes it off the list.
        for (auto at = connections.open.begin(); at != connections.open.end();) (*at++)->Stopping();
        while (!waiting.empty()) {
            Job job = std::move(waiting.front());
            waiting.pop_front();
            Refuse(std::move(job), "the adapter is stopping");
        }
    }

    Invoker invoker;
    Sessions connections;
    logline::Logger log;
    std::deque<Job> waiting;
    bool running = false;
    std::thread runner;
    int status = 0;
    Listener* listener = nullptr;
    serving::StopSignals* signals = nullptr;
    std::atomic<bool> stopped{false};
    // Declared after what its handlers use, so that it goes first.
    asio::io_context loop{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> working{asio::make_work_guard(loop)};
};

RpcServer::RpcServer(Handler handler, const logline::Logger& log, const RpcLimits& limits, SetVariable set)
    : state_(std::make_unique<State>(std::move(handler), log, limits, std::move(set))) {}

RpcServer::~RpcServer() {
    if (state_->runner.joinable()) state_->runner.join();
}

int RpcServer::Serve(Listener& listener) {
    state_->listener = &listener;
    listener.Start(state_->loop, *state_);
    state_->loop.run();
    listener.LoopEnded();
    if (state_->runner.joinable()) state_->runner.join();
    return state_->status;
}

void RpcServer::Stop() {
    if (state_->stopped.exchange(true)) return;
    asio::post(state_->loop, [state = state_.get()] { state->StopOnLoop(); });
}

void RpcServer::StopOn(serving::StopSignals& signals) {
    state_->signals = &signals;
    signals.Watch(state_->loop, [state = state_.get()](int signal) {
        state->log.Println(std::string(sign::SignalName(signal)) +
                           " received: no new invocations; a running one is finished and answered first");
        state->stopped = true;
        state->StopOnLoop();
    });
}

Listening ListenTcp(const std::string& address) {
    const std::size_t colon = address.find(':');
    const std::string host = address.substr(0, colon);
    const std::string service = colon == std::string::npos ? "" : address.substr(colon + 1);
    const std::string failed = "listen tcp " + Printable(address) + ": ";

    // The resolver reads a port loosely: "99999" would be port 34463,
    // "65536" any free port, "http" 80 and " 80" 80.
    if (!IsPortNumber(service)) return Listening{nullptr, failed + "invalid port"};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return Listening{nullptr, failed + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc))};
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, ::freeaddrinfo);
    const addrinfo* chosen = nullptr;
    for (const int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* a = found; a != nullptr && chosen == nullptr; a = a->ai_next) {
            if (a->ai_family == family && IsLoopback(*a)) chosen = a;
        }
    }
    if (chosen == nullptr) return Listening{nullptr, failed + host + " has no loopback address"};

    const Tcp::endpoint endpoint = EndpointOf(*chosen);
    asio::io_context binding;
    Tcp::acceptor acceptor(binding);
    if (const serving::BindFailure failure = serving::Bind(acceptor, endpoint)) {
        return Listening{nullptr,
                         "listen tcp " + serving::Shown(endpoint) + ": " + failure.step + ": " + failure.error.message()};
    }
    boost::system::error_code ignored;
    const Tcp::endpoint bound = acceptor.local_endpoint(ignored);
    Socket socket(acceptor.release(ignored));
    return Listening{
        std::make_unique<TcpListener>(std::move(socket), bound.protocol(), serving::Shown(bound), bound.port()), {}};
}

bool IsPort(std::string_view text) { return IsPortNumber(text) && std::stoul(std::string(text)) != 0; }

namespace {

// The port checked, listening, the handler there: else the one line that
// says why not, and the listener stays empty.
Listening Prepare(const std::string& port, const Handler& handler, const logline::Logger& log, const Listen& listen) {
    // Port 0 would listen where no platform can reach it.
    if (!IsPort(port)) {
        log.Println("listen tcp localhost:" + Printable(port) + ": invalid port");
        return {};
    }
    Listening listening = listen("localhost:" + port);
    if (!listening.listener) {
        log.Println(listening.error);
        return {};
    }
    // The handler is the invocation service's one part that can be missing.
    if (!handler) {
        log.Println("failed to register handler function");
        return {};
    }
    return listening;
}

// The limits, with no more connections than the descriptor limit leaves
// beside those open now (the listener among them), the loop's and a run's.
RpcLimits Capped(RpcLimits limits, const logline::Logger& log) {
    limits.connections = serving::CappedConnections(
        limits.connections, serving::OpenDescriptors() + serving::kLoopDescriptors, log);
    return limits;
}

}  // namespace

int Serve(const std::string& port, Handler handler, const logline::Logger& log, const Listen& listen,
          const RpcLimits& limits, SetVariable set) {
    const Listening listening = Prepare(port, handler, log, listen);
    if (!listening.listener) return 1;
    RpcServer server(std::move(handler), log, Capped(limits, log), std::move(set));
    return server.Serve(*listening.listener);
}

int Start(Handler handler) {
    serving::StopSignals signals;
    serving::RaiseDescriptorLimit();
    // Line buffers of a megabyte and more are mapped and unmapped whole,
    // never kept in an arena: without this the allocator raises the bound
    // after the first large one is freed, and a flood of long lines would
    // leave its memory with the process.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const logline::Logger log = logline::Logger::Stderr();
    const Listening listening = Prepare(sign::GetEnvironment("_LAMBDA_SERVER_PORT"), handler, log, ListenTcp);
    if (!listening.listener) return 1;
    RpcServer server(std::move(handler), log, Capped({}, log));
    server.StopOn(signals);
    return server.Serve(*listening.listener);
}

}  // namespace runtime
