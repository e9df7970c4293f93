#pragma once
// A small HTTP proxy on loopback for tests: it answers CONNECT only, and
// either opens the tunnel to a loopback target and relays bytes both ways, or
// refuses every tunnel with a set status. It records each target asked for.
// Targets off loopback are refused with 502, unless routed to a loopback
// port: no test traffic leaves the host.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace standin {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();  // closes every connection and joins every thread
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // refuseWith 0: tunnels open; else every CONNECT is answered with this
    // status (407 comes with a Proxy-Authenticate challenge) and a JSON body
    // that looks like a success, so that taking it for the reply shows.
    // refusals >= 0: only the first that many are refused, later ones open.
    sign::Error Start(int refuseWith = 0, int refusals = -1);

    // A CONNECT to `host` (any port) opens a tunnel to 127.0.0.1:port, as if
    // the name resolved there: a stand-in for a service with a fixed host.
    void Route(const std::string& host, std::uint16_t port);

    std::string Url() const;  // "http://127.0.0.1:PORT"
    std::vector<std::string> Targets() const;  // "host:port" of each CONNECT, in order

private:
    class Proxy;
    std::unique_ptr<Proxy> proxy_;
};

}  // namespace standin
