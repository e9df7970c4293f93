#pragma once
// A listening socket on a loopback port the system picks, in the
// descriptor owner the program uses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "common/file_descriptor.h"

namespace standin {

using FileDescriptor = sign::FileDescriptor;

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
