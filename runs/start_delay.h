#pragma once
// SIGN_START_DELAY: a random wait before a local run starts, for schedulers
// that start every run on the minute and have no jitter of their own (a
// Kubernetes CronJob, a crontab line). sign.cpp decides which mode waits.

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace runs {

// The longest wait taken: a day. A longer one would run into the next day's
// run, so it is a mistake, not a wish.
inline constexpr std::chrono::seconds kLongestStartDelay{86400};

// What a value of SIGN_START_DELAY asks for: the longest wait, or a problem
// (one log line's text; no wait then). Empty and "0" ask for no wait; else
// only decimal digits up to kLongestStartDelay are taken.
struct StartDelaySetting {
    std::chrono::seconds longest{0};
    sign::Error problem;
};
StartDelaySetting ReadStartDelay(std::string_view value);

// A wait drawn uniformly from 0 to `longest`, both included.
std::chrono::seconds RandomWaitUpTo(std::chrono::seconds longest);

}  // namespace runs
