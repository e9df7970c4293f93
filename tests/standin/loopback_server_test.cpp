// The stand-ins' sockets and threads: each connection served on a thread of
// its own in the order accepted, a bound port that refuses until it listens,
// and an end that wakes every thread still waiting on a socket.

#include "tools/standin/loopback_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using standin::FileDescriptor;

// A client socket connected to the loopback port, reads waiting 10 s at
// most; invalid when the connect failed.
FileDescriptor Connect(std::uint16_t port) {
    FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval limit{10, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return client;
}

// What the peer sends until it closes (or 10 s pass).
std::string ReadToEnd(int socket) {
    std::string all;
    char buffer[64];
    for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    return all;
}

TEST(LoopbackServer, ServesEachConnectionWithItsIndexInTheOrderAccepted) {
    standin::LoopbackServer server([](int socket, std::size_t index) {
        const std::string said = "connection " + std::to_string(index);
        ::send(socket, said.data(), said.size(), MSG_NOSIGNAL);
    });
    ASSERT_FALSE(server.Listen());
    for (const char* expected : {"connection 0", "connection 1", "connection 2"}) {
        const FileDescriptor client = Connect(server.Port());
        ASSERT_GE(client.get(), 0);
        EXPECT_EQ(ReadToEnd(client.get()), expected) << "not closed once served";
    }
    EXPECT_EQ(server.Accepted(), 3u);
}

TEST(LoopbackServer, ABoundPortRefusesUntilItListens) {
    standin::LoopbackServer server([](int socket, std::size_t) { ::send(socket, "hi", 2, MSG_NOSIGNAL); });
    ASSERT_FALSE(server.Bind());
    ASSERT_NE(server.Port(), 0);
    EXPECT_LT(Connect(server.Port()).get(), 0);
    ASSERT_FALSE(server.Listen());
    ASSERT_FALSE(server.Listen());  // again: nothing
    const FileDescriptor client = Connect(server.Port());
    ASSERT_GE(client.get(), 0);
    EXPECT_EQ(ReadToEnd(client.get()), "hi");
}

// Threads that wait on clients that never speak or close, and one that
// waits on a socket of its own it tracked: the end wakes them all, and each
// client sees its connection closed.
TEST(LoopbackServer, EndingWakesEveryWaitingThreadAndClosesItsConnections) {
    std::atomic<int> woken{0};
    std::vector<FileDescriptor> clients;
    {
        standin::LoopbackServer* self = nullptr;
        standin::LoopbackServer server([&](int socket, std::size_t index) {
            char c;
            if (index == 0) {
                int ends[2];
                ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
                FileDescriptor mine(ends[0]), theirs(ends[1]);
                ASSERT_TRUE(self->Track(mine.get()));
                ::send(socket, "tracked", 7, MSG_NOSIGNAL);
                while (::recv(mine.get(), &c, 1, 0) > 0) {
                }
                self->Untrack(mine.get());
            } else {
                ::send(socket, "waiting", 7, MSG_NOSIGNAL);
                while (::recv(socket, &c, 1, 0) > 0) {
                }
            }
            ++woken;
        });
        self = &server;
        ASSERT_FALSE(server.Listen());
        for (const char* said : {"tracked", "waiting", "waiting"}) {
            clients.push_back(Connect(server.Port()));
            ASSERT_GE(clients.back().get(), 0);
            char greeting[7];
            ASSERT_EQ(::recv(clients.back().get(), greeting, sizeof greeting, MSG_WAITALL), 7);
            EXPECT_EQ(std::string(greeting, 7), said);
        }
    }
    EXPECT_EQ(woken, 3);
    for (const FileDescriptor& client : clients) EXPECT_EQ(ReadToEnd(client.get()), "");
}

}  // namespace
