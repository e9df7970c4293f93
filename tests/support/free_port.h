#pragma once
// A loopback port for a program under test to listen on, given by number
// before the program starts.
//
// The number is drawn below the system's ephemeral range
// (net.ipv4.ip_local_port_range), where the kernel never hands out ports:
// a port found by binding to port 0 and letting go of it lies inside that
// range, and any socket bound to port 0 or any outgoing connection of a test
// running beside this one may take it before the program binds it, which
// then ends with "address already in use". Each candidate is checked free
// by binding it once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace testsupport {

// Binds a loopback socket to `port` (0: the kernel's choice) and lets go of
// it; the port it had, 0 when it could not be bound.
inline int BindLoopbackOnce(int port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int bound = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        bound = ntohs(address.sin_port);
    ::close(probe);
    return bound;
}

// 0 when no free port was found.
inline int FreePort() {
    int ephemeralStart = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralStart;
    // Above the well-known and most registered ports a service of this
    // machine might hold; an ephemeral range starting lower leaves no room.
    constexpr int kLowest = 10000;
    if (ephemeralStart - kLowest >= 1000) {
        std::mt19937 draw{std::random_device{}()};
        std::uniform_int_distribution<int> port(kLowest, ephemeralStart - 1);
        for (int attempt = 0; attempt < 100; ++attempt)
            if (const int free = BindLoopbackOnce(port(draw)); free != 0) return free;
    }
    // No room below the range: the kernel's choice, with its small risk.
    return BindLoopbackOnce(0);
}

}  // namespace testsupport
