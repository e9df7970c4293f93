#include "serving/listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <chrono>
#include <utility>

namespace serving {

namespace asio = boost::asio;

BindFailure Bind(Tcp::acceptor& acceptor, const Tcp::endpoint& endpoint) {
    boost::system::error_code error;
    std::string step = "socket";
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error && endpoint.address().is_v6() && endpoint.address().is_unspecified())
        acceptor.set_option(asio::ip::v6_only(false), error);
    if (!error) {
        step = "bind";
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        step = "listen";
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (!error) return {};
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return {std::move(step), error};
}

std::string Shown(const Tcp::endpoint& endpoint) {
    const std::string host = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

Listener::Listener(Tcp::acceptor acceptor) : acceptor_(std::move(acceptor)), pause_(acceptor_.get_executor()) {}

void Listener::Start(Take take, Failed failed) {
    take_ = std::move(take);
    failed_ = std::move(failed);
    Accept();
}

void Listener::Close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
}

Tcp::endpoint Listener::local() const {
    boost::system::error_code ignored;
    return acceptor_.local_endpoint(ignored);
}

// Once a connection is there, those queued behind it are taken too, up to
// a round's worth, before waiting again: one a round would leave a newcomer
// (a probe, a trigger) behind a queue of a crowd's reconnections for as
// many rounds of the loop.
void Listener::Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, Tcp::socket socket) {
        if (!acceptor_.is_open()) return;
        if (error) {
            AcceptFailed(error);
            return;
        }
        take_(std::move(socket));
        boost::system::error_code more;
        acceptor_.non_blocking(true, more);
        for (int taken = 1; !more && taken < kRound && acceptor_.is_open(); ++taken) {
            Tcp::socket next = acceptor_.accept(more);
            if (!more) take_(std::move(next));
        }
        // The server may have closed the listener while it took these.
        if (!acceptor_.is_open()) return;
        if (more && more != asio::error::would_block) {
            AcceptFailed(more);
            return;
        }
        Accept();
    });
}

namespace {

// Errors accept(2) passes on from a connection, not the listener's own.
bool OfTheConnection(int error) {
    switch (error) {
        case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
        case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EAGAIN:
            return true;
        default:
            return false;
    }
}

bool ForAMoment(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

void Listener::AcceptFailed(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category() && OfTheConnection(error.value())) {
        Accept();
        return;
    }
    if (error.category() == boost::system::system_category() && ForAMoment(error.value())) {
        pause_.expires_after(std::chrono::milliseconds(100));
        pause_.async_wait([this](const boost::system::error_code& waited) {
            if (!waited && acceptor_.is_open()) Accept();
        });
        return;
    }
    Close();
    failed_(error);
}

}  // namespace serving
