#pragma once
// A bare HTTP/1.1 client for tests of HTTP trigger mode: one connection on
// loopback, requests written byte for byte as the test gives them, replies
// read by their Content-Length. Nothing of the server under test is used.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
    int status = 0;  // 0: no reply (closed or timed out)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string Header(const std::string& lowerName) const {
        const auto found = headers.find(lowerName);
        return found == headers.end() ? "" : found->second;
    }
};

class HttpConnection {
public:
    // Tries for `tries` times 10 ms: the server may still be starting.
    explicit HttpConnection(int port, int tries = 500) {
        for (int attempt = 0; attempt < tries; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                fd_ = fd;
                return;
            }
            ::close(fd);
            ::poll(nullptr, 0, 10);
        }
    }
    HttpConnection(HttpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    ~HttpConnection() { Close(); }

    bool connected() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset rather than an orderly end, as a caller killed
    // with unread bytes does.
    void Reset() {
        if (fd_ < 0) return;
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Close();
    }

    // Ends what this side sends (a FIN), as `nc -N` does after its input;
    // replies are still read.
    bool HalfClose() { return ::shutdown(fd_, SHUT_WR) == 0; }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Whether a reply has begun to arrive (or the connection closed) within
    // `waitMs`.
    bool Ready(int waitMs) {
        if (!buffer_.empty()) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, waitMs) > 0;
    }

    // The next reply; status 0 when none came within `waitMs` or the
    // connection closed first.
    HttpReply Read(int waitMs = 60000) {
        HttpReply reply;
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(waitMs)) return reply;
        const std::string head = buffer_.substr(0, head_end);
        buffer_.erase(0, head_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        if (status_line.size() < 12) return reply;
        for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                reply.headers[name] = value;
            }
            at = next;
        }
        const std::size_t length = reply.headers.count("content-length")
                                       ? std::stoul(reply.headers["content-length"])
                                       : 0;
        while (buffer_.size() < length)
            if (!Fill(waitMs)) return reply;
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        reply.status = std::stoi(status_line.substr(9, 3));
        return reply;
    }

    // Sends the request and reads its reply.
    HttpReply Exchange(std::string_view request, int waitMs = 60000) {
        if (!Send(request)) return {};
        return Read(waitMs);
    }

    // Whether the server has closed the connection (reads what is left).
    bool ClosedByPeer(int waitMs) {
        while (Fill(waitMs)) {
        }
        return closed_;
    }

private:
    bool Fill(int waitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};

// The connections among `connections[from..]` on which a reply has begun:
// waits up to `waitMs` for the first, then `settleMs` more for any others.
template <class Connections>
std::vector<std::size_t> Answered(Connections& connections, std::size_t from, int waitMs, int settleMs) {
    std::vector<std::size_t> ready;
    const auto collect = [&] {
        ready.clear();
        for (std::size_t i = from; i < connections.size(); ++i)
            if (connections[i].Ready(0)) ready.push_back(i);
    };
    for (int waited = 0; waited < waitMs; waited += 10) {
        collect();
        if (!ready.empty()) break;
        ::poll(nullptr, 0, 10);
    }
    ::poll(nullptr, 0, settleMs);
    collect();
    return ready;
}

// "POST /path HTTP/1.1" with a Host header, the extra header lines (each
// ending in \r\n) and the body with its Content-Length.
inline std::string HttpRequest(std::string_view method, std::string_view target, std::string_view extraHeaders = {},
                               std::string_view body = {}) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    request += extraHeaders;
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    return request;
}

}  // namespace testsupport
