#pragma once
// The serverless runtime adapter: listens on the loopback interface and
// serves every connection on one event loop (the listener shared with HTTP
// trigger mode, serving/listener.h; a session per connection,
// runtime/session.h). Invocations run one at a time on a thread of their
// own; a ping is answered at once on the loop, also while an invocation
// runs. No thread per connection or per call: the loop's, and the one
// run's.
//
// Limits, and what a caller over them gets:
//  - open connections: one more makes room by closing the oldest that has
//    not sent one whole line yet; with none such, it is sent a -32000 error
//    line and closed;
//  - calls in progress at once on one connection (each element of a batch
//    is a call): one more is answered -32000;
//  - a line longer than `lineBytes`: answered -32600, connection closed
//    once its running calls are answered;
//  - bytes held by all connections at once, counted as what they take in
//    memory (a line's buffer as allocated, the parts parsed from it, what a
//    call decodes, its reply): a connection whose line needs more is sent a
//    -32000 error line and closed the same way; a call that needs more is
//    answered -32000;
//  - a connection with nothing outstanding that sends nothing for `idle`,
//    or that takes longer than `line` for one line, is closed.
// Writing the replies due has `replyWrite` from their first byte, however
// the peer reads; missed, the connection is closed. While replies wait to
// be written nothing more is read from their connection. Once a flood of
// held bytes has passed, the memory goes back to the system.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/file_descriptor.h"
#include "logline/logline.h"
#include "runtime/invocation.h"

namespace boost::asio {
class io_context;
}
namespace serving {
class StopSignals;
}

namespace runtime {

struct RpcLimits {
    std::size_t connections = 128;
    std::size_t callsPerConnection = 8;
    std::size_t lineBytes = std::size_t{32} << 20;
    std::size_t heldBytes = std::size_t{96} << 20;
    std::chrono::milliseconds replyWrite{std::chrono::seconds(60)};
    std::chrono::milliseconds line{std::chrono::seconds(60)};
    std::chrono::milliseconds idle{std::chrono::seconds(60)};
    // What a closing connection's peer gets to read its last reply.
    std::chrono::milliseconds grace{std::chrono::seconds(2)};
};

// An open connection's descriptor, closed when it goes.
using Socket = sign::FileDescriptor;

// Where connections come from.
class Listener {
public:
    // What a listener hands its connections to; callable from any thread.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void Take(Socket socket) = 0;
        // Accepting has failed for good.
        virtual void Failed(std::string error) = 0;
    };

    virtual ~Listener() = default;
    // Starts handing connections to `sink`; on the thread that runs `loop`,
    // before it runs.
    virtual void Start(boost::asio::io_context& loop, Sink& sink) = 0;
    // No more connections, and nothing reported; on the loop's thread.
    virtual void Close() = 0;
    // The loop has ended (its thread calls this): what the listener holds
    // of it goes now, before the loop does.
    virtual void LoopEnded() {}
    // The TCP port it listens on; 0 when it is no TCP listener.
    virtual int port() const { return 0; }
    // Ends accepting from another thread, as a failure to accept would.
    // Only while its server still serves.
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

class RpcServer {
public:
    RpcServer(Handler handler, const logline::Logger& log, const RpcLimits& limits = {}, SetVariable set = {});
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Serves the listener's connections until accepting fails (then it
    // logs why and returns 1) or until Stop (0), and in either case until
    // every connection is done.
    int Serve(Listener& listener);

    // Stops: no new connections; idle connections close, nothing more is
    // read; invocations still waiting for their turn are answered -32000;
    // the running one finishes, is answered, and its connection closes
    // after. Callable from any thread, also before Serve.
    void Stop();
    // Stops as Stop does when one of `signals` arrives, with one line that
    // names it. Before Serve, on the thread that calls it.
    void StopOn(serving::StopSignals& signals);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Listens at "localhost:" + port (a port as IsPort says, else the listener
// error), registers the handler and serves until accepting fails. Returns
// the exit status (1) once every connection has been closed; failures are
// logged as one line each. The connections are capped further where the
// descriptor limit leaves fewer beside a run (one line says so).
int Serve(const std::string& port, Handler handler, const logline::Logger& log, const Listen& listen = ListenTcp,
          const RpcLimits& limits = {}, SetVariable set = {});

// Serves at the port _LAMBDA_SERVER_PORT names (read again here), logging to
// standard error, until accepting fails (1) or SIGTERM, SIGINT or SIGHUP
// (0, once the running invocation is answered). Call before any other
// thread starts: it blocks those signals for every thread. Its threads are
// the event loop's (the calling one) and the running invocation's.
int Start(Handler handler);

}  // namespace runtime
