// Serving many calls: pings answered while a run goes on, one run at a time,
// and what a caller over each limit gets.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/runtime/harness.h"
#include "tests/support/run_latch.h"

namespace {

using runtimetest::Adapter;
using runtimetest::Client;
using testsupport::RunLatch;
using namespace std::chrono_literals;

// A handler that holds every run until the test opens the gate.
runtime::Handler HeldBy(RunLatch& gate) {
    return [&gate] { gate.Pass(); };
}

std::string Invoke(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"invoke","params":{}})";
}
std::string Ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string Pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }
std::string Done(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"payload":"null"}})";
}
std::string Busy(const std::string& id, const std::string& why) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":"Server busy","data":")" + why +
           R"("}})";
}

TEST(Serving, PingsAreAnsweredWhileARunGoesOn) {
    RunLatch gate{true};
    Adapter adapter(HeldBy(gate));
    Client caller = adapter.Connect();
    Client other = adapter.Connect();
    ASSERT_TRUE(caller.SendLine(Invoke(1)));
    ASSERT_TRUE(gate.WaitStarted(1));
    ASSERT_TRUE(caller.SendLine(Ping(2)));
    EXPECT_EQ(caller.ReadLine(), Pong(2)) << "on the invoking connection";
    ASSERT_TRUE(other.SendLine(Ping(3)));
    EXPECT_EQ(other.ReadLine(), Pong(3)) << "on another connection";
    gate.Open();
    EXPECT_EQ(caller.ReadLine(), Done(1));
}

TEST(Serving, InvocationsRunOneAtATime) {
    RunLatch gate{true};
    Adapter adapter(HeldBy(gate));
    Client clients[] = {adapter.Connect(), adapter.Connect(), adapter.Connect()};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clients[i].SendLine(Invoke(i)));
    ASSERT_TRUE(gate.WaitStarted(1));
    // The others wait for the first: a ping round trip later still one run.
    ASSERT_TRUE(clients[0].SendLine(Ping(9)));
    EXPECT_EQ(clients[0].ReadLine(), Pong(9));
    EXPECT_EQ(gate.started(), 1);
    gate.Open();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(clients[i].ReadLine(), Done(i));
    EXPECT_EQ(gate.most(), 1);
}

TEST(Serving, CallsOverTheLimitOfAConnectionAreAnsweredBusy) {
    RunLatch gate{true};
    runtime::RpcLimits limits;
    limits.callsPerConnection = 2;
    Adapter adapter(HeldBy(gate), limits);
    Client client = adapter.Connect();
    ASSERT_TRUE(client.SendLine(Invoke(1)));
    ASSERT_TRUE(client.SendLine(Invoke(2)));
    ASSERT_TRUE(gate.WaitStarted(1));
    ASSERT_TRUE(client.SendLine(Ping(3)));
    EXPECT_EQ(client.ReadLine(), Busy("3", "too many calls in progress on this connection"));
    gate.Open();
    std::set<std::string> replies;
    for (int i = 0; i < 2; ++i) replies.insert(client.ReadLine().value_or("none"));
    EXPECT_EQ(replies, (std::set<std::string>{Done(1), Done(2)}));
    ASSERT_TRUE(client.SendLine(Ping(4)));
    EXPECT_EQ(client.ReadLine(), Pong(4)) << "room again once they are answered";
}

TEST(Serving, ConnectionsOverTheLimitGetOneLineAndAreClosed) {
    runtime::RpcLimits limits;
    limits.connections = 2;
    Adapter adapter([] {}, limits);
    Client first = adapter.Connect(), second = adapter.Connect();
    ASSERT_TRUE(first.SendLine(Ping(1)));
    ASSERT_TRUE(second.SendLine(Ping(2)));
    ASSERT_EQ(first.ReadLine(), Pong(1));
    ASSERT_EQ(second.ReadLine(), Pong(2));
    Client third = adapter.Connect();
    EXPECT_EQ(third.ReadLine(), Busy("null", "too many connections"));
    EXPECT_TRUE(third.Closed());
    first.Close();
    // Once the first has gone there is room again (its closing is not
    // instant: try a few times).
    bool admitted = false;
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        Client later = adapter.Connect();
        later.SendLine(Ping(5));
        admitted = later.ReadLine() == Pong(5);
        if (!admitted) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(admitted);
}

