#include "runtime/serve.h"

#include <arpa/inet.h>
#include <limits.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Decimal digits alone, at most five of them: no sign, no white space, no
// service name (the resolver would read "http" as 80 and "+80" as 80).
bool IsPortNumber(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::stoul(std::string(text)) <= 65535;
}

// The text as a log line may show it: control bytes as \xNN, so that a
// setting holding a newline still makes one line.
std::string Printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            shown += c;
        } else {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 15];
        }
    }
    return shown;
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

// Bytes held by all connections together. Once a flood has passed (much
// held, then little), the allocator's free memory goes back to the system:
// freed line buffers would otherwise stay in the arenas of the threads that
// read them.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t total) : total_(total) {}
    bool Take(std::size_t bytes) {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (total_ - held_ < bytes) return false;
        Add(bytes);
        return true;
    }
    // Bytes that are held already, whether or not there is room for them.
    void Force(std::size_t bytes) {
        const std::lock_guard<std::mutex> hold(mutex_);
        Add(bytes);
    }
    void Give(std::size_t bytes) {
        bool trim = false;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            held_ -= bytes;
            if (flooded_ && held_ <= kCalm) {
                flooded_ = false;
                trim = true;
            }
        }
        if (trim) ::malloc_trim(0);
    }

private:
    static constexpr std::size_t kFlood = std::size_t{8} << 20, kCalm = std::size_t{1} << 20;
    void Add(std::size_t bytes) {
        held_ += bytes;
        if (held_ >= kFlood) flooded_ = true;
    }

    std::mutex mutex_;
    const std::size_t total_;
    std::size_t held_ = 0;
    bool flooded_ = false;
};

// A share of the budget, given back when it goes.
class Held {
public:
    explicit Held(ByteBudget& budget) : budget_(&budget) {}
    Held(Held&& other) noexcept : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
    Held& operator=(Held&& other) noexcept {
        if (this != &other) {
            Release();
            budget_ = other.budget_;
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }

    bool Take(std::size_t bytes) {
        if (!budget_->Take(bytes)) return false;
        bytes_ += bytes;
        return true;
    }
    void Force(std::size_t bytes) {
        budget_->Force(bytes);
        bytes_ += bytes;
    }
    void Give(std::size_t bytes) {
        budget_->Give(bytes);
        bytes_ -= bytes;
    }
    void Release() {
        if (bytes_ != 0) budget_->Give(std::exchange(bytes_, 0));
    }

private:
    ByteBudget* budget_;
    std::size_t bytes_ = 0;
};

// Makes room in `line` for `length` bytes: a new buffer of twice the size (at
// least `length`, at most `most`), taken from the budget before it is made;
// the old one is given back once it is gone. False when the budget has no
// room.
bool Grow(std::string& line, std::size_t& counted, Held& held, std::size_t length, std::size_t most) {
    const std::size_t capacity = std::min(std::max({length, 2 * counted, std::size_t{256}}), std::max(most, length));
    if (!held.Take(capacity)) return false;
    {
        std::string bigger;
        bigger.reserve(capacity);
        bigger.append(line);
        line.swap(bigger);
    }
    held.Give(counted);
    counted = capacity;
    return true;
}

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
class Batch;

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
    // Writes one reply line whole (its pieces, then a newline) under the
    // connection's lock, within the reply deadline. A write that fails or
    // misses the deadline ends the connection.
    void Send(std::span<const std::string_view> pieces);
    void Send(std::string_view line) { Send(std::span<const std::string_view>(&line, 1)); }

private:
    friend class Batch;
    // False when the line could not be taken in: the connection stops reading.
    bool Line(std::string line, Held reading);
    void Dispatch(Call call, const std::shared_ptr<Batch>& batch);
    void StartCall(Call call, Held held, const std::shared_ptr<Batch>& batch);
    void Deliver(std::optional<std::string> reply, Held held, const std::shared_ptr<Batch>& batch);

    Server& server_;
    Socket socket_;
    std::mutex writing_;
    bool broken_ = false;
    std::atomic<std::size_t> calls_{0};
};

