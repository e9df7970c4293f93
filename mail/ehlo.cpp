#include "mail/ehlo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>

namespace mail {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;

// Addresses of the documentation ranges (RFC 5737, RFC 3849): a datagram
// socket connected to one learns the source address of the default route,
// and no packet leaves.
constexpr const char* kDefaultRoute4 = "192.0.2.1";
constexpr const char* kDefaultRoute6 = "2001:db8::1";
constexpr int kAnyPort = 9;

// The local address a datagram socket connected to `remote` would send from.
bool LocalAddressToward(const sockaddr* remote, socklen_t size, sockaddr_storage& local) {
    const int fd = ::socket(remote->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    socklen_t localSize = sizeof local;
    const bool found = ::connect(fd, remote, size) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0;
    ::close(fd);
    return found;
}

// The address literal of `address` (v4 or v6).
std::string Literal(const sockaddr_storage& address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (!::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size())) return {};
        return "[" + std::string(text.data()) + "]";
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size())) return {};
    return "[IPv6:" + std::string(text.data()) + "]";
}

// The literal of the local address toward a numeric address, empty when
// `host` is none or no route leads there.
std::string LiteralToward(const std::string& host) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    sockaddr_storage local{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(kAnyPort);
        if (LocalAddressToward(reinterpret_cast<sockaddr*>(&v4), sizeof v4, local)) return Literal(local);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(kAnyPort);
        if (LocalAddressToward(reinterpret_cast<sockaddr*>(&v6), sizeof v6, local)) return Literal(local);
    }
    return {};
}

}  // namespace

bool IsFullyQualified(std::string_view name) {
    if (name.empty() || name.size() > kMaxName || name.find('.') == std::string_view::npos) return false;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('.', at), name.size());
        const std::string_view label = name.substr(at, end - at);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        at = end + 1;
    }
    // A name of digits and dots alone is an address written bare, no name.
    return name.find_first_not_of("0123456789.") != std::string_view::npos;
}

std::string EhloName(std::string_view serverHost) {
    std::array<char, kMaxName + 2> own{};
    if (::gethostname(own.data(), own.size() - 1) == 0 && IsFullyQualified(own.data())) return own.data();
    for (const std::string& toward : {std::string(serverHost), std::string(kDefaultRoute4), std::string(kDefaultRoute6)})
        if (std::string literal = LiteralToward(toward); !literal.empty()) return literal;
    return "[127.0.0.1]";
}

}  // namespace mail
