// The adapter on a real loopback port against a table of hostile callers,
// bounded in count and time: a crowd that sends nothing, connections that
// flood pings and reset, callers that never read their replies. Beside
// them, every probe (a new connection, a ping) is answered.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/runtime/harness.h"
#include "tests/support/hostile_callers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HostileCaller;
using testsupport::Then;

std::string Pings(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
    return lines;
}

TEST(Hostile, ProbesAreAnsweredWhileHostileCallersChurn) {
    runtimetest::TcpAdapter adapter([] {});
    const HostileCaller table[] = {
        {.name = "silent", .connections = 128, .bytes = "", .reopens = true},
        {.name = "a byte of a line", .connections = 16, .bytes = "{", .reopens = true},
        // Once each: a crowd that reconnects as fast as loopback lets it
        // keeps a newcomer in the kernel's queue behind its reconnections.
        {.name = "1,000 pings, then a reset", .connections = 200, .bytes = Pings(1000), .then = Then::Reset},
        {.name = "pings, never reading", .connections = 8, .bytes = Pings(50000), .reads = false},
    };
    testsupport::HostileCrowd crowd(std::stoi(adapter.port()), table, 8s);
    ASSERT_TRUE(crowd.InPlace(5s));
    const testsupport::ProbeCounts probes = testsupport::Probe(40, 100ms, [&] {
        runtimetest::Client probe = adapter.Connect();
        return probe.SendLine(R"({"jsonrpc":"2.0","id":"probe","method":"ping"})") &&
               probe.ReadLine(2s) == R"({"jsonrpc":"2.0","id":"probe","result":{}})";
    });
    const std::vector<testsupport::CallerCounts> counts = crowd.Stop();
    EXPECT_EQ(probes.answered, probes.asked);
    EXPECT_LT(probes.worst, 1s);
    EXPECT_EQ(counts[2].opened, 200u);
    EXPECT_GT(counts[0].endedByServer, 0u) << "silent ones made room";
    // Still serving, and its connections all let go of once stopped.
    runtimetest::Client after = adapter.Connect();
    ASSERT_TRUE(after.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    EXPECT_EQ(after.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    after.Close();
    EXPECT_EQ(adapter.Stop(), 1);
}

}  // namespace
