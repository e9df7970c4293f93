/*
 * Checks that runs::Gate gives out one turn at a time and what becomes of callers who have to
 * wait. A turn is held by a scoped object and given back when that object ends. Second callers
 * enter on their own thread, and each test polls waiting() until such a caller is queued before it
 * releases, holds back or closes the gate.
 */
#include "runs/gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Enters on its own thread; whether it got a turn, once it knows.
std::future<bool> EnterAside(runs::Gate& gate) {
    // The turn is a temporary that ends with this statement, so it has been given back by the time
    // the future is ready.
    return std::async(std::launch::async, [&gate] { return static_cast<bool>(gate.Enter()); });
}

// Polls for at least five seconds, then reads the count once more to decide the result.
bool WaitForWaiting(const runs::Gate& gate, std::size_t count) {
    for (int i = 0; i < 5000 && gate.waiting() != count; ++i) std::this_thread::sleep_for(1ms);
    return gate.waiting() == count;
}

TEST(Gate, TurnsGoOneAfterAnother) {
    runs::Gate gate;
    std::future<bool> second;
    {
        const runs::Gate::Turn first = gate.Enter();
        ASSERT_TRUE(first);
        second = EnterAside(gate);
        ASSERT_TRUE(WaitForWaiting(gate, 1));
    }
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(gate.Enter()) << "the second turn was not given back";
}

TEST(Gate, OneMoreThanMayWaitIsRefusedAtOnce) {
    runs::Gate gate(1);
    const runs::Gate::Turn held = gate.Enter();
    std::future<bool> waiting = EnterAside(gate);
    ASSERT_TRUE(WaitForWaiting(gate, 1));
    // The turn is held and the single waiting place is taken, so this call must return rather than
    // block the test thread.
    EXPECT_FALSE(gate.Enter());
    gate.Close();
    EXPECT_FALSE(waiting.get());
}

// Between HoldBack and Close a server stops accepting: a turn going free
// then must neither start a waiting caller's run nor answer it.
TEST(Gate, HeldBackCallersWaitThroughAFreeTurnUntilClose) {
    runs::Gate gate;
    std::future<bool> waiting;
    {
        const runs::Gate::Turn held = gate.Enter();
        waiting = EnterAside(gate);
        ASSERT_TRUE(WaitForWaiting(gate, 1));
        gate.HoldBack();
    }
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the waiting caller was let go before Close";
    EXPECT_FALSE(gate.Enter()) << "a new caller got in after HoldBack";
    EXPECT_EQ(gate.waiting(), 1u);
    gate.Close();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(gate.Enter());
}

TEST(Gate, CloseRefusesTheWaitingAndLetsTheHeldTurnRunOn) {
    runs::Gate gate;
    const runs::Gate::Turn held = gate.Enter();
    std::future<bool> waiting = EnterAside(gate);
    ASSERT_TRUE(WaitForWaiting(gate, 1));
    gate.Close();
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(held);
    EXPECT_FALSE(gate.Enter());
}

}  // namespace