TEST(Serving, ALineOverTheLimitIsRefusedAndTheConnectionClosedAfterItsCalls) {
    RunLatch gate{true};
    runtime::RpcLimits limits;
    limits.lineBytes = 1000;
    Adapter adapter(HeldBy(gate), limits);
    Client client = adapter.Connect();
    ASSERT_TRUE(client.SendLine(Invoke(1)));
    ASSERT_TRUE(gate.WaitStarted(1));
    ASSERT_TRUE(client.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" +
                                std::string(1000, 'x') + R"("}})"));
    EXPECT_EQ(client.ReadLine(),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request","data":"line longer than 1000 bytes"}})");
    EXPECT_FALSE(client.Closed(100ms)) << "closed while a call is outstanding";
    gate.Open();
    EXPECT_EQ(client.ReadLine(), Done(1));
    EXPECT_TRUE(client.Closed());
    // A line of exactly the limit is fine.
    Client exact = adapter.Connect();
    std::string line = Ping(3);
    line.insert(line.size() - 1, std::string(1000 - line.size(), ' '));
    ASSERT_EQ(line.size(), 1000u);
    ASSERT_TRUE(exact.SendLine(line));
    EXPECT_EQ(exact.ReadLine(), Pong(3));
}

TEST(Serving, ThirtyTwoMebibytesIsTheDefaultLineLimit) {
    Adapter adapter([] {});
    Client client = adapter.Connect();
    const std::size_t limit = std::size_t{32} << 20;
    std::string line = Ping(1);
    line.insert(line.size() - 1, std::string(limit - line.size(), ' '));
    std::thread writer([&] { client.SendLine(line); });
    // 32 MiB take a while to check under a sanitizer.
    EXPECT_EQ(client.ReadLine(60s), Pong(1));
    writer.join();
    std::thread overlong([&] { client.Send(std::string(limit + 1, ' ')); });
    const std::optional<std::string> reply = client.ReadLine(60s);
    overlong.join();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("line longer than 33554432 bytes"), std::string::npos) << *reply;
}

TEST(Serving, RequestBytesOverTheBudgetCloseTheConnection) {
    runtime::RpcLimits limits;
    limits.heldBytes = 64 * 1024;
    Adapter adapter([] {}, limits);
    Client hog = adapter.Connect();
    hog.Send(std::string(100 * 1024, ' '));
    EXPECT_EQ(hog.ReadLine(), Busy("null", "too many request bytes held at once"));
    EXPECT_TRUE(hog.Closed());
    Client next = adapter.Connect();
    ASSERT_TRUE(next.SendLine(Ping(1)));
    EXPECT_EQ(next.ReadLine(), Pong(1)) << "the budget was given back";
}

// Each element of a batch is a call of its own for the per-connection limit;
// the batch's one reply line comes once its last call is answered, while
// other lines on the connection are answered meanwhile.
TEST(Serving, BatchElementsAreCallsOfTheirOwn) {
    RunLatch gate{true};
    runtime::RpcLimits limits;
    limits.callsPerConnection = 2;
    Adapter adapter(HeldBy(gate), limits);
    Client client = adapter.Connect();
    ASSERT_TRUE(client.SendLine("[" + Invoke(1) + "," + Invoke(2) + "," + Ping(3) + "]"));
    ASSERT_TRUE(gate.WaitStarted(1));
    ASSERT_TRUE(client.SendLine(Ping(4)));
    EXPECT_EQ(client.ReadLine(), Busy("4", "too many calls in progress on this connection"))
        << "two calls of the batch are running";
    gate.Open();
    const std::optional<std::string> batch = client.ReadLine();
    ASSERT_TRUE(batch);
    for (const std::string& reply : {Done(1), Done(2), Busy("3", "too many calls in progress on this connection")}) {
        EXPECT_NE(batch->find(reply), std::string::npos) << reply << "\n  in " << *batch;
    }
    EXPECT_EQ(batch->size(), Done(1).size() + Done(2).size() +
                                 Busy("3", "too many calls in progress on this connection").size() + 4)
        << *batch;
    EXPECT_TRUE(batch->starts_with('[') && batch->ends_with(']')) << *batch;
}

// A ping whose id is `bytes` long: its reply is as long.
std::string LongPing(std::size_t bytes) {
    return R"({"jsonrpc":"2.0","id":")" + std::string(bytes, 'i') + R"(","method":"ping"})";
}

