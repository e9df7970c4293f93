#pragma once
// The listening socket of both serving modes, on their event loop: binds as
// both need it, then takes connections and hands each to its server, with
// one policy for what accepting meets. A connection that went away before
// it was taken, or a network error passed on with it, is skipped; running
// out of descriptors or memory pauses accepting for a moment (a connection
// that ends frees what the next needs) instead of a busy loop; anything else
// ends accepting, and the server hears of it once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>

namespace serving {

using Tcp = boost::asio::ip::tcp;

// What binding failed at: "socket", "bind" or "listen", and why.
struct BindFailure {
    std::string step;
    boost::system::error_code error;
    explicit operator bool() const { return static_cast<bool>(error); }
};

// Opens `acceptor` at `endpoint`, binds and listens. SO_REUSEADDR alone:
// SO_REUSEPORT would let a second process listen on the same port and take
// a share of the connections without anyone noticing. The IPv6 wildcard
// takes IPv4 as well. On failure the acceptor is closed again.
BindFailure Bind(Tcp::acceptor& acceptor, const Tcp::endpoint& endpoint);

// "127.0.0.1:8080", "[::1]:8080".
std::string Shown(const Tcp::endpoint& endpoint);

class Listener {
public:
    using Take = std::function<void(Tcp::socket)>;
    using Failed = std::function<void(const boost::system::error_code&)>;

    // A bound and listening acceptor.
    explicit Listener(Tcp::acceptor acceptor);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Takes connections until Close or a failure, on the acceptor's loop.
    void Start(Take take, Failed failed);
    // No more connections; nothing is reported. On the loop's thread.
    void Close();
    bool open() const { return acceptor_.is_open(); }
    Tcp::endpoint local() const;

private:
    static constexpr int kRound = 64;
    void Accept();
    void AcceptFailed(const boost::system::error_code& error);

    Tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
    Take take_;
    Failed failed_;
};

}  // namespace serving
