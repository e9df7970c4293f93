#pragma once
// One connection of the runtime adapter, on the server's event loop: reads
// lines within their limits, answers what is answered at once (pings,
// refusals) on the loop, hands invocations to the server for the one run's
// thread, and writes the replies, each line whole. Every member is for the
// loop's thread only.
//
// While a reply is being written the connection reads nothing: a peer that
// does not read its replies stops being read, and what it keeps sending
// waits in its own socket buffers rather than in ours.
//
// Deadlines, one at a time, the first that applies:
//  - writing the replies due: `replyWrite` from their first byte; missed,
//    the connection is cut (both directions shut down);
//  - a line begun: `line` to its end; missed, cut likewise;
//  - nothing outstanding, nothing begun: `idle` of silence; then closed.
// A connection is closed only once every call read from it is answered.

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/budget.h"
#include "runtime/protocol.h"
#include "runtime/serve.h"

namespace runtime {

class Session;
class Batch;

// An invocation on its way to the one run's thread, and back.
struct Job {
    std::shared_ptr<Session> connection;
    Call call;
    Held held;
    std::shared_ptr<Batch> batch;
};

// What the connections share with their server.
struct Sessions {
    Sessions(const RpcLimits& limits, Invoker& invoker) : limits(limits), invoker(invoker), budget(limits.heldBytes) {}

    const RpcLimits limits;
    Invoker& invoker;
    ByteBudget budget;
    bool stopping = false;
    std::list<Session*> open;
    // Queues an invocation for the one run's thread; the server hands it
    // back through Session::Deliver.
    std::function<void(Job)> invoke;
    // What a connection reads into, one at a time: an idle connection holds
    // no buffer of its own. Left uninitialised: its pages cost memory only
    // once a read has reached them.
    static constexpr std::size_t kChunkBytes = 64 * 1024;
    std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kChunkBytes);
};

// The replies of one batch, sent as one array once its last call has been
// answered; nothing when none is due (all notifications). The bytes its
// calls hold stay counted until then.
class Batch {
public:
    explicit Batch(std::shared_ptr<Session> connection) : connection_(std::move(connection)) {}
    void Expect() { ++outstanding_; }
    void Answer(std::optional<std::string> reply, Held held);

private:
    const std::shared_ptr<Session> connection_;
    std::size_t outstanding_ = 1;  // the reader's, until it has dispatched every call
    std::vector<std::string> replies_;
    std::vector<Held> shares_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    using Clock = std::chrono::steady_clock;
    using Socket = boost::asio::generic::stream_protocol::socket;

    Session(Socket socket, Sessions& shared);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Start();
    // Not one line read whole yet, and nothing to answer: among the first to
    // make room at the cap.
    bool unproven() const { return !proven_ && !readEnded_ && writing_.empty() && queued_.empty(); }
    Clock::time_point accepted() const { return accepted_; }
    // Makes room: the line a connection over the cap gets, then closed.
    void Evict(std::string_view line);
    // Closes at once, without a word.
    void Close();
    // The server stops: nothing more is read; once its calls are answered
    // the connection closes.
    void Stopping();
    // An invocation handed to the server is done: its reply (nothing for a
    // notification) goes out, and the bytes it held with it.
    void Ran(std::optional<std::string> reply, Held held, const std::shared_ptr<Batch>& batch);
    // One line of pieces (a newline follows), with the bytes it holds.
    void Send(std::vector<std::string> pieces, std::vector<Held> held);

private:
    struct Line {
        std::vector<std::string> pieces;
        std::vector<Held> held;
    };

    void Read();
    bool Feed(std::string_view data);
    bool TakeLine(std::string line, Held reading);
    void Dispatch(Call call, const std::shared_ptr<Batch>& batch);
    void Deliver(std::optional<std::string> reply, Held held, const std::shared_ptr<Batch>& batch);
    void Refuse(int code, std::string_view message, std::string detail);
    void Write();
    void Settle();
    void Rearm();
    void Expired();
    void Finish();
    void Drain();
    void DrainSome();
    void Cut();

    Socket socket_;
    boost::asio::steady_timer deadline_;
    Sessions& shared_;
    std::list<Session*>::iterator position_;
    const Clock::time_point accepted_ = Clock::now();

    std::string pending_;  // the start of a line whose end has not arrived
    std::size_t counted_ = 0;  // its buffer's size, as taken from the budget
    Held reading_;
    Clock::time_point lineDue_;

    std::vector<Line> queued_;   // replies not yet being written
    std::vector<Line> writing_;  // replies being written
    Clock::time_point writeDue_;

    std::size_t outstanding_ = 0;  // invocations queued or running
    bool proven_ = false;      // a whole line has been read
    bool readEnded_ = false;   // nothing more is read: the peer's end, a refusal, stopping
    bool peerDone_ = false;    // the peer has stopped sending
    bool awaiting_ = false;    // a wait for bytes to read is pending
    bool draining_ = false;
    bool closed_ = false;
    bool idle_ = false;
    Clock::time_point idleSince_;
    Clock::time_point armedFor_ = Clock::time_point::max();
};

}  // namespace runtime