// The replies of one batch, sent as one array once its last call has been
// answered; nothing when none is due (all notifications). The bytes its
// calls hold stay counted until then.
class Batch {
public:
    explicit Batch(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    void Expect() {
        const std::lock_guard<std::mutex> hold(mutex_);
        ++outstanding_;
    }
    void Answer(std::optional<std::string> reply, Held held) {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            if (reply) replies_.push_back(std::move(*reply));
            shares_.push_back(std::move(held));
            if (--outstanding_ != 0) return;
        }
        if (!replies_.empty()) {
            std::vector<std::string_view> pieces;
            pieces.reserve(2 * replies_.size() + 1);
            for (const std::string& reply : replies_) {
                pieces.push_back(pieces.empty() ? "[" : ",");
                pieces.push_back(reply);
            }
            pieces.push_back("]");
            connection_->Send(pieces);
        }
        replies_ = {};
        shares_.clear();
    }

private:
    const std::shared_ptr<Connection> connection_;  // declared first: let go of last
    std::mutex mutex_;
    std::size_t outstanding_ = 1;  // the reader's, until it has dispatched every call
    std::vector<std::string> replies_;
    std::vector<Held> shares_;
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

void Connection::Send(std::span<const std::string_view> pieces) {
    const std::lock_guard<std::mutex> hold(writing_);
    if (broken_) return;
    const auto deadline = std::chrono::steady_clock::now() + server_.limits.replyWrite;
    std::vector<iovec> rest;
    rest.reserve(pieces.size() + 1);
    for (const std::string_view piece : pieces) {
        if (!piece.empty()) rest.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    rest.push_back({const_cast<char*>("\n"), 1});
    for (std::size_t at = 0; at < rest.size();) {
        msghdr message{};
        message.msg_iov = &rest[at];
        message.msg_iovlen = std::min<std::size_t>(rest.size() - at, IOV_MAX);
        const ssize_t sent = ::sendmsg(socket_.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer's buffers are full: wait for room, until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{socket_.fd(), POLLOUT, 0};
            if (left.count() > 0 && (::poll(&ready, 1, static_cast<int>(left.count())) >= 0 || errno == EINTR)) {
                continue;
            }
        }
        if (sent <= 0) {
            // Gone, or not reading in time: stop the reader too.
            broken_ = true;
            ::shutdown(socket_.fd(), SHUT_RDWR);
            return;
        }
        for (auto done = static_cast<std::size_t>(sent); done != 0;) {
            iovec& piece = rest[at];
            const std::size_t part = std::min(done, piece.iov_len);
            piece.iov_base = static_cast<char*>(piece.iov_base) + part;
            piece.iov_len -= part;
            done -= part;
            if (piece.iov_len == 0) ++at;
        }
    }
}

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

void Connection::Read() {
    const Limits& limits = server_.limits;
    std::string pending;  // the start of a line whose end has not arrived
    std::size_t counted = 0;  // its buffer's size, as taken from the budget
    Held reading(server_.budget);
    auto refuse = [&](int code, std::string_view message, std::string_view detail) {
        Send(ErrorReply(kNoId, code, message, detail));
    };
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(socket_.fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        std::string_view data(chunk, static_cast<std::size_t>(n));
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            const std::string_view piece = data.substr(0, end);
            const std::size_t length = pending.size() + piece.size();
            if (length > limits.lineBytes) {
                return refuse(kInvalidRequest, "Invalid Request",
                              "line longer than " + std::to_string(limits.lineBytes) + " bytes");
            }
            if (length > counted && !Grow(pending, counted, reading, length, limits.lineBytes)) {
                return refuse(kServerBusy, "Server busy", "too many request bytes held at once");
            }
            pending.append(piece);
            if (end == std::string_view::npos) break;
            data.remove_prefix(end + 1);
            counted = 0;
            if (!Line(std::exchange(pending, {}), std::move(reading))) return;
        }
    }
    // The peer has stopped sending: a last line without its newline counts.
    if (!pending.empty()) Line(std::move(pending), std::move(reading));
}

bool Connection::Line(std::string line, Held reading) {
    if (IsBlank(line)) return true;
    // The parts parsed from a line take at most its size, beside it.
    if (!reading.Take(line.size())) {
        Send(ErrorReply(kNoId, kServerBusy, "Server busy", "too many request bytes held at once"));
        return false;
    }
    Parsed parsed = ParseLine(std::move(line));
    // The line is gone; each call takes its own share.
    reading.Release();
    if (!parsed.batch) {
        for (Call& call : parsed.calls) Dispatch(std::move(call), nullptr);
        return true;
    }
    const auto batch = std::make_shared<Batch>(shared_from_this());
    for (Call& call : parsed.calls) Dispatch(std::move(call), batch);
    batch->Answer(std::nullopt, Held(server_.budget));
    return true;
}

void Connection::Dispatch(Call call, const std::shared_ptr<Batch>& batch) {
    if (batch) batch->Expect();
    Held held(server_.budget);
    if (!held.Take(Cost(call))) {
        if (call.method != nullptr) {
            // A notification is never answered, also not when refused.
            if (call.id.absent()) return Deliver(std::nullopt, std::move(held), batch);
            call = Call{std::move(call.id), nullptr, {}, {{}, kServerBusy, "Server busy", "too many request bytes held at once"}};
        }
        // A refusal is answered all the same: it is a small line beside
        // the id, which is read already.
        held.Force(Cost(call));
    }
    if (call.method == nullptr) return Deliver(Run(call, server_.invoker), std::move(held), batch);
    StartCall(std::move(call), std::move(held), batch);
}

void Connection::Deliver(std::optional<std::string> reply, Held held, const std::shared_ptr<Batch>& batch) {
    if (batch) return batch->Answer(std::move(reply), std::move(held));
    if (reply) Send(*reply);
}

void Connection::StartCall(Call call, Held held, const std::shared_ptr<Batch>& batch) {
    if (calls_.load() >= server_.limits.callsPerConnection) {
        std::optional<std::string> reply;
        if (!call.id.absent()) {
            reply = ErrorReply(call.id, kServerBusy, "Server busy", "too many calls in progress on this connection");
        }
        return Deliver(std::move(reply), std::move(held), batch);
    }
    struct Running {
        std::shared_ptr<Connection> self;
        Call call;
        Held held;
        std::shared_ptr<Batch> batch;
    };
    // Shared with the thread, so that it is still here when no thread can
    // be made.
    auto running = std::make_shared<Running>(Running{shared_from_this(), std::move(call), std::move(held), batch});
    ++calls_;
    auto run = [running] {
        Connection& self = *running->self;
        std::optional<std::string> reply;
        try {
            reply = Run(running->call, self.server_.invoker);
        } catch (...) {
            // Only running out of memory gets here: invocation faults are
            // answered by the invocation itself.
            if (!running->call.id.absent()) reply = ErrorReply(running->call.id, kInternalError, "Internal error");
        }
        running->call = {};
        self.Deliver(std::move(reply), std::move(running->held), running->batch);
        --self.calls_;
        // The budget and the batch before the connection: letting go of
        // the connection may end the server.
        running->batch.reset();
        running->self.reset();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        --calls_;
        std::optional<std::string> reply;
        if (!running->call.id.absent()) {
            reply = ErrorReply(running->call.id, kServerBusy, "Server busy", "no thread for the call");
        }
        Deliver(std::move(reply), std::move(running->held), running->batch);
    }
}

}  // namespace

