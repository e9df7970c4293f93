#include "runtime/serve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/environment.h"
#include "runtime/protocol.h"

namespace runtime {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() { Close(); }

void Socket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// ---- Listening ---------------------------------------------------------------

class TcpListener : public Listener {
public:
    TcpListener(Socket socket, std::string address, int port)
        : socket_(std::move(socket)), address_(std::move(address)), port_(port) {}

    Socket Accept(std::string& error) override {
        for (;;) {
            const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) return Socket(fd);
            switch (errno) {
                // A connection that went away before it was taken, or a
                // network error passed on: not the listener's failure.
                case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
                case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
                    continue;
                // Out of descriptors or memory for a moment: connections
                // that end free them, so wait a little instead of ending.
                case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                default:
                    error = "accept tcp " + address_ + ": " + ErrnoText(errno);
                    // A Stop() that caused this has returned before the
                    // listener may go.
                    const std::lock_guard<std::mutex> stopped(stopping_);
                    return Socket();
            }
        }
    }

    int port() const override { return port_; }
    void Stop() override {
        const std::lock_guard<std::mutex> stopping(stopping_);
        ::shutdown(socket_.fd(), SHUT_RDWR);
    }

private:
    Socket socket_;
    std::string address_;
    int port_;
    std::mutex stopping_;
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

bool IsServiceName(std::string_view text) {
    return (text.front() >= 'a' && text.front() <= 'z') || (text.front() >= 'A' && text.front() <= 'Z');
}

bool IsPortNumber(std::string_view text) {
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::stoul(std::string(text)) <= 65535;
}

std::string Shown(const sockaddr* address) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// ---- Serving -----------------------------------------------------------------

// Bytes of requests held by all connections together.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t total) : left_(total) {}
    bool Take(std::size_t bytes) {
        std::size_t left = left_.load();
        do {
            if (left < bytes) return false;
        } while (!left_.compare_exchange_weak(left, left - bytes));
        return true;
    }
    void Give(std::size_t bytes) { left_ += bytes; }

private:
    std::atomic<std::size_t> left_;
};

// A share of the budget, given back when it goes.
class Held {
public:
    Held(ByteBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
    Held(Held&& other) noexcept : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
        if (bytes_ != 0) budget_->Give(bytes_);
    }

private:
    ByteBudget* budget_;
    std::size_t bytes_;
};

void SendWhole(int fd, std::string_view bytes, int flags) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

const json::RawValue kNoId;

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, Socket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads lines until the peer stops sending, a line is too long or the
    // byte budget runs out. The connection closes when the reader and every
    // call have let go of it.
    void Read();
    // Writes one reply line whole, under the connection's lock. A write that
    // fails or times out ends the connection.
    void Send(const std::string& line);

private:
    void Line(std::string line, Held held);
    void StartCall(Call call, Held held);

    Server& server_;
    Socket socket_;
    std::mutex writing_;
    bool broken_ = false;
    std::atomic<std::size_t> calls_{0};
};

class Server {
public:
    Server(Handler handler, SetVariable set, const Limits& limits)
        : invoker(std::move(handler), std::move(set)), limits(limits), budget(limits.heldBytes) {}

    // Returns the error that ended accepting.
    std::string AcceptLoop(Listener& listener) {
        for (;;) {
            std::string error;
            Socket socket = listener.Accept(error);
            if (!socket.valid()) return error;
            Admit(std::move(socket));
        }
    }

    // Wakes every reader and waits until every connection has closed.
    void CloseAll() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        closed_.wait(hold, [this] { return fds_.empty(); });
    }

    void Register(int fd) {
        const std::lock_guard<std::mutex> hold(mutex_);
        fds_.insert(fd);
    }
    // Closes the socket under the lock, so CloseAll never meets a number
    // that has been reused.
    void Unregister(Socket& socket) {
        const std::lock_guard<std::mutex> hold(mutex_);
        fds_.erase(socket.fd());
        socket.Close();
        closed_.notify_all();
    }

    Invoker invoker;
    const Limits limits;
    ByteBudget budget;

private:
    void Admit(Socket socket) {
        const timeval timeout{.tv_sec = static_cast<time_t>(limits.sendTimeout.count()), .tv_usec = 0};
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        std::size_t open;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            open = fds_.size();
        }
        // Only this thread adds connections, so the count cannot grow
        // between the check and the registration.
        if (open >= limits.connections) {
            SendWhole(socket.fd(), ErrorReply(kNoId, kServerBusy, "Server busy", "too many connections") + "\n",
                      MSG_DONTWAIT);
            return;
        }
        try {
            auto connection = std::make_shared<Connection>(*this, std::move(socket));
            try {
                std::thread([connection] { connection->Read(); }).detach();
            } catch (const std::system_error&) {
                connection->Send(ErrorReply(kNoId, kServerBusy, "Server busy", "no thread for the connection"));
            }
        } catch (const std::bad_alloc&) {
            // The socket closes as it goes.
        }
    }

    std::mutex mutex_;
    std::condition_variable closed_;
    std::set<int> fds_;
};

Connection::Connection(Server& server, Socket socket) : server_(server), socket_(std::move(socket)) {
    server_.Register(socket_.fd());
}

Connection::~Connection() { server_.Unregister(socket_); }

