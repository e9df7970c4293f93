#pragma once
// The sockets and threads of a stand-in on loopback: it listens on 127.0.0.1
// at a port the system picks, accepts on a thread of its own and serves each
// connection on a thread of its own. Ending it shuts down the listener and
// every socket still open (which wakes each thread from its wait on one)
// and joins every thread.
//
// A stand-in keeps it as its last member, so that its threads have ended
// before the state they serve from goes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tools/standin/file_descriptor.h"

namespace standin {

class LoopbackServer {
public:
    // Serves one connection on its own thread; `index` counts the connections
    // accepted, 0 for the first. The socket is closed once it returns.
    using Serve = std::function<void(int socket, std::size_t index)>;

    explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {}
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Takes the port without listening: a connect to it is refused until
    // Listen, and no other program can take it meanwhile.
    sign::Error Bind();
    // Listens, bound first where Bind was not called, and accepts from now
    // on; once it accepts, again is nothing.
    sign::Error Listen();

    std::uint16_t Port() const { return port_; }
    std::size_t Accepted() const;  // connections accepted so far

    // Another socket of a connection's (a tunnel's far end) for the stop to
    // shut down; false once stopping, when it is not taken.
    bool Track(int socket);
    void Untrack(int socket);

private:
    void Accept();

    Serve serve_;
    FileDescriptor listener_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::size_t accepted_ = 0;
    std::set<int> open_;
    std::vector<std::thread> connections_;
};

}  // namespace standin
