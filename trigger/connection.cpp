#include "trigger/connection.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <iterator>
#include <string_view>
#include <utility>

#include "trigger/access_line.h"
#include "trigger/target.h"

namespace trigger {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using std::chrono::milliseconds;

constexpr std::size_t kReadSize = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Says that an answer is the outcome of an earlier run (trigger/runs.h).
constexpr std::string_view kReplayField = "Sign-Replay";

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, Connections& shared)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      shared_(shared),
      buffer_(BufferBytes(shared.limits)) {
    position_ = shared_.open.insert(shared_.open.end(), this);
}

Connection::~Connection() {
    if (phase_ != Phase::Closed) shared_.open.erase(position_);
}

// Closing it costs no caller an answer it is owed: no run waits on it, and
// none of its answers is going out.
bool Connection::Replaceable() const {
    switch (phase_) {
        case Phase::Idle:
        case Phase::Head:
        case Phase::Draining:
            return true;
        case Phase::Body:
            return !decision_.run;
        case Phase::Waiting:
        case Phase::Writing:
        case Phase::Closed:
            return false;
    }
    return false;
}

void Connection::Start() {
    beast::error_code ignored;
    // A reply leaves in one write; this only keeps a small one from waiting
    // for the acknowledgement of the one before.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    Arm(shared_.limits.headTimeout);
    AwaitHead(milliseconds::zero());
}

void Connection::Close() {
    if (phase_ == Phase::Closed) return;
    // Its answer never reached the client: it had gone, did not read it in
    // time, or was found gone before it was written.
    if (!answered_) Logged(kClientGone);
    phase_ = Phase::Closed;
    shared_.open.erase(position_);
    ++armed_;
    deadline_.cancel();
    beast::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// Once the server stops, a connection has `grace` left from then (or from
// its run's answer) for all it still does, its reply and the drain after.
void Connection::Arm(milliseconds after) {
    const std::uint64_t which = ++armed_;
    Clock::time_point due = Clock::now() + after;
    if (shared_.stopping) {
        if (!finalBy_) finalBy_ = Clock::now() + shared_.limits.grace;
        due = std::min(due, *finalBy_);
    }
    deadline_.expires_at(due);
    deadline_.async_wait([self = shared_from_this(), which](beast::error_code error) {
        if (error || which != self->armed_ || self->phase_ == Phase::Closed) return;
        if (self->phase_ == Phase::Body) {
            // The pending read or 100 Continue ends as cancelled and answers.
            self->expired_ = true;
            beast::error_code ignored;
            self->socket_.cancel(ignored);
            return;
        }
        self->Close();
    });
}

// Zero `wait`: the deadline already armed holds (a new connection's head
// deadline runs from its acceptance).
void Connection::AwaitHead(milliseconds wait) {
    phase_ = Phase::Idle;
    waitingSince_ = Clock::now();
    if (wait != milliseconds::zero()) Arm(wait);
    if (buffer_.size() > 0) {
        ReadHead();
        return;
    }
    // What is kept is what a request needs; an idle connection holds none.
    buffer_.shrink_to_fit();
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](beast::error_code error) {
        if (self->phase_ == Phase::Closed) return;
        if (error) {
            self->Close();
            return;
        }
        self->ReadHead();
    });
}

void Connection::ReadHead() {
    if (served_ > 0) Arm(shared_.limits.headTimeout);
    phase_ = Phase::Head;
    decision_ = {};
    replayed_.reset();
    response_.reset();
    NextRequest(parser_, shared_.limits);
    StartHead();
}

// Empty lines before a request line are read and dropped within the head's
// deadline, as bytes of the head they come before.
void Connection::StartHead() {
    if (!DropEmptyLines(buffer_)) {
        socket_.async_read_some(buffer_.prepare(kReadSize),
                                [self = shared_from_this()](beast::error_code error, std::size_t size) {
                                    if (self->phase_ == Phase::Closed) return;
                                    if (error) {
                                        self->Close();
                                        return;
                                    }
                                    self->buffer_.commit(size);
                                    self->StartHead();
                                });
        return;
    }
    beast::http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code error, std::size_t size) {
                                self->OnHead(error, size);
                            });
}

