#include "json/text.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <tmmintrin.h>
#endif

namespace json::detail {
namespace {

constexpr std::uint32_t kReplacement = 0xfffd;

bool IsSurrogate(std::uint32_t c) { return c >= 0xd800 && c < 0xe000; }

}  // namespace

std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
        return i < n && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;  // no encoded surrogates
    if (c >= 0xe1 && c <= 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

namespace {

std::size_t PutUtf8(char* out, std::uint32_t c) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xc0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xe0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out[2] = static_cast<char>(0x80 | (c & 0x3f));
        return 3;
    }
    out[0] = static_cast<char>(0xf0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (c & 0x3f));
    return 4;
}

#if defined(__SSE2__)
constexpr int kLeads = 1 << 0 | 1 << 3 | 1 << 6 | 1 << 9 | 1 << 12;
const __m128i kShapeMask = _mm_setr_epi8(
    static_cast<char>(0xf0), static_cast<char>(0xc0), static_cast<char>(0xc0), static_cast<char>(0xf0),
    static_cast<char>(0xc0), static_cast<char>(0xc0), static_cast<char>(0xf0), static_cast<char>(0xc0),
    static_cast<char>(0xc0), static_cast<char>(0xf0), static_cast<char>(0xc0), static_cast<char>(0xc0),
    static_cast<char>(0xf0), static_cast<char>(0xc0), static_cast<char>(0xc0), 0);
const __m128i kShape = _mm_setr_epi8(
    static_cast<char>(0xe0), static_cast<char>(0x80), static_cast<char>(0x80), static_cast<char>(0xe0),
    static_cast<char>(0x80), static_cast<char>(0x80), static_cast<char>(0xe0), static_cast<char>(0x80),
    static_cast<char>(0x80), static_cast<char>(0xe0), static_cast<char>(0x80), static_cast<char>(0x80),
    static_cast<char>(0xe0), static_cast<char>(0x80), static_cast<char>(0x80), 0);
#endif

// Length of the run of valid multi-byte UTF-8 characters at p[0..n).
// Reading p[n] is allowed: a literal's content is followed by its closing
// quote.
std::size_t MultiByteRun(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && p[i] >= 0x80) {
#if defined(__SSE2__)
        // Five three-byte characters at once (Chinese text is mostly
        // those): leads 1110xxxx at 0, 3, 6, 9 and 12, neither E0 (overlong
        // forms) nor ED (surrogates), and continuations 10xxxxxx between.
        while (i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const int shape = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, kShapeMask), kShape));
            const int special =
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xe0))),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xed)))));
            if ((shape & 0x7fff) != 0x7fff || (special & kLeads) != 0) break;
            i += 15;
        }
        if (i >= n || p[i] < 0x80) break;
#endif
        // One three-byte character, tested four bytes at a time, the same
        // way.
        if (i + 3 <= n) {
            std::uint32_t v;
            std::memcpy(&v, p + i, 4);
            v = std::endian::native == std::endian::little ? v : __builtin_bswap32(v);
            const std::uint32_t lead = v & 0x0f, second = (v >> 8) & 0xff;
            if ((v & 0xc0c0f0) == 0x8080e0 && !(lead == 0 && second < 0xa0) && !(lead == 0xd && second >= 0xa0)) {
                i += 3;
                continue;
            }
        }
        const std::size_t length = Utf8Length(p + i, n - i);
        if (length == 0) break;
        i += length;
    }
    return i;
}

}  // namespace