// Writing one reply has one deadline from its first byte, however the peer
// reads: a peer that reads a little now and then, each read well within
// the deadline, loses the connection once it has passed.
TEST(Serving, AReplyHasOneDeadlineHoweverThePeerReads) {
    runtime::RpcLimits limits;
    limits.replyWrite = 300ms;
    Adapter adapter([] {}, limits);
    const std::size_t reply_bytes = std::size_t{8} << 20;
    Client slow = adapter.Connect();
    ASSERT_TRUE(slow.SendLine(LongPing(reply_bytes)));
    // 64 KiB every 50 ms: the whole reply would take over 6 s.
    std::size_t received = 0;
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
        char chunk[64 * 1024];
        const ssize_t n = ::recv(slow.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) received += static_cast<std::size_t>(n);
        ended = n == 0 || (n < 0 && errno != EAGAIN);
    }
    EXPECT_TRUE(ended) << "still connected after " << received << " bytes";
    EXPECT_LT(received, reply_bytes);
    EXPECT_EQ(adapter.Stop(), 1) << "every connection closed";
}

// A peer that never reads: the connection is shut down at the deadline and
// its threads and reply go with it.
TEST(Serving, APeerThatNeverReadsLosesItsConnection) {
    runtime::RpcLimits limits;
    limits.replyWrite = 200ms;
    Adapter adapter([] {}, limits);
    Client deaf = adapter.Connect();
    ASSERT_TRUE(deaf.SendLine(LongPing(std::size_t{4} << 20)));
    pollfd shut{deaf.fd(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&shut, 1, 10000), 1) << "the adapter kept the connection";
    EXPECT_NE(shut.revents & POLLRDHUP, 0);
    EXPECT_EQ(adapter.Stop(), 1);
}

TEST(Serving, APeerThatLeavesWithACallOutstanding) {
    RunLatch gate{true};
    Adapter adapter(HeldBy(gate));
    {
        Client leaving = adapter.Connect();
        ASSERT_TRUE(leaving.SendLine(Invoke(1)));
        ASSERT_TRUE(gate.WaitStarted(1));
    }
    gate.Open();  // the run ends; its reply has nowhere to go
    Client next = adapter.Connect();
    ASSERT_TRUE(next.SendLine(Invoke(2)));
    EXPECT_EQ(next.ReadLine(), Done(2));
    EXPECT_EQ(adapter.Stop(), 1);
}

TEST(Serving, ALastLineWithoutItsNewlineIsAnswered) {
    Adapter adapter([] {});
    Client client = adapter.Connect();
    ASSERT_TRUE(client.Send(Ping(1)));
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_EQ(client.ReadLine(), Pong(1));
    EXPECT_TRUE(client.Closed());
}

}  // namespace