void Connection::OnHead(beast::error_code error, std::size_t size) {
    if (phase_ == Phase::Closed) return;
    began_ = Clock::now();
    const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const AfterHead next = HeadRead(error, size, *parser_, held, shared_.limits, shared_.token);
    decision_ = next.decision;
    switch (next.next) {
        case AfterHead::Next::Close:
            Close();
            return;
        case AfterHead::Next::Refuse:
            Answer(next.status, std::string(AnswerBody(next.status)), true);
            return;
        case AfterHead::Next::Act:
            Act();
            return;
        case AfterHead::Next::ReadBody:
            break;
    }
    phase_ = Phase::Body;
    Arm(shared_.limits.bodyTimeout);
    if (!next.expects) {
        ReadBody();
        return;
    }
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                          if (self->phase_ == Phase::Closed) return;
                          if (error) {
                              self->BodyFailed(error);
                              return;
                          }
                          self->ReadBody();
                      });
}

void Connection::ReadBody() {
    beast::http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (self->phase_ == Phase::Closed) return;
        if (error) {
            self->BodyFailed(error);
            return;
        }
        self->Act();
    });
}

void Connection::BodyFailed(beast::error_code error) {
    if (stopped_) {
        Answer(503, std::string(AnswerBody(503)), true);
    } else if (expired_) {
        Answer(408, std::string(AnswerBody(408)), true);
    } else if (const int status = BodyRefusal(error)) {
        Answer(status, std::string(AnswerBody(status)), true);
    } else {
        Close();
    }
}

void Connection::Act() {
    ++served_;
    if (!decision_.run) {
        Answer(decision_.status, std::string(AnswerBody(decision_.status)), false);
        return;
    }
    phase_ = Phase::Waiting;
    answered_ = false;
    ++armed_;
    deadline_.cancel();
    Watch();
    shared_.startRun(shared_from_this());
}

// While its request waits or runs, a connection reads on, so that a client
// that leaves is seen: what it sends beyond the request waits in the buffer,
// within its room, as the next request. Beyond that room it is dropped, up
// to as much as a body may hold, and the connection closes after its answer
// (what follows the request can no longer be read as requests); past that
// much the connection closes at once. Once the client has closed its sending
// side a read only ends again, and a reset is still to be seen: the
// connection then waits for an error on it.
void Connection::Watch() {
    watching_ = true;
    if (halfClosed_) {
        socket_.async_wait(asio::socket_base::wait_error, [self = shared_from_this()](beast::error_code error) {
            // Woken without being cancelled: an error is pending, a reset.
            self->Watched(error ? error : beast::error_code(asio::error::connection_reset), 0);
        });
        return;
    }
    // Bytes that are dropped anyway go in reads as large as the buffer.
    const std::size_t room = buffer_.max_size() - buffer_.size();
    socket_.async_read_some(buffer_.prepare(dropped_ > 0 ? room : std::min(room, kReadSize)),
                            [self = shared_from_this()](beast::error_code error, std::size_t size) {
                                self->Watched(error, size);
                            });
}

void Connection::Watched(beast::error_code error, std::size_t size) {
    watching_ = false;
    if (phase_ == Phase::Closed) return;
    if (!error) {
        buffer_.commit(size);
        if (dropped_ > 0 || buffer_.size() == buffer_.max_size()) {
            dropped_ += buffer_.size();
            buffer_.clear();
        }
    } else if (error == asio::error::eof) {
        halfClosed_ = true;
    } else if (error != asio::error::operation_aborted) {
        gone_ = true;
    }
    if (afterWatch_) {
        afterWatch_ = false;
        AfterWrite();
        return;
    }
    if (phase_ != Phase::Waiting || error == asio::error::operation_aborted || gone_) return;
    if (dropped_ > shared_.limits.bodyBytes) {
        Close();
        return;
    }
    Watch();
}

Caller::Presence Connection::presence() const {
    if (gone_ || phase_ == Phase::Closed) return Presence::Gone;
    return halfClosed_ ? Presence::HalfClosed : Presence::There;
}