namespace {

// The value of the escape at p[0] (a backslash), at most 12 bytes of which
// end (p + n) lets it read, as UTF-8 at `out`. Gives the bytes written and
// sets `used` to the bytes read, or gives 0 for a malformed escape.
inline std::size_t DecodeEscape(const unsigned char* p, std::size_t n, char* out, std::size_t& used) {
    used = 2;
    switch (n >= 2 ? p[1] : 0) {
        case 'u': {
            if (n < 6) return 0;
            std::uint32_t cp = Hex4(p + 2);
            if (cp > 0xffff) return 0;
            used = 6;
            if (IsSurrogate(cp)) {
                // Only a high surrogate directly followed by an escaped low
                // one makes a character.
                std::uint32_t low = 0;
                if (cp < 0xdc00 && n >= 12 && p[6] == '\\' && p[7] == 'u' && (low = Hex4(p + 8)) >= 0xdc00 &&
                    low < 0xe000) {
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    used = 12;
                } else {
                    cp = kReplacement;
                }
            }
            return PutUtf8(out, cp);
        }
        case 'b': *out = '\b'; return 1;
        case 'f': *out = '\f'; return 1;
        case 'n': *out = '\n'; return 1;
        case 'r': *out = '\r'; return 1;
        case 't': *out = '\t'; return 1;
        case '\\':
        case '/':
        case '"': *out = static_cast<char>(p[1]); return 1;
        default: return 0;
    }
}

// Decodes a literal that may hold bytes that are not UTF-8, each becoming
// U+FFFD on the way.
bool DecodeRepairing(const unsigned char* p, std::size_t start, std::size_t end, std::string& out) {
    // Decoded text is never longer than its literal, unless bytes that are
    // not UTF-8 become U+FFFD: room for the literal is made once, and more
    // only when such a byte needs it.
    std::size_t o = out.size();
    out.resize(o + (end - start));
    char* base = out.data();
    std::size_t i = start, copied = start;  // bytes [copied, i) are taken as they are
    auto flush = [&] {
        std::memcpy(base + o, p + copied, i - copied);
        o += i - copied;
    };
    while (i < end) {
        i += Run<Stop::QuoteBackslashHigh>(p + i, end - i);
        if (i == end) break;
        if (p[i] >= 0x80) {
            i += MultiByteRun(p + i, end - i);
            if (i == end || p[i] < 0x80) continue;
            // A byte that does not start a valid sequence.
            flush();
            if (out.size() - o < 3 + 3 * (end - i - 1)) {
                out.resize(o + 3 * (end - i));
                base = out.data();
            }
            o += PutUtf8(base + o, kReplacement);
            copied = ++i;
            continue;
        }
        // An escape.
        flush();
        std::size_t used;
        const std::size_t written = DecodeEscape(p + i, end - i, base + o, used);
        if (written == 0) return false;
        i += used;
        o += written;
        copied = i;
    }
    flush();
    out.resize(o);
    return true;
}

// Decodes a literal whose bytes are valid UTF-8: only escapes need work.
// The text never grows past its literal, so bytes are moved 16 at a time
// and only a backslash stops them.
bool DecodeValid(const unsigned char* p, std::size_t start, std::size_t end, std::string& out) {
    const std::size_t first = out.size();
    out.resize(first + (end - start));
    char* o = out.data() + first;
    std::size_t i = start;
    for (;;) {
#if defined(__SSE2__)
        // The output is never ahead of the input: a 16-byte store stays
        // within the literal's room.
        for (; i + 16 <= end; i += 16, o += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
            if (mask) {
                const auto run = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
                i += run;
                o += run;
                break;
            }
        }
#endif
        while (i < end && p[i] != '\\') *o++ = static_cast<char>(p[i++]);
        if (i == end) break;
        std::size_t used;
        const std::size_t written = DecodeEscape(p + i, end - i, o, used);
        if (written == 0) return false;
        i += used;
        o += written;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return true;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Checks 16 bytes at a time, without a branch per character: each byte is
// classed by table lookups on its high nibble and on both nibbles of the
// byte before it, and the classes of every error a pair of bytes can show
// must have no bit in common; continuations expected after a three- or
// four-byte lead are checked apart. SSSE3 (for the lookups) is asked of the
// processor at run time.
namespace utf8 {
constexpr char kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3, kSurrogate = 1 << 4,
               kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6;
constexpr char kTwoConts = static_cast<char>(1 << 7);
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;

struct Blocks {
    __m128i previous, error;
};

__attribute__((target("ssse3"))) inline void Check(Blocks& blocks, __m128i input) {
    const __m128i first_high = _mm_setr_epi8(  // the byte before, by its high nibble
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // ASCII
        kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // continuation
        kTooShort | kOverlong2, kTooShort,                                               // two-byte lead
        kTooShort | kOverlong3 | kSurrogate,                                             // three-byte lead
        kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);                             // four-byte lead
    const __m128i first_low = _mm_setr_epi8(  // the byte before, by its low nibble
        kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kLarge,
        kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge);
    const __m128i second_high = _mm_setr_epi8(  // the byte itself, by its high nibble
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // ASCII
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,              // 80-8F
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                               // 90-9F
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                               // A0-BF
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
        kTooShort, kTooShort, kTooShort, kTooShort);  // leads
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i before = _mm_alignr_epi8(input, blocks.previous, 15);
    const __m128i classes = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(before, 4), nibble)),
                      _mm_shuffle_epi8(first_low, _mm_and_si128(before, nibble))),
        _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
    // Two bytes after a lead E0-FF, or three after F0-FF, must be (and only
    // they may be) a continuation after a continuation.
    const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, blocks.previous, 14), _mm_set1_epi8(0xe0 - 0x80));
    const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, blocks.previous, 13), _mm_set1_epi8(0xf0 - 0x80));
    const __m128i expected = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(kTwoConts));
    blocks.error = _mm_or_si128(blocks.error, _mm_xor_si128(expected, classes));
    blocks.previous = input;
}
}  // namespace utf8

