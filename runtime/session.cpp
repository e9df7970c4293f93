#include "runtime/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <utility>

namespace runtime {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const json::RawValue kNoId;
constexpr std::string_view kNewline = "\n";

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

void Batch::Answer(std::optional<std::string> reply, Held held) {
    if (reply) replies_.push_back(std::move(*reply));
    shares_.push_back(std::move(held));
    if (--outstanding_ != 0) return;
    if (replies_.empty()) return;
    std::vector<std::string> pieces;
    pieces.reserve(2 * replies_.size() + 1);
    for (std::string& reply : replies_) {
        pieces.emplace_back(pieces.empty() ? "[" : ",");
        pieces.push_back(std::move(reply));
    }
    pieces.emplace_back("]");
    replies_.clear();
    connection_->Send(std::move(pieces), std::move(shares_));
}

Session::Session(Socket socket, Sessions& shared)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()), shared_(shared), reading_(shared.budget) {
    position_ = shared_.open.insert(shared_.open.end(), this);
}

Session::~Session() {
    if (!closed_) shared_.open.erase(position_);
}

void Session::Start() {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    Read();
}

void Session::Close() {
    if (closed_) return;
    closed_ = true;
    shared_.open.erase(position_);
    deadline_.cancel();
    error_code ignored;
    socket_.close(ignored);
    pending_ = {};
    reading_.Release();
    queued_.clear();
}

// Unproven, there is nothing else to write: the line goes into the socket's
// buffer at once, or not at all.
void Session::Evict(std::string_view line) {
    error_code ignored;
    asio::write(socket_, std::array{asio::buffer(line), asio::buffer(kNewline)}, ignored);
    Close();
}

// Gone, or not keeping up: the peer sees both directions end.
void Session::Cut() {
    error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    Close();
}

// One with nothing to answer closes at once; one with calls outstanding
// once they are answered.
void Session::Stopping() {
    readEnded_ = true;
    if (outstanding_ == 0 && writing_.empty() && queued_.empty()) return Close();
    if (awaiting_) {
        error_code ignored;
        socket_.cancel(ignored);
    }
    Settle();
}

// Reads what has arrived, a chunk at a time, until the socket has no more
// (then waits for it), a reply is to be written, or reading has ended.
// After each chunk the loop serves the other connections first.
void Session::Read() {
    if (closed_ || readEnded_ || awaiting_ || !writing_.empty()) return;
    error_code error;
    const std::size_t n = socket_.read_some(asio::buffer(shared_.chunk.get(), Sessions::kChunkBytes), error);
    if (error == asio::error::would_block) {
        awaiting_ = true;
        socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const error_code& waited) {
            self->awaiting_ = false;
            if (self->closed_) return;
            // Cancelled: the server stops.
            if (waited == asio::error::operation_aborted) return self->Settle();
            if (waited) return self->Cut();
            self->Read();
        });
        Settle();
        return;
    }
    if (error == asio::error::eof) {
        peerDone_ = readEnded_ = true;
        // A last line without its newline counts.
        if (!pending_.empty()) TakeLine(std::exchange(pending_, {}), std::move(reading_));
        counted_ = 0;
        Settle();
        return;
    }
    if (error) return Cut();
    if (!Feed(std::string_view(shared_.chunk.get(), n))) readEnded_ = true;
    Settle();
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Read(); });
}

// False when the connection stops reading: a line too long, or no room in
// the budget for it.
bool Session::Feed(std::string_view data) {
    const RpcLimits& limits = shared_.limits;
    while (!data.empty()) {
        const std::size_t end = data.find('\n');
        const std::string_view piece = data.substr(0, end);
        const std::size_t length = pending_.size() + piece.size();
        if (length > limits.lineBytes) {
            Refuse(kInvalidRequest, "Invalid Request", "line longer than " + std::to_string(limits.lineBytes) + " bytes");
            return false;
        }
        if (length > counted_ && !Grow(pending_, counted_, reading_, length, limits.lineBytes)) {
            Refuse(kServerBusy, "Server busy", "too many request bytes held at once");
            return false;
        }
        if (pending_.empty() && !piece.empty()) lineDue_ = Clock::now() + limits.line;
        pending_.append(piece);
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
        counted_ = 0;
        if (!TakeLine(std::exchange(pending_, {}), std::move(reading_))) return false;
        reading_ = Held(shared_.budget);
    }
    return true;
}

void Session::Refuse(int code, std::string_view message, std::string detail) {
    pending_ = {};
    counted_ = 0;
    reading_.Release();
    Send({ErrorReply(kNoId, code, message, detail)}, {});
}

