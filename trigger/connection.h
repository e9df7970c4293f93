#pragma once
// One connection of HTTP trigger mode, on the server's event loop: reads a
// request head within its deadline and size, checks its framing, reads and
// drops its body, answers it (or hands it to a daily run and answers when
// the run is done), then reads the next one. For the loop's thread only.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "logline/logline.h"
#include "trigger/request.h"
#include "trigger/route.h"
#include "trigger/runs.h"
#include "trigger/serve.h"

namespace trigger {

class Connection;

// What the connections share with their server.
struct Connections {
    const Limits limits;
    const std::string token;
    const logline::Logger log;
    bool stopping = false;
    std::list<Connection*> open;
    // Asks for a daily run; the server calls Ran on the loop when it is done.
    std::function<void(std::shared_ptr<Connection>)> startRun;
};

class Connection : public Caller, public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    Connection(boost::asio::ip::tcp::socket socket, Connections& shared);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Start();

    // Whether closing it to make room for a newcomer loses nothing that
    // was asked for: it waits for a request head (kept open after an
    // answer, open without a byte, or with part of a head), reads the body
    // of a request that runs nothing, or drains before it closes.
    bool Replaceable() const;
    // Since when it has waited for its current head (from its acceptance,
    // or from its last answer), or drained.
    Clock::time_point waitingSince() const { return waitingSince_; }
    // Closes at once, without an answer; a request whose answer was due is
    // logged as not answered.
    void Close();
    // The server stops: see Server::Stop.
    void Stopping();
    // The run asked for is done (or was refused, or dropped).
    void Ran(RunOutcome outcome) override;
    // What has been heard from the client while its request waits for its
    // run's outcome.
    Presence presence() const override;

private:
    enum class Phase { Idle, Head, Body, Waiting, Writing, Draining, Closed };
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void AwaitHead(std::chrono::milliseconds wait);
    void ReadHead();
    void StartHead();
    void OnHead(boost::beast::error_code error, std::size_t size);
    void ReadBody();
    void OnBody(boost::beast::error_code error);
    void Act();
    void Watch();
    void Watched(boost::beast::error_code error, std::size_t size);
    void BodyFailed(boost::beast::error_code error);
    void Answer(int status, std::string body, bool close);
    void OnWritten(boost::beast::error_code error);
    void AfterWrite();
    void Drain();
    void Arm(std::chrono::milliseconds after);
    void Logged(int status);

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer deadline_;
    Connections& shared_;
    std::list<Connection*>::iterator position_;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::optional<Response> response_;
    Phase phase_ = Phase::Idle;
    Clock::time_point waitingSince_ = Clock::now();
    Clock::time_point began_;
    std::optional<Clock::time_point> finalBy_;  // once stopping
    std::uint64_t armed_ = 0;  // which arming of the deadline counts
    bool expired_ = false;     // the deadline passed: the cancelled operation ends this connection
    bool stopped_ = false;     // the server stops: the cancelled body read is answered 503
    bool watching_ = false;    // a read that looks for the client leaving is pending
    bool afterWatch_ = false;  // the reply has gone while that read was pending
    std::size_t dropped_ = 0;  // bytes beyond a waiting request that found the buffer full
    bool answered_ = true;     // the request read last has had its access line
    Decision decision_;
    bool closeAfterWrite_ = false;
    int status_ = 0;
    std::size_t served_ = 0;
    bool halfClosed_ = false;  // the client closed its sending side while its request waited
    bool gone_ = false;        // a reset or a read error while it waited
    std::optional<std::chrono::seconds> replayed_;  // the answer is a kept outcome
};

}  // namespace trigger
