#pragma once
// Byte-level helpers for string literals: fast runs over the bytes that need
// no attention, and decoding a literal into UTF-8 text.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::detail {

namespace swar {
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
constexpr std::uint64_t Zero(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
constexpr std::uint64_t Byte(std::uint64_t v, unsigned char c) { return Zero(v ^ (kOnes * c)); }
constexpr std::uint64_t Below(std::uint64_t v, unsigned char n) { return (v - kOnes * n) & ~v & kHighs; }
inline std::uint64_t Load(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
// Offset of the first flagged byte; flags above the first may be spurious,
// the lowest one never is.
inline std::size_t First(std::uint64_t flags) { return static_cast<std::size_t>(std::countr_zero(flags)) / 8; }
}  // namespace swar

// The runs below look at 16 bytes at a time where SSE2 is there (always on
// x86-64), else at 8 bytes at a time in a plain 64-bit word.
enum class Stop {
    QuoteBackslashControlHigh,  // checking: where a literal stops being plain ASCII
    QuoteBackslashControl,  // checking: everything a literal must not hold raw
    QuoteBackslashHigh,     // decoding: where plain ASCII copying must stop
    QuoteBackslash,         // decoding: where a literal's raw bytes end or an escape starts
};

template <Stop stop>
inline std::size_t Run(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if constexpr (stop == Stop::QuoteBackslashControl || stop == Stop::QuoteBackslashControlHigh) {
            mask |= _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // v <= 0x1f
        }
        if constexpr (stop == Stop::QuoteBackslashHigh || stop == Stop::QuoteBackslashControlHigh) {
            mask |= _mm_movemask_epi8(v);
        }
        if (mask) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t v = swar::Load(p + i);
            std::uint64_t flags = swar::Byte(v, '"') | swar::Byte(v, '\\');
            if constexpr (stop == Stop::QuoteBackslashControl || stop == Stop::QuoteBackslashControlHigh)
                flags |= swar::Below(v, 0x20);
            if constexpr (stop == Stop::QuoteBackslashHigh || stop == Stop::QuoteBackslashControlHigh)
                flags |= v & swar::kHighs;
            if (flags) return i + swar::First(flags);
        }
    }
#endif
    for (; i < n; ++i) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') break;
        if ((stop == Stop::QuoteBackslashControl || stop == Stop::QuoteBackslashControlHigh) && c < 0x20) break;
        if ((stop == Stop::QuoteBackslashHigh || stop == Stop::QuoteBackslashControlHigh) && c >= 0x80) break;
    }
    return i;
}

// Length of the leading run of bytes that are neither a quote, a backslash
// nor a control byte.
inline std::size_t PlainRun(const unsigned char* p, std::size_t n) { return Run<Stop::QuoteBackslashControl>(p, n); }

// The length of the content of a literal at p (just past its opening quote)
// that is plain ASCII and ends within the next 16 bytes; else kNotShort.
inline constexpr std::size_t kNotShort = ~std::size_t{0};
inline std::size_t ShortPlain(const unsigned char* p, std::size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i control = _mm_set1_epi8(0x1f);
        const int mask = _mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
            _mm_cmpeq_epi8(_mm_max_epu8(v, control), control))) | _mm_movemask_epi8(v);
        if (mask) {
            const auto stop = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
            if (p[stop] == '"') return stop;
        }
    }
#else
    (void)p;
    (void)n;
#endif
    return kNotShort;
}

// The value of each byte as a hexadecimal digit; 0xff where it is none.
inline constexpr std::array<std::uint8_t, 256> kHexDigit = [] {
    std::array<std::uint8_t, 256> digits{};
    digits.fill(0xff);
    for (int c = 0; c < 10; ++c) digits['0' + c] = static_cast<std::uint8_t>(c);
    for (int c = 0; c < 6; ++c) digits['a' + c] = digits['A' + c] = static_cast<std::uint8_t>(10 + c);
    return digits;
}();

// The value of the four hexadecimal digits at p; above 0xffff if one of the
// bytes is not such a digit.
inline std::uint32_t Hex4(const unsigned char* p) {
    const std::uint32_t a = kHexDigit[p[0]], b = kHexDigit[p[1]], c = kHexDigit[p[2]], d = kHexDigit[p[3]];
    if ((a | b | c | d) & 0xf0) return 0x10000;
    return a << 12 | b << 8 | c << 4 | d;
}

// Decodes the content [start, end) of a string literal (end is its closing
// quote, found with escapes stepped over, and no control byte before it)
// onto the end of `out`. Escapes are decoded, an escaped surrogate pair
// becomes one character, and each byte that does not start a valid UTF-8
// sequence, as well as each unpaired surrogate escape, becomes U+FFFD. False
// when an escape is malformed; `out` then holds part of the text.
bool DecodeInto(const unsigned char* p, std::size_t start, std::size_t end, std::string& out);

// Decodes the string literal whose content starts at p[start] (just past its
// opening quote; the body ends at p[n]), escapes decoded and other bytes taken
// as they are, into `out` (replaced), and sets `end` to its closing quote.
// Malformed when it holds a control byte or a malformed escape, or has no
// end; Long (and `out` unusable) once it passes 64 KiB.
enum class Literal { Decoded, Malformed, Long };
Literal DecodeShortLiteral(const unsigned char* p, std::size_t start, std::size_t n, std::string& out,
                           std::size_t& end);

// Length of the valid UTF-8 sequence at p (n > 0 bytes available), or 0 if
// the bytes there do not form one.
std::size_t Utf8Length(const unsigned char* p, std::size_t n);

// Whether p[0..n) is valid UTF-8: 16 bytes at a time where the processor
// allows, else sequence by sequence (Utf8ValidBytewise, also the reference
// the fast check is tested against).
bool Utf8Valid(const unsigned char* p, std::size_t n);
bool Utf8ValidBytewise(const unsigned char* p, std::size_t n);

}  // namespace json::detail
