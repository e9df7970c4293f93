#pragma once
// The one loop of attempts every transport makes of a call whose request
// never left (libcurl.h's SetupFailureMayPass says which failures those
// are): one attempt, then at most kRetryWaits.size() more after their
// waits, unless SIGN_RETRY is "0". A call that gives up fails with its last
// attempt's error.

#include <chrono>
#include <cstddef>

#include "common/wait.h"

namespace http {

class Retries {
public:
    using Clock = std::chrono::steady_clock;

    // Reads SIGN_RETRY. No attempt starts whose wait would end after `deadline`,
    // so the call's limit holds over all of them.
    Retries(Clock::time_point deadline, sign::Wait wait);

    // Whether the attempt that just failed is made again, given whether what
    // failed `mayPass` a moment later; true once the wait before it is over.
    bool Again(bool mayPass);

private:
    Clock::time_point deadline_;
    sign::Wait wait_;
    bool on_;
    std::size_t made_ = 0;  // attempts made again so far
};

}  // namespace http