bool Session::TakeLine(std::string line, Held reading) {
    if (IsBlank(line)) return true;
    proven_ = true;
    // The parts parsed from a line take at most its size, beside it.
    if (!reading.Take(line.size())) {
        Refuse(kServerBusy, "Server busy", "too many request bytes held at once");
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
    batch->Answer(std::nullopt, Held(shared_.budget));
    return true;
}

void Session::Dispatch(Call call, const std::shared_ptr<Batch>& batch) {
    if (batch) batch->Expect();
    Held held(shared_.budget);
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
    if (call.method != nullptr && outstanding_ >= shared_.limits.callsPerConnection) {
        std::optional<std::string> reply;
        if (!call.id.absent()) {
            reply = ErrorReply(call.id, kServerBusy, "Server busy", "too many calls in progress on this connection");
        }
        return Deliver(std::move(reply), std::move(held), batch);
    }
    if (call.method == nullptr || !call.method->waitsForRun) {
        std::optional<std::string> reply = Run(call, shared_.invoker);
        call = {};
        return Deliver(std::move(reply), std::move(held), batch);
    }
    ++outstanding_;
    shared_.invoke(Job{shared_from_this(), std::move(call), std::move(held), batch});
}

void Session::Deliver(std::optional<std::string> reply, Held held, const std::shared_ptr<Batch>& batch) {
    if (batch) {
        batch->Answer(std::move(reply), std::move(held));
    } else if (reply) {
        std::vector<Held> shares;
        shares.push_back(std::move(held));
        Send({std::move(*reply)}, std::move(shares));
    }
}

void Session::Ran(std::optional<std::string> reply, Held held, const std::shared_ptr<Batch>& batch) {
    --outstanding_;
    Deliver(std::move(reply), std::move(held), batch);
    Settle();
}

void Session::Send(std::vector<std::string> pieces, std::vector<Held> held) {
    if (closed_) return;
    queued_.push_back(Line{std::move(pieces), std::move(held)});
    if (writing_.empty()) Write();
}

// Every reply due goes out in one write, within one deadline from its start.
void Session::Write() {
    if (closed_ || queued_.empty()) return;
    writing_.swap(queued_);
    std::vector<asio::const_buffer> buffers;
    for (const Line& line : writing_) {
        for (const std::string& piece : line.pieces)
            if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
        buffers.emplace_back(kNewline.data(), kNewline.size());
    }
    writeDue_ = Clock::now() + shared_.limits.replyWrite;
    asio::async_write(socket_, buffers, [self = shared_from_this()](const error_code& error, std::size_t) {
        if (self->closed_) return;
        if (error) return self->Cut();
        self->writing_.clear();
        self->Write();
        self->Settle();
        self->Read();
    });
    Settle();
}

// After every change: closes a connection that is done, else keeps the
// deadline that applies now.
void Session::Settle() {
    if (closed_) return;
    if (readEnded_ && !awaiting_ && outstanding_ == 0 && writing_.empty() && queued_.empty() && !draining_) {
        Finish();
        return;
    }
    Rearm();
}

void Session::Rearm() {
    const bool idle = !readEnded_ && outstanding_ == 0 && writing_.empty() && pending_.empty();
    if (idle && !idle_) idleSince_ = Clock::now();
    idle_ = idle;
    Clock::time_point due = Clock::time_point::max();
    if (draining_) {
        due = armedFor_;
    } else if (!writing_.empty()) {
        due = writeDue_;
    } else if (!pending_.empty() && !readEnded_) {
        due = lineDue_;
    } else if (idle) {
        due = idleSince_ + shared_.limits.idle;
    }
    if (due == armedFor_) return;
    armedFor_ = due;
    if (due == Clock::time_point::max()) {
        deadline_.cancel();
        return;
    }
    deadline_.expires_at(due);
    deadline_.async_wait([self = shared_from_this()](const error_code& error) {
        if (!error && !self->closed_) self->Expired();
    });
}

void Session::Expired() {
    armedFor_ = Clock::time_point::max();
    if (draining_ || idle_) return Close();
    Cut();
}

// Once every call is answered. A peer that still sends is first told the
// end (FIN) and what it sends is dropped for a moment, so that the last
// reply is read rather than cut off by a reset.
void Session::Finish() {
    if (peerDone_) return Close();
    draining_ = true;
    error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    armedFor_ = Clock::now() + shared_.limits.grace;
    deadline_.expires_at(armedFor_);
    deadline_.async_wait([self = shared_from_this()](const error_code& error) {
        if (!error && !self->closed_) self->Close();
    });
    DrainSome();
}

void Session::Drain() {
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const error_code& waited) {
        if (self->closed_) return;
        if (waited) return self->Close();
        self->DrainSome();
    });
}

// A chunk at a time, the other connections served in between.
void Session::DrainSome() {
    error_code error;
    socket_.read_some(asio::buffer(shared_.chunk.get(), Sessions::kChunkBytes), error);
    if (error == asio::error::would_block) return Drain();
    if (error) return Close();
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (!self->closed_) self->DrainSome();
    });
}

}  // namespace runtime
