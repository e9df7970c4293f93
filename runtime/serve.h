#pragma once
// The serverless runtime adapter: listens on the loopback interface, accepts
// connections on the calling thread, reads each connection on a thread of its
// own and runs each call on a further thread. Invocations run one at a time;
// a ping is answered at once, also while an invocation runs.
//
// Limits, and what a caller over them gets:
//  - open connections: one more is sent a -32000 error line and closed;
//  - calls running at once on one connection (each element of a batch is
//    a call): one more is answered -32000;
//  - a line longer than `lineBytes`: answered -32600, connection closed
//    once its running calls are answered;
//  - bytes held by all connections at once, counted as what they take in
//    memory (a line's buffer as allocated, the parts parsed from it, what a
//    call decodes, its reply): a connection whose line needs more is sent a
//    -32000 error line and closed the same way; a call that needs more is
//    answered -32000.
// Writing one reply has `replyWrite` from its first byte, however the peer
// reads; a reply not written by then closes its connection. Once a flood of
// held bytes has passed, the memory goes back to the system.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "logline/logline.h"
#include "runtime/invocation.h"

namespace runtime {

struct Limits {
    std::size_t connections = 128;
    std::size_t callsPerConnection = 8;
    std::size_t lineBytes = std::size_t{32} << 20;
    std::size_t heldBytes = std::size_t{96} << 20;
    std::chrono::milliseconds replyWrite{std::chrono::seconds(60)};
};

// An open connection's descriptor, closed when it goes.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Close();

private:
    int fd_;
};

// Where connections come from.
class Listener {
public:
    virtual ~Listener() = default;
    // The next connection; an invalid socket and the error text when
    // accepting has failed for good.
    virtual Socket Accept(std::string& error) = 0;
    // The TCP port it listens on; 0 when it is no TCP listener.
    virtual int port() const { return 0; }
    // Ends accepting from another thread: a blocked or later Accept fails.
    // Only while the listener is still accepting (Serve has not returned).
    virtual void Stop() {}
};

struct Listening {
    std::unique_ptr<Listener> listener;  // null when listening failed
    std::string error;
};
using Listen = std::function<Listening(const std::string& address)>;

// TCP at "host:port", the port a decimal number up to 65535 (0: one the
// system picks). Of what the host resolves to only a loopback address is
// used, IPv4 before IPv6.
Listening ListenTcp(const std::string& address);

// Whether the text is a port to serve on: a decimal number 1 to 65535.
bool IsPort(std::string_view text);

// Listens at "localhost:" + port (a port as IsPort says, else the listener
// error), registers the handler and serves until accepting fails. Returns the exit status (1) once every connection has
// been closed; failures are logged as one line each.
int Serve(const std::string& port, Handler handler, const logline::Logger& log, const Listen& listen = ListenTcp,
          const Limits& limits = {}, SetVariable set = {});

// Serves at the port _LAMBDA_SERVER_PORT names (read again here), logging to
// standard error. Returns only when serving has ended, with the exit status.
int Start(Handler handler);

}  // namespace runtime
