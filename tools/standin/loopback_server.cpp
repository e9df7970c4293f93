/*
 * Runs one accepting thread and one thread per connection, and ends them all in the destructor.
 * Listen binds if needed and starts Accept, which registers each socket and hands it to a thread
 * that calls the serve function. The mutex guards the stop flag, the count, the open sockets and
 * the thread list, so a connection is either registered before the stop or dropped.
 */
#include "tools/standin/loopback_server.h"

#include <sys/socket.h>

#include <cerrno>

namespace standin {

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Wakes every thread that waits on a socket: the accept, a read, a relay.
        if (listener_.get() >= 0) ::shutdown(listener_.get(), SHUT_RDWR);
        for (int socket : open_) ::shutdown(socket, SHUT_RDWR);
    }
    // Joined outside the lock, because serving threads need the mutex for Untrack before they can
    // end.
    if (acceptor_.joinable()) acceptor_.join();
    // No thread is added once the acceptor has ended.
    for (std::thread& thread : connections_) thread.join();
}

sign::Error LoopbackServer::Bind() {
    listener_ = BindLoopback(port_);
    return listener_.get() < 0 ? sign::Error::Of("cannot bind a loopback port") : sign::Error();
}

sign::Error LoopbackServer::Listen() {
    // A joinable acceptor means Listen has already succeeded.
    if (acceptor_.joinable()) return {};
    if (listener_.get() < 0) {
        if (sign::Error error = Bind()) return error;
    }
    if (::listen(listener_.get(), 16) != 0) return sign::Error::Of("cannot listen on a loopback port");
    acceptor_ = std::thread([this] { Accept(); });
    return {};
}

std::size_t LoopbackServer::Accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool LoopbackServer::Track(int socket) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    open_.insert(socket);
    return true;
}

void LoopbackServer::Untrack(int socket) {
    std::lock_guard lock(mutex_);
    open_.erase(socket);
}

void LoopbackServer::Accept() {
    for (;;) {
        FileDescriptor client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        // Held until the thread is in the list, so the destructor cannot miss it. A client
        // accepted just as the stop begins is closed by its owner.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        const std::size_t index = accepted_++;
        open_.insert(client.get());
        connections_.emplace_back([this, index, socket = std::move(client)]() mutable {
            serve_(socket.get(), index);
            // Untracked while still open: the number is no other socket's yet.
            Untrack(socket.get());
            socket = FileDescriptor();
        });
    }
}

}  // namespace standin