Listening ListenTcp(const std::string& address) {
    const std::size_t colon = address.find(':');
    const std::string host = address.substr(0, colon);
    const std::string service = colon == std::string::npos ? "" : address.substr(colon + 1);
    const std::string failed = "listen tcp " + Printable(address) + ": ";

    // The resolver reads a port loosely: "99999" would be port 34463,
    // "65536" any free port, "http" 80 and " 80" 80.
    if (!IsPortNumber(service)) return Listening{nullptr, "listen tcp " + Printable(address) + ": invalid port"};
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

bool IsPort(std::string_view text) { return IsPortNumber(text) && std::stoul(std::string(text)) != 0; }

int Serve(const std::string& port, Handler handler, const logline::Logger& log, const Listen& listen,
          const Limits& limits, SetVariable set) {
    // Port 0 would listen where no platform can reach it.
    if (!IsPort(port)) {
        log.Println("listen tcp localhost:" + Printable(port) + ": invalid port");
        return 1;
    }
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
    // Line buffers of a megabyte and more are mapped and unmapped whole,
    // never kept in an arena: without this the allocator raises the bound
    // after the first large one is freed, and a flood of long lines would
    // leave its memory with the process.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return Serve(sign::GetEnvironment("_LAMBDA_SERVER_PORT"), std::move(handler), logline::Logger::Stderr());
}

}  // namespace runtime
