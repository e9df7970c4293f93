#include "json/text.h"

#include <cstring>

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

bool DecodeInto(const unsigned char* p, std::size_t start, std::size_t end, std::string& out) {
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
        const unsigned char e = p[i + 1];
        i += 2;
        switch (e) {
            case 'b': base[o++] = '\b'; break;
            case 'f': base[o++] = '\f'; break;
            case 'n': base[o++] = '\n'; break;
            case 'r': base[o++] = '\r'; break;
            case 't': base[o++] = '\t'; break;
            case 'u': {
                if (end - i < 4) return false;
                std::uint32_t cp = Hex4(p + i);
                if (cp > 0xffff) return false;
                i += 4;
                if (IsSurrogate(cp)) {
                    // Only a high surrogate directly followed by an escaped
                    // low one makes a character.
                    std::uint32_t low = 0;
                    if (cp < 0xdc00 && i + 6 <= end && p[i] == '\\' && p[i + 1] == 'u' &&
                        (low = Hex4(p + i + 2)) >= 0xdc00 && low < 0xe000) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        i += 6;
                    } else {
                        cp = kReplacement;
                    }
                }
                o += PutUtf8(base + o, cp);
                break;
            }
            case '\\':
            case '/':
            case '"': base[o++] = static_cast<char>(e); break;
            default: return false;
        }
        copied = i;
    }
    flush();
    out.resize(o);
    return true;
}

}  // namespace json::detail
