#pragma once
// An owned file descriptor, closed when its owner ends, and a listening
// socket on a loopback port the system picks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace standin {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { Close(); }
    int get() const { return fd_; }

private:
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// A socket bound to 127.0.0.1 at a port the system picks, not listening: a
// connect to it is refused, and no other program can take the port
// meanwhile. Says which port; an invalid descriptor when that fails.
inline FileDescriptor BindLoopback(std::uint16_t& port) {
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket.get() < 0 || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return FileDescriptor();
    port = ntohs(address.sin_port);
    return socket;
}

// Listens on 127.0.0.1 at a port the system picks and says which; an invalid
// descriptor when that fails.
inline FileDescriptor ListenOnLoopback(std::uint16_t& port) {
    FileDescriptor listener = BindLoopback(port);
    if (listener.get() < 0 || ::listen(listener.get(), 16) != 0) return FileDescriptor();
    return listener;
}

}  // namespace standin