__attribute__((target("ssse3"))) bool Utf8ValidSsse3(const unsigned char* p, std::size_t n) {
    utf8::Blocks blocks{_mm_setzero_si128(), _mm_setzero_si128()};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) utf8::Check(blocks, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    // The rest, then at least one zero (ASCII), where a sequence cut short
    // at the end shows.
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, p + i, n - i);
    utf8::Check(blocks, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(blocks.error, _mm_setzero_si128())) == 0xffff;
}
#endif

}  // namespace

bool Utf8ValidBytewise(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = Utf8Length(p + i, n - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool Utf8Valid(const unsigned char* p, std::size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) return Utf8ValidSsse3(p, n);
#endif
    return Utf8ValidBytewise(p, n);
}

Literal DecodeShortLiteral(const unsigned char* p, std::size_t start, std::size_t n, std::string& out,
                           std::size_t& end) {
    constexpr std::size_t kLong = 64 * 1024;
    std::size_t i = start, o = 0;
    for (;;) {
        // Room for a 16-byte store, and then for an escape's 4 bytes.
        if (out.size() < o + 32) {
            if (o > kLong) return Literal::Long;
            out.resize(std::max<std::size_t>(2 * out.size(), o + 64));
        }
        char* const base = out.data();
        bool look = false;  // at a byte that needs a look
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
        for (; i + 16 <= n && o + 32 <= out.size(); i += 16, o += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(base + o), v);
            const int mask = _mm_movemask_epi8(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(v, control), control)));
            if (mask) {
                const auto run = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
                i += run;
                o += run;
                look = true;
                break;
            }
        }
        if (!look && o + 32 > out.size()) continue;  // for more room
#endif
        if (!look) {
            // The body's last bytes, one at a time.
            if (i >= n) return Literal::Malformed;
            const unsigned char c = p[i];
            if (c >= 0x20 && c != '"' && c != '\\') {
                base[o++] = static_cast<char>(c);
                ++i;
                continue;
            }
        }
        if (p[i] == '"') {
            end = i;
            out.resize(o);
            return Literal::Decoded;
        }
        if (p[i] != '\\') return Literal::Malformed;  // a control byte
        std::size_t used;
        const std::size_t written = DecodeEscape(p + i, n - i, base + o, used);
        if (written == 0) return Literal::Malformed;
        i += used;
        o += written;
    }
}

bool DecodeInto(const unsigned char* p, std::size_t start, std::size_t end, std::string& out) {
    return Utf8Valid(p + start, end - start) ? DecodeValid(p, start, end, out) : DecodeRepairing(p, start, end, out);
}

}  // namespace json::detail
