#include "runs/start_delay.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using std::chrono::seconds;

// Every wait from 0 to the longest turns up, both ends included, and none
// beyond: 600 draws of three values miss one with a chance of about 1e-105.
TEST(RandomWait, DrawsEveryWholeSecondFromZeroToTheLongest) {
    std::set<long long> drawn;
    for (int i = 0; i < 600; ++i) drawn.insert(runs::RandomWaitUpTo(seconds(2)).count());
    EXPECT_EQ(drawn, (std::set<long long>{0, 1, 2}));
    EXPECT_EQ(runs::RandomWaitUpTo(seconds(0)), seconds(0));
    EXPECT_LE(runs::RandomWaitUpTo(runs::kLongestStartDelay), runs::kLongestStartDelay);
}

}  // namespace
