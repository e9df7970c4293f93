// The adapter under load on loopback, bounded in count and time: many
// connections at once, pings and invocations interleaved, lines that are no
// request, lines over the limit, connections dropped mid-line and mid-call.
// Afterwards it still answers, and its descriptors and threads are back to
// what they were before the load.

#include <dirent.h>
#include <poll.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/harness.h"
#include "tests/support/scoped.h"

namespace {

using runtimetest::Client;
using runtimetest::TcpAdapter;
using namespace std::chrono_literals;

std::size_t Entries(const char* directory) {
    std::size_t count = 0;
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

struct Counts {
    std::size_t fds, threads;
    friend bool operator==(const Counts&, const Counts&) = default;
};
// The directory stream itself is one descriptor more while it is read.
Counts Now() { return {Entries("/proc/self/fd") - 1, Entries("/proc/self/task")}; }

// Connections and threads close a moment after their last reply: wait (a
// bounded while) for the counts to settle back.
Counts SettledAt(const Counts& want) {
    Counts now = Now();
    for (int attempt = 0; attempt < 500 && !(now == want); ++attempt) {
        std::this_thread::sleep_for(10ms);
        now = Now();
    }
    return now;
}

std::string Ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})"; }
std::string Pong(const std::string& id) { return R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{}})"; }
std::string Invoke(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"invoke","params":{"environment":"{\"STRESS\":\")" + id +
           R"(\"}","payload":"x"}})";
}
std::string Done(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"payload":"null"}})";
}
const std::string kBusyConnections =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Server busy","data":"too many connections"}})";