void Connection::Ran(RunOutcome outcome) {
    if (phase_ == Phase::Closed) return;
    if (watching_) {
        beast::error_code ignored;
        socket_.cancel(ignored);
    }
    replayed_ = outcome.replayed;
    // Nothing is written to a client known to have gone.
    if (gone_ || outcome.kind == RunOutcome::Kind::Dropped) {
        Close();
        return;
    }
    switch (outcome.kind) {
        case RunOutcome::Kind::Answered:
            Answer(outcome.answer.failed ? 500 : 200, std::move(outcome.answer.body), false);
            return;
        case RunOutcome::Kind::Refused:
            Answer(503, std::string(AnswerBody(503)), false);
            return;
        case RunOutcome::Kind::Fault:
            // A fault's text never reaches an answer.
            Answer(500, std::string(AnswerBody(500)), false);
            return;
        case RunOutcome::Kind::Dropped:
            return;
    }
}

void Connection::Answer(int status, std::string body, bool close) {
    const beast::http::request<DroppedBody>& request = parser_->get();
    close = ClosesAfter(*parser_, close, shared_.stopping, served_, shared_.limits) || dropped_ > 0;
    response_.emplace(static_cast<beast::http::status>(status), request.version() == 10 ? 10 : 11);
    response_.value().set(beast::http::field::content_type, "application/json");
    if (status == 405 && !decision_.allow.empty()) response_->set(beast::http::field::allow, decision_.allow);
    if (status == 401) response_->set(beast::http::field::www_authenticate, "Bearer");
    if (status == 503) response_->set(beast::http::field::retry_after, std::to_string(shared_.limits.retryAfter.count()));
    if (replayed_) {
        // As a cache says of a stored answer: not made for this request.
        response_->set(beast::http::field::age, std::to_string(replayed_->count()));
        response_->set(kReplayField, "true");
    }
    response_->keep_alive(!close);
    response_->body() = std::move(body);
    response_->prepare_payload();
    // A HEAD is told the length of what a GET would get, and nothing more.
    if (request.method() == beast::http::verb::head) response_->body().clear();
    status_ = status;
    answered_ = false;
    closeAfterWrite_ = close;
    phase_ = Phase::Writing;
    Arm(shared_.limits.writeTimeout);
    beast::http::async_write(socket_, *response_,
                      [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnWritten(error); });
}

void Connection::OnWritten(beast::error_code error) {
    if (phase_ == Phase::Closed) return;
    if (error) {
        Close();
        return;
    }
    Logged(status_);
    if (watching_) {
        afterWatch_ = true;
        return;
    }
    AfterWrite();
}

void Connection::AfterWrite() {
    if (closeAfterWrite_ || dropped_ > 0) {
        Drain();
        return;
    }
    parser_.reset();
    response_.reset();
    AwaitHead(shared_.limits.keepAlive);
}

// A closing connection first says so (FIN) and drops what still comes for a
// while, so that its reply is read rather than cut off by a reset; nothing
// that comes is read as a request.
void Connection::Drain() {
    if (phase_ != Phase::Draining) {
        phase_ = Phase::Draining;
        waitingSince_ = Clock::now();
        beast::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        Arm(shared_.limits.grace);
    }
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (self->phase_ == Phase::Closed) return;
        if (error) {
            self->Close();
            return;
        }
        self->Drain();
    });
}

void Connection::Stopping() {
    switch (phase_) {
        case Phase::Idle:
        case Phase::Head:
        case Phase::Draining:
            Close();
            return;
        case Phase::Body: {
            stopped_ = true;
            beast::error_code ignored;
            socket_.cancel(ignored);
            return;
        }
        case Phase::Writing:
            Arm(shared_.limits.grace);
            return;
        case Phase::Waiting:
        case Phase::Closed:
            return;
    }
}

void Connection::Logged(int status) {
    answered_ = true;
    const beast::http::request<DroppedBody>& request = parser_->get();
    LogAccess(shared_.log, request.method_string(), TargetPath(request.target()).value_or(request.target()), status,
              Clock::now() - began_);
}

}  // namespace trigger