namespace {

using runtimetest::PairListener;

// What ends a connection on its own, and what does not: each case opens
// one connection, does its part, and sees it closed (or still served) once
// its deadline has passed.
TEST(Serving, DeadlinesCloseIdleAndSlowConnectionsOnly) {
    const struct {
        const char* name;
        std::string send;  // before the wait
        bool invokeHeld;   // an invocation is outstanding through the wait
        bool closed;
    } cases[] = {
        {"silent from the start", "", false, true},
        {"idle after a ping", Ping(1) + "\n", false, true},
        {"a line begun and never ended", R"({"jsonrpc":"2.0","id":1,)", false, true},
        {"an invocation outstanding", "", true, false},
    };
    for (const auto& c : cases) {
        RunLatch gate{true};
        runtime::RpcLimits limits;
        limits.idle = 150ms;
        limits.line = 150ms;
        Adapter adapter(HeldBy(gate), limits);
        Client client = adapter.Connect();
        if (c.invokeHeld) {
            ASSERT_TRUE(client.SendLine(Invoke(7)));
            ASSERT_TRUE(gate.WaitStarted(1));
        }
        ASSERT_TRUE(client.Send(c.send));
        if (c.send.ends_with('\n')) {
            EXPECT_EQ(client.ReadLine(), Pong(1)) << c.name;
        }
        if (c.closed) {
            EXPECT_TRUE(client.Closed(5s)) << c.name;
            continue;
        }
        EXPECT_FALSE(client.Closed(600ms)) << c.name;
        gate.Open();
        EXPECT_EQ(client.ReadLine(), Done(7)) << c.name;
        EXPECT_TRUE(client.Closed(5s)) << c.name << ": idle once answered";
    }
}

// Connections that send nothing (or a byte, never a line) hold no place
// that a caller needs: at the cap the oldest of them makes room and is
// told why, while connections that have sent lines keep theirs.
TEST(Serving, SilentConnectionsMakeRoomAtTheCap) {
    runtime::RpcLimits limits;
    limits.connections = 3;
    Adapter adapter([] {}, limits);
    Client used = adapter.Connect();
    ASSERT_TRUE(used.SendLine(Ping(1)));
    ASSERT_EQ(used.ReadLine(), Pong(1));
    Client silent = adapter.Connect();
    Client byte = adapter.Connect();
    ASSERT_TRUE(byte.Send("{"));
    for (int i = 0; i < 20; ++i) {
        Client caller = adapter.Connect();
        ASSERT_TRUE(caller.SendLine(Ping(100 + i)));
        EXPECT_EQ(caller.ReadLine(), Pong(100 + i)) << "caller " << i;
    }
    EXPECT_EQ(silent.ReadLine(), Busy("null", "too many connections"));
    EXPECT_TRUE(silent.Closed());
    EXPECT_EQ(byte.ReadLine(), Busy("null", "too many connections"));
    ASSERT_TRUE(used.SendLine(Ping(2)));
    EXPECT_EQ(used.ReadLine(), Pong(2)) << "a connection that sent a line keeps its place";
}

// A peer that sends and never reads its replies: once they fill its
// socket, the adapter stops reading from it (its own sends stop getting
// through), serves others meanwhile, and cuts it at the write deadline.
TEST(Serving, APeerThatDoesNotReadIsNotRead) {
    runtime::RpcLimits limits;
    limits.replyWrite = 500ms;
    Adapter adapter([] {}, limits);
    Client deaf = adapter.Connect();
    std::string pings;
    for (int i = 0; i < 1000; ++i) pings += Ping(i) + "\n";
    std::size_t sent = 0;
    bool blocked = false;
    for (int round = 0; round < 2000 && !blocked; ++round) {
        const ssize_t n = ::send(deaf.fd(), pings.data(), pings.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if (n < 0 && errno == EAGAIN) {
            // Give the adapter a moment to read what it would.
            pollfd room{deaf.fd(), POLLOUT, 0};
            blocked = ::poll(&room, 1, 200) == 0;
        }
    }
    EXPECT_TRUE(blocked) << "the adapter read on: " << sent << " bytes taken";
    EXPECT_LT(sent, std::size_t{64} << 20);
    Client other = adapter.Connect();
    ASSERT_TRUE(other.SendLine(Ping(5)));
    EXPECT_EQ(other.ReadLine(), Pong(5));
    pollfd shut{deaf.fd(), POLLRDHUP, 0};
    EXPECT_EQ(::poll(&shut, 1, 10000), 1) << "cut at the write deadline";
}

// Stopping (a signal): idle connections close at once, an invocation still
// waiting for its turn is answered -32000, the running one finishes and is
// answered, and serving ends with status 0.
TEST(Serving, StopLetsTheRunningInvocationFinishAndAnswers) {
    RunLatch gate{true};
    runtimetest::LogLines log;
    runtime::RpcServer server(HeldBy(gate), log.Logger());
    PairListener pairs;
    std::atomic<int> status{-1};
    std::thread serving([&] { status = server.Serve(pairs); });
    Client idle(pairs.Connect()), running(pairs.Connect()), waiting(pairs.Connect());
    ASSERT_TRUE(idle.SendLine(Ping(1)));
    ASSERT_EQ(idle.ReadLine(), Pong(1));
    ASSERT_TRUE(running.SendLine(Invoke(2)));
    ASSERT_TRUE(gate.WaitStarted(1));
    ASSERT_TRUE(waiting.SendLine(Invoke(3)));
    ASSERT_TRUE(running.SendLine(Ping(4)));
    ASSERT_EQ(running.ReadLine(), Pong(4)) << "the waiting invocation has arrived by now";
    server.Stop();
    EXPECT_TRUE(idle.Closed());
    EXPECT_EQ(waiting.ReadLine(), Busy("3", "the adapter is stopping"));
    EXPECT_TRUE(waiting.Closed());
    EXPECT_FALSE(pairs.Connect().valid()) << "accepting has ended";
    EXPECT_FALSE(running.Closed(100ms));
    gate.Open();
    EXPECT_EQ(running.ReadLine(), Done(2));
    EXPECT_TRUE(running.Closed());
    serving.join();
    EXPECT_EQ(status.load(), 0);
    EXPECT_EQ(gate.started(), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

}  // namespace
