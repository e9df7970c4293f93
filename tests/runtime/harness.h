#pragma once
// Runs the adapter's serve loop in-process for tests: connections come from
// socket pairs handed to it through a listener seam (or from a real loopback
// listener), log lines are captured, and a client reads and writes lines
// with a time limit so a missing reply fails instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logline/logline.h"
#include "runtime/serve.h"

namespace runtimetest {

// Hands the server the connections a test makes; Fail() ends accepting.
class PairListener : public runtime::Listener {
public:
    void Start(boost::asio::io_context&, Sink& sink) override {
        const std::lock_guard<std::mutex> hold(mutex_);
        sink_ = &sink;
        for (runtime::Socket& early : queue_) sink.Take(std::move(early));
        queue_.clear();
        if (failure_) sink.Failed(*failure_);
    }
    void Close() override {
        const std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
    }
    // The client's end of a new connection.
    runtime::Socket Connect() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return runtime::Socket();
        runtime::Socket server(ends[0]);
        const std::lock_guard<std::mutex> hold(mutex_);
        if (closed_) return runtime::Socket();
        if (sink_ != nullptr) {
            sink_->Take(std::move(server));
        } else {
            queue_.push_back(std::move(server));
        }
        return runtime::Socket(ends[1]);
    }
    void Fail(std::string error) {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (closed_ || failure_) return;
        failure_ = std::move(error);
        if (sink_ != nullptr) sink_->Failed(*failure_);
    }

private:
    std::mutex mutex_;
    Sink* sink_ = nullptr;
    std::vector<runtime::Socket> queue_;
    std::optional<std::string> failure_;
    bool closed_ = false;
};

// Lines logged, without their timestamps.
class LogLines {
public:
    logline::Logger Logger() {
        return logline::Logger([this](std::string_view line) { Add(line); },
                               [] { return std::chrono::system_clock::time_point(); });
    }
    std::vector<std::string> lines() const {
        const std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

private:
    void Add(std::string_view line) {
        // "0000/00/00 00:00:00 " and the newline go.
        line.remove_prefix(std::min<std::size_t>(20, line.size()));
        if (line.ends_with('\n')) line.remove_suffix(1);
        const std::lock_guard<std::mutex> hold(mutex_);
        lines_.emplace_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One end of a connection, line by line.
class Client {
public:
    explicit Client(runtime::Socket socket) : socket_(std::move(socket)) {}
    bool connected() const { return socket_.valid(); }
    int fd() const { return socket_.get(); }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool SendLine(const std::string& line) { return Send(line + "\n"); }

    // The next line without its newline; nothing when the connection ends
    // or nothing arrives within `wait`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{socket_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // True when the peer has closed the connection (after any lines left).
    bool Closed(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        pollfd p{socket_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char byte;
        return ::recv(socket_.get(), &byte, 1, MSG_PEEK) == 0;
    }
    void Close() { socket_.Close(); }

private:
    runtime::Socket socket_;
    std::string buffer_;
};

// The serve loop on a thread of its own, fed through a PairListener; it
// is asked to listen at "localhost:9000".
class Adapter {
public:
    explicit Adapter(runtime::Handler handler, runtime::RpcLimits limits = {}) {
        auto pairs = std::make_unique<PairListener>();
        pairs_ = pairs.get();
        thread_ = std::thread([this, handler = std::move(handler), limits, pairs = std::move(pairs)]() mutable {
            auto listen = [this, &pairs](const std::string& address) {
                address_ = address;
                return runtime::Listening{std::move(pairs), {}};
            };
            status_ = runtime::Serve("9000", std::move(handler), log_.Logger(), listen, limits);
        });
    }
    ~Adapter() { Stop(); }

    Client Connect() { return Client(pairs_->Connect()); }
    // Ends accepting; returns Serve's status once every connection closed.
    int Stop(const std::string& error = "accept: listener closed") {
        if (thread_.joinable()) {
            pairs_->Fail(error);
            thread_.join();
        }
        return status_;
    }
    std::vector<std::string> log() const { return log_.lines(); }
    std::string address() const { return address_; }

private:
    PairListener* pairs_;
    LogLines log_;
    std::string address_;
    int status_ = -1;
    std::thread thread_;
};

// The serve loop on a real loopback port, chosen by the system.
class TcpAdapter {
public:
    explicit TcpAdapter(runtime::Handler handler, runtime::RpcLimits limits = {}) {
        thread_ = std::thread([this, handler = std::move(handler), limits] {
            auto listen = [this](const std::string&) {
                runtime::Listening listening = runtime::ListenTcp("localhost:0");
                {
                    const std::lock_guard<std::mutex> hold(mutex_);
                    port_ = listening.listener ? listening.listener->port() : -1;
                    listener_ = listening.listener.get();
                }
                ready_.notify_all();
                return listening;
            };
            // The port text is checked, then ignored: the seam listens
            // where the system says.
            status_ = runtime::Serve("9000", handler, log_.Logger(), listen, limits);
        });
        std::unique_lock<std::mutex> hold(mutex_);
        ready_.wait(hold, [this] { return port_ != 0; });
    }
    ~TcpAdapter() { Stop(); }

    std::string port() const { return std::to_string(port_); }
    Client Connect() const {
        runtime::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) socket.Close();
        return Client(std::move(socket));
    }
    // Ends accepting; Serve's status once every connection has closed.
    int Stop() {
        if (thread_.joinable()) {
            if (listener_ != nullptr) listener_->Stop();
            thread_.join();
        }
        return status_;
    }
    std::vector<std::string> log() const { return log_.lines(); }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    int port_ = 0;
    runtime::Listener* listener_ = nullptr;
    LogLines log_;
    int status_ = -1;
    std::thread thread_;
};

}  // namespace runtimetest
