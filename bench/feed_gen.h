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

}  // namespace feedgen
