/*
 * Answers CONNECT requests on loopback and relays the bytes of the tunnels it opens. Each accepted
 * connection runs Tunnel on its own thread: it reads the head, records the target, decides whether
 * to refuse, resolves the target to a loopback address, connects and then relays until one side
 * ends. The targets and routes are shared between those threads and the callers, and are guarded
 * by one mutex. The refusal settings are fixed by Start before the first thread exists, so they
 * are read without it. ConnectProxy itself only forwards to the Proxy it owns.
 */
#include "tools/standin/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>

#include "tools/standin/loopback_server.h"

namespace standin {
namespace {

// send may take only part of the bytes, so the loop drops what went out and sends the rest.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the process.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The request head, up to the empty line; empty when the client went away
// or sent more than a head can hold.
std::string ReadHead(int fd) {
    std::string head;
    char c;
    // Read one byte at a time so that nothing past the empty line is consumed: what follows
    // belongs to the tunnel and must still be in the socket when Relay starts.
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        head += c;
    }
    // The loop also ends at 8192 bytes, so the ending is tested again; a head of exactly that size
    // still counts.
    return head.ends_with("\r\n\r\n") ? head : std::string();
}

// "CONNECT 127.0.0.1:443 HTTP/1.1" -> "127.0.0.1:443"; empty for anything else.
std::string TargetOf(std::string_view head) {
    constexpr std::string_view method = "CONNECT ";
    if (!head.starts_with(method)) return {};
    head.remove_prefix(method.size());
    return std::string(head.substr(0, head.find(' ')));
}

// Only loopback targets, numeric port, or a routed host.
bool LoopbackAddress(const std::string& target, const std::map<std::string, std::uint16_t>& routes,
                     sockaddr_in& address) {
    std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = target.substr(0, colon);
    if (const auto route = routes.find(host); route != routes.end()) {
        address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(route->second);
        return true;
    }
    if (host != "127.0.0.1" && host != "localhost") return false;
    unsigned long port = 0;
    for (char c : target.substr(colon + 1)) {
        // Testing the range before the next digit is added keeps the number small however long the
        // text is: "999999" reaches 99999 after five digits and is refused at the sixth.
        if (c < '0' || c > '9' || port > 65535) return false;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    // An empty port, as in "localhost:", leaves 0 and is refused here, as is a last digit that
    // took the number past 65535.
    if (port == 0 || port > 65535) return false;
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
}

// Used for the status set in Start and for the 502 of a target that cannot be reached.
// Content-Length is computed from the body, so the client knows where the reply ends.
std::string Refusal(int status) {
    const std::string body = R"({"returnCode":0,"returnMsg":"from the proxy"})";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Refused\r\n";
    if (status == 407) head += "Proxy-Authenticate: Basic realm=\"test\"\r\n";
    return head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Copies bytes both ways until either side closes.
void Relay(int a, int b) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        // No timeout: an idle tunnel waits here until a peer closes or the server's stop shuts the
        // sockets down.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to recv, including a hang-up or an error without data; recv then
            // returns 0 or less and the relay ends.
            if (!fds[i].revents) continue;
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !WriteAll(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
        }
    }
}

}  // namespace

class ConnectProxy::Proxy {
public:
    sign::Error Start(int refuseWith, int refusals) {
        // Both settings are stored before Listen starts the accepting thread, so the connection
        // threads see them without a lock.
        refuseWith_ = refuseWith;
        refusals_ = refusals;
        if (connections_.Listen()) return sign::Error::Of("cannot listen on a loopback port for the proxy");
        return {};
    }

    void Route(const std::string& host, std::uint16_t port) {
        std::lock_guard lock(mutex_);
        routes_[host] = port;
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(connections_.Port()); }
    std::vector<std::string> Targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    void Tunnel(int client) {
        std::string target = TargetOf(ReadHead(client));
        if (target.empty()) return;
        bool refuse = refuseWith_ != 0;
        std::map<std::string, std::uint16_t> routes;
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
            // This target is already in the list, so its size is the request's number from 1. With
            // refusals_ = 2, sizes 1 and 2 are refused and 3 opens; with -1 the line is skipped
            // and each one is refused.
            if (refusals_ >= 0) refuse = refuse && targets_.size() <= static_cast<std::size_t>(refusals_);
            // Copied so that the lock is not held while connecting and relaying; a later Route
            // affects new tunnels, not this one.
            routes = routes_;
        }
        if (refuse) {
            WriteAll(client, Refusal(refuseWith_));
            return;
        }
        sockaddr_in address{};
        if (!LoopbackAddress(target, routes, address)) {
            WriteAll(client, Refusal(502));
            return;
        }
        FileDescriptor server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Tracked so that the stop can shut down the far end too and wake a relay waiting on it.
        // False means the stop has begun, and the tunnel is given up.
        if (server.get() < 0 || !connections_.Track(server.get())) return;
        if (::connect(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n"))
            Relay(client, server.get());
        // Done before `server` closes at the end of the scope: afterwards the system may reuse the
        // number, and the stop would shut down a stranger's socket.
        connections_.Untrack(server.get());
    }

    int refuseWith_ = 0;
    int refusals_ = -1;

    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::map<std::string, std::uint16_t> routes_;
    LoopbackServer connections_{[this](int client, std::size_t) { Tunnel(client); }};
};

ConnectProxy::ConnectProxy() : proxy_(std::make_unique<Proxy>()) {}
// Defined here because unique_ptr needs the complete Proxy type to delete it, and the header only
// declares that type.
ConnectProxy::~ConnectProxy() = default;
sign::Error ConnectProxy::Start(int refuseWith, int refusals) { return proxy_->Start(refuseWith, refusals); }
void ConnectProxy::Route(const std::string& host, std::uint16_t port) { proxy_->Route(host, port); }
std::string ConnectProxy::Url() const { return proxy_->Url(); }
std::vector<std::string> ConnectProxy::Targets() const { return proxy_->Targets(); }

}  // namespace standin
