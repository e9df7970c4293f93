#include "runs/start_delay.h"

#include <charconv>
#include <random>
#include <string>

#include "json/write.h"

namespace runs {

StartDelaySetting ReadStartDelay(std::string_view value) {
    if (value.empty()) return {};
    long long seconds = 0;
    const char* const end = value.data() + value.size();
    // from_chars alone would take a leading '-', and stop early at a unit or
    // a space: only digits, all of them, make a value.
    const bool digits = value.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [stop, error] = std::from_chars(value.data(), end, seconds);
    if (!digits || error != std::errc() || stop != end || seconds > kLongestStartDelay.count()) {
        return {.longest = {},
                .problem = sign::Error::Of("SIGN_START_DELAY=" + json::Quote(value) +
                                           " is no whole number of seconds from 0 to " +
                                           std::to_string(kLongestStartDelay.count()) + "; the run starts now")};
    }
    return {.longest = std::chrono::seconds(seconds), .problem = {}};
}

std::chrono::seconds RandomWaitUpTo(std::chrono::seconds longest) {
    std::random_device seed;
    std::mt19937_64 generator(seed());
    std::uniform_int_distribution<long long> draw(0, longest.count());
    return std::chrono::seconds(draw(generator));
}

}  // namespace runs
