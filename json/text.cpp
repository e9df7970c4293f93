#include "json/text.h"

#include <cstring>

namespace json::detail {
namespace {

constexpr std::uint32_t kReplacement = 0xfffd;

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::uint32_t Hex4(const unsigned char* p) {
    return static_cast<std::uint32_t>(HexValue(p[0]) << 12 | HexValue(p[1]) << 8 | HexValue(p[2]) << 4 |
                                      HexValue(p[3]));
}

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

void AppendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

namespace {

// Appends raw literal bytes (no quote, no backslash among them), copying
// valid UTF-8 as it is and putting U+FFFD for each byte that does not start
// a valid sequence. Valid text, the usual case, goes in one append.
void AppendRepaired(std::string& out, const unsigned char* p, std::size_t n) {
    std::size_t i = 0, copied = 0;
    while (i < n) {
        i += AsciiRun(p + i, n - i);
        // A run of multi-byte characters; in Chinese text mostly three
        // bytes each, which the first test takes without a table walk.
        while (i < n && p[i] >= 0x80) {
            // Three-byte characters, tested four bytes at a time: a lead
            // 1110xxxx and two continuations 10xxxxxx, neither overlong
            // (E0 80..9F) nor a surrogate (ED A0..BF). Reading p[i + 3] is
            // safe: the segment is followed by the quote or backslash that
            // ended it.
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
            if (const std::size_t len = Utf8Length(p + i, n - i)) {
                i += len;
                continue;
            }
            out.append(reinterpret_cast<const char*>(p + copied), i - copied);
            AppendUtf8(out, kReplacement);
            copied = ++i;
        }
    }
    out.append(reinterpret_cast<const char*>(p + copied), n - copied);
}

}  // namespace

std::size_t DecodeString(const unsigned char* p, std::size_t n, std::size_t pos, std::string& out) {
    ++pos;  // opening quote
    std::size_t run = Run<Stop::QuoteBackslashHigh>(p + pos, n - pos);
    if (p[pos + run] == '"') {  // the common case: plain ASCII
        out.assign(reinterpret_cast<const char*>(p + pos), run);
        return pos + run + 1;
    }
    out.clear();
    out.append(reinterpret_cast<const char*>(p + pos), run);  // the ASCII start, checked already
    pos += run;
    for (;;) {
        run = Run<Stop::QuoteBackslash>(p + pos, n - pos);
        AppendRepaired(out, p + pos, run);
        pos += run;
        if (p[pos] == '"') return pos + 1;
        // An escape.
        const unsigned char e = p[pos + 1];
        pos += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = Hex4(p + pos);
                pos += 4;
                if (IsSurrogate(cp)) {
                    // Only a high surrogate directly followed by an escaped
                    // low one makes a character.
                    std::uint32_t low = 0;
                    if (cp < 0xdc00 && pos + 6 <= n && p[pos] == '\\' && p[pos + 1] == 'u' &&
                        (low = Hex4(p + pos + 2)) >= 0xdc00 && low < 0xe000) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        pos += 6;
                    } else {
                        cp = kReplacement;
                    }
                }
                AppendUtf8(out, cp);
                break;
            }
            default: out += static_cast<char>(e); break;  // \\ \/ \"
        }
    }
}

std::size_t SkipString(const unsigned char* p, std::size_t n, std::size_t pos) {
    ++pos;
    for (;;) {
        // Control bytes cannot occur in a well-formed literal, so the first
        // byte PlainRun stops at is a quote or a backslash.
        pos += PlainRun(p + pos, n - pos);
        if (p[pos] == '"') return pos + 1;
        pos += 2;
    }
}

}  // namespace json::detail
