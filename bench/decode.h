#pragma once
// The decoders sign-bench compares, the bodies it feeds them, and one decode
// from nothing, for the counts that need a single decode (instructions under
// callgrind, allocations, peak heap).

#include <string>
#include <string_view>
#include <vector>

#include "bench/heap.h"

namespace decodebench {

enum class Decoder {
    Sign,           // json::Decode into the feed reply record
    SimdjsonBind,   // simdjson DOM parse, then the same record filled from the tree
    SimdjsonParse,  // simdjson DOM parse alone
    Validate,       // json::Validate: the syntax check alone
};
// How often each decode benchmark runs; the table shows the median.
inline constexpr int kRepetitions = 5;

inline constexpr Decoder kDecoders[] = {Decoder::Sign, Decoder::SimdjsonBind, Decoder::SimdjsonParse,
                                        Decoder::Validate};
std::string_view Name(Decoder decoder);
std::string_view Key(Decoder decoder);  // as in the benchmark names: BM_Decode/<key>/<feed key>

// The two feed replies: "light" (today's generator) and "rich" (escapes and
// filled any members).
struct Feed {
    std::string_view key;  // "light", "rich"
    std::string_view name;
    std::string body;
    std::string composition;  // e.g. "200 articles, 9.8 % in \u escapes, 18.1 % in any values"
};
const std::vector<Feed>& Feeds();

// The largest memory a decode can need, body by body (see decode_bench.cpp).
struct WorstBody {
    std::string_view name;
    std::string body;
};
std::vector<WorstBody> WorstBodies();

// One decode from nothing (a fresh record, a fresh simdjson parser), measured
// by heap::Measure; what it stored is dropped before the measurement ends.
// simdjson's padded copy of the body is made before, as a caller keeps it.
struct Once {
    std::string error;  // the decode's error text, empty if none
    heap::Usage usage;
};
Once DecodeOnce(Decoder decoder, const std::string& body);

// Warm-up, then one decode counted by callgrind (when the process runs under
// it; see main.cpp).
void CountedDecode(Decoder decoder, const std::string& body);

}  // namespace decodebench
