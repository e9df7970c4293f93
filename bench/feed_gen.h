#pragma once
// Realistic feed replies for benchmarks and fuzz seeds: a fixed seed gives the
// same body every time. Each article carries what the service's feed does:
// a nested author with role and badges, video, image lists of mixed values,
// Chinese titles and text with escapes, unknown members of every kind; about
// 3 to 6 KB each.

#include <cstdint>
#include <string>

namespace feedgen {

std::string Feed(int articles, std::uint32_t seed = 20191119);

// A feed as the service sends it on a busy day: the same kind of articles, but
// about a fifth of the Han characters written as \uXXXX escapes (a tenth of
// the bytes) and the loosely typed members (user, forwarded moment, votes)
// often filled (a sixth of the bytes).
struct Sample {
    std::string body;
    std::size_t escaped = 0;  // bytes in \uXXXX escapes
    std::size_t in_any = 0;   // bytes in values that fill any fields
};
Sample RichFeed(int articles, std::uint32_t seed = 20191119);

}  // namespace feedgen