TEST(Stress, ManyConnectionsMixedCallsAndBadInput) {
    testsupport::EnvironmentGuard environment;
    environment.Unset("STRESS");
    const Counts before = Now();
    std::atomic<int> runs{0};
    std::size_t idle_threads = 0;
    runtime::RpcLimits limits;
    limits.connections = 48;
    limits.callsPerConnection = 4;
    limits.lineBytes = 64 * 1024;
    {
        TcpAdapter adapter([&runs] { ++runs; }, limits);
        Client warmup = adapter.Connect();
        ASSERT_TRUE(warmup.SendLine(Ping("warm")));
        ASSERT_EQ(warmup.ReadLine(), Pong("warm"));
        warmup.Close();
        // The listener and the event loop (its epoll, wake-up and timer
        // descriptors, its thread); a sanitizer's runtime may start a thread
        // of its own with the first thread made.
        const std::size_t loop_fds = 3;
        const Counts idle = SettledAt({before.fds + 1 + loop_fds, before.threads + 1});
        ASSERT_EQ(idle.fds, before.fds + 1 + loop_fds);
        ASSERT_GE(idle.threads, before.threads + 1);

        std::atomic<int> answered{0}, refused{0}, failures{0};
        std::mutex failed_mutex;
        std::vector<std::string> failed;
        auto Fail = [&](std::string what) {
            ++failures;
            const std::lock_guard<std::mutex> hold(failed_mutex);
            if (failed.size() < 5) failed.push_back(std::move(what));
        };
        auto worker = [&](int seed) {
            std::mt19937 random(static_cast<unsigned>(seed));
            for (int round = 0; round < 100; ++round) {
                Client client = adapter.Connect();
                if (!client.connected()) {
                    Fail("no connection");
                    continue;
                }
                const std::string id = std::to_string(seed) + "-" + std::to_string(round);
                switch (random() % 6) {
                    case 0: {  // pings and an invocation, pipelined on one connection
                        bool ok = client.SendLine(Ping(id + "a") + "\n" + Invoke(id + "b") + "\n" + Ping(id + "c"));
                        std::set<std::string> got;
                        for (int i = 0; i < 3 && ok; ++i) got.insert(client.ReadLine().value_or("none"));
                        if (got.count(kBusyConnections) != 0) {
                            ++refused;
                        } else if (got == std::set<std::string>{Pong(id + "a"), Done(id + "b"), Pong(id + "c")}) {
                            ++answered;
                        } else {
                            Fail("pipelined: " + std::to_string(got.size()) + " " + *got.begin());
                        }
                        break;
                    }
                    case 1: {  // no JSON, then a request on the same connection
                        client.SendLine("\x01garbage{{");
                        client.SendLine(Ping(id));
                        const auto first = client.ReadLine(), second = client.ReadLine();
                        if (first == kBusyConnections) {
                            ++refused;
                        } else if (first && first->find("-32700") != std::string::npos && second == Pong(id)) {
                            ++answered;
                        } else {
                            Fail("garbage: " + first.value_or("none") + " / " + second.value_or("none"));
                        }
                        break;
                    }
                    case 2: {  // a line over the limit: refused and closed
                        client.Send(std::string(limits.lineBytes + 1, 'x'));
                        const auto first = client.ReadLine();
                        if (first == kBusyConnections) {
                            ++refused;
                        } else if (first && first->find("-32600") != std::string::npos && client.Closed()) {
                            ++answered;
                        } else {
                            Fail("oversize: " + first.value_or("none"));
                        }
                        break;
                    }
                    case 3:  // dropped mid-call
                        client.SendLine(Invoke(id));
                        break;
                    case 4:  // dropped mid-line
                        client.Send(Invoke(id).substr(0, 20));
                        break;
                    default:  // more calls than a connection may run at once
                        std::string burst;
                        for (int i = 0; i < 10; ++i) burst += Invoke(id + "-" + std::to_string(i)) + "\n";
                        client.Send(burst);
                        int done = 0, busy = 0;
                        for (int i = 0; i < 10; ++i) {
                            const auto reply = client.ReadLine();
                            if (i == 0 && reply == kBusyConnections) {
                                busy = -1;
                                break;
                            }
                            if (!reply) break;
                            done += reply->find(R"("payload":"null")") != std::string::npos;
                            busy += reply->find("too many calls in progress") != std::string::npos;
                        }
                        if (busy < 0) {
                            ++refused;
                        } else if (done + busy == 10 && done >= 1) {
                            ++answered;
                        } else {
                            Fail("burst: " + std::to_string(done) + " done, " + std::to_string(busy) + " busy");
                        }
                }
            }
        };
        std::vector<std::thread> workers;
        for (int seed = 0; seed < 8; ++seed) workers.emplace_back(worker, seed);
        // Meanwhile many connections at once, each holding its place; once a
        // round has been answered, for on a loaded machine the workers could
        // otherwise spend all theirs being turned away by the crowd.
        for (int wait = 0; wait < 1000 && answered == 0 && failures == 0; ++wait) ::poll(nullptr, 0, 10);
        std::vector<Client> crowd;
        for (int i = 0; i < 200; ++i) crowd.push_back(adapter.Connect());
        int crowd_answered = 0, crowd_refused = 0;
        for (std::size_t i = 0; i < crowd.size(); ++i) {
            crowd[i].SendLine(Ping("crowd" + std::to_string(i)));
            const auto reply = crowd[i].ReadLine();
            crowd_answered += reply == Pong("crowd" + std::to_string(i));
            crowd_refused += reply == kBusyConnections;
        }
        EXPECT_EQ(crowd_answered + crowd_refused, 200);
        EXPECT_GT(crowd_refused, 0) << "the connection limit was never reached";
        crowd.clear();
        for (std::thread& t : workers) t.join();
        EXPECT_EQ(failures.load(), 0) << testing::PrintToString(failed);
        EXPECT_GT(answered.load(), 0);

        // Still serving, and back to where it was before the load.
        Client after = adapter.Connect();
        ASSERT_TRUE(after.SendLine(Invoke("after")));
        EXPECT_EQ(after.ReadLine(), Done("after"));
        after.Close();
        EXPECT_EQ(SettledAt(idle), idle);
        idle_threads = idle.threads;
        EXPECT_GT(runs.load(), 0);
        EXPECT_EQ(adapter.Stop(), 1);
    }
    // Stopped: the listener and the event loop are gone too.
    const Counts stopped{before.fds, idle_threads - 1};
    EXPECT_EQ(SettledAt(stopped), stopped);
}

}  // namespace