void Connection::Send(const std::string& line) {
    const std::lock_guard<std::mutex> hold(writing_);
    if (broken_) return;
    std::string whole = line;
    whole += '\n';
    std::string_view bytes = whole;
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            // Gone, or not reading: stop the reader too.
            broken_ = true;
            ::shutdown(socket_.fd(), SHUT_RDWR);
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

void Connection::Read() {
    const Limits& limits = server_.limits;
    std::string pending;  // the start of a line whose end has not arrived
    std::size_t held = 0;  // budget taken for `pending`
    auto release = [&] {
        server_.budget.Give(held);
        held = 0;
    };
    auto refuse = [&](int code, std::string_view message, std::string_view detail) {
        Send(ErrorReply(kNoId, code, message, detail));
        release();
    };
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(socket_.fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return release();
        if (n == 0) break;
        std::string_view data(chunk, static_cast<std::size_t>(n));
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            const std::size_t length = pending.size() + (end == std::string_view::npos ? data.size() : end);
            if (length > limits.lineBytes) {
                return refuse(kInvalidRequest, "Invalid Request",
                              "line longer than " + std::to_string(limits.lineBytes) + " bytes");
            }
            if (length > held) {
                if (!server_.budget.Take(length - held)) {
                    return refuse(kServerBusy, "Server busy", "too many request bytes held at once");
                }
                held = length;
            }
            if (end == std::string_view::npos) {
                pending.append(data);
                break;
            }
            pending.append(data.substr(0, end));
            data.remove_prefix(end + 1);
            std::string line = std::exchange(pending, {});
            Held share(server_.budget, std::exchange(held, 0));
            Line(std::move(line), std::move(share));
        }
    }
    // The peer has stopped sending: a last line without its newline counts.
    if (!pending.empty()) Line(std::move(pending), Held(server_.budget, std::exchange(held, 0)));
    release();
}

void Connection::Line(std::string line, Held held) {
    if (IsBlank(line)) return;
    Parsed parsed = ParseLine(line);
    if (parsed.reply) Send(*parsed.reply);
    if (parsed.call) StartCall(std::move(*parsed.call), std::move(held));
}

void Connection::StartCall(Call call, Held held) {
    if (calls_.load() >= server_.limits.callsPerConnection) {
        if (!call.id.absent()) {
            Send(ErrorReply(call.id, kServerBusy, "Server busy", "too many calls in progress on this connection"));
        }
        return;
    }
    ++calls_;
    auto run = [self = shared_from_this(), call = std::move(call), held = std::move(held)]() mutable {
        std::optional<std::string> reply;
        try {
            reply = Run(call, self->server_.invoker);
        } catch (...) {
            // Only running out of memory gets here: invocation faults are
            // answered by the invocation itself.
            if (!call.id.absent()) reply = ErrorReply(call.id, -32603, "Internal error");
        }
        if (reply) self->Send(*reply);
        --self->calls_;
        // The budget before the connection: letting go of the connection
        // may end the server.
        { const Held done(std::move(held)); }
        self.reset();
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
        --calls_;
        if (!call.id.absent()) Send(ErrorReply(call.id, kServerBusy, "Server busy", "no thread for the call"));
    }
}

}  // namespace

Listening ListenTcp(const std::string& address) {
    const std::size_t colon = address.find(':');
    const std::string host = address.substr(0, colon);
    const std::string service = colon == std::string::npos ? "" : address.substr(colon + 1);
    const std::string failed = "listen tcp " + address + ": ";

    // The resolver reads a number loosely: "99999" would be port 34463 and
    // "65536" any free port. A text that looks like a number must be one
    // that names a port; names of services are the resolver's to read.
    if (!service.empty() && !IsServiceName(service) && !IsPortNumber(service)) {
        return Listening{nullptr, failed + "invalid port"};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return Listening{nullptr, failed + (rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc))};
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, ::freeaddrinfo);
    const addrinfo* chosen = nullptr;
    for (const int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* a = found; a != nullptr && chosen == nullptr; a = a->ai_next) {
            if (a->ai_family == family && IsLoopback(*a)) chosen = a;
        }
    }
    if (chosen == nullptr) return Listening{nullptr, failed + host + " has no loopback address"};

    const std::string where = Shown(chosen->ai_addr);
    Socket socket(::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return Listening{nullptr, "listen tcp " + where + ": socket: " + ErrnoText(errno)};
    const int on = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket.fd(), chosen->ai_addr, chosen->ai_addrlen) != 0) {
        return Listening{nullptr, "listen tcp " + where + ": bind: " + ErrnoText(errno)};
    }
    if (::listen(socket.fd(), SOMAXCONN) != 0) {
        return Listening{nullptr, "listen tcp " + where + ": listen: " + ErrnoText(errno)};
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length);
    const std::string shown = Shown(reinterpret_cast<const sockaddr*>(&bound));
    const int port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&bound)->sin_port
                                                       : reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    return Listening{std::make_unique<TcpListener>(std::move(socket), shown, port), {}};
}

int Serve(const std::string& port, Handler handler, const logline::Logger& log, const Listen& listen,
          const Limits& limits, SetVariable set) {
    Listening listening = listen("localhost:" + port);
    if (!listening.listener) {
        log.Println(listening.error);
        return 1;
    }
    // The handler is the invocation service's one part that can be missing.
    if (!handler) {
        log.Println("failed to register handler function");
        return 1;
    }
    Server server(std::move(handler), std::move(set), limits);
    log.Println(server.AcceptLoop(*listening.listener));
    log.Println("accept should not have returned");
    server.CloseAll();
    return 1;
}

int Start(Handler handler) {
    return Serve(sign::GetEnvironment("_LAMBDA_SERVER_PORT"), std::move(handler), logline::Logger::Stderr());
}

}  // namespace runtime
