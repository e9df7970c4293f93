#include "json/text.h"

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

std::size_t DecodeString(const unsigned char* p, std::size_t n, std::size_t pos, std::string& out) {
    ++pos;  // opening quote
    std::size_t run = AsciiRun(p + pos, n - pos);
    if (p[pos + run] == '"') {  // the common case: plain ASCII
        out.assign(reinterpret_cast<const char*>(p + pos), run);
        return pos + run + 1;
    }
    out.clear();
    for (;;) {
        out.append(reinterpret_cast<const char*>(p + pos), run);
        pos += run;
        const unsigned char c = p[pos];
        if (c == '"') return pos + 1;
        if (c == '\\') {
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
                        // Only a high surrogate directly followed by an
                        // escaped low one makes a character.
                        if (cp < 0xdc00 && pos + 6 <= n && p[pos] == '\\' && p[pos + 1] == 'u') {
                            const std::uint32_t low = Hex4(p + pos + 2);
                            if (low >= 0xdc00 && low < 0xe000) {
                                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                                pos += 6;
                                AppendUtf8(out, cp);
                                break;
                            }
                        }
                        cp = kReplacement;
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default: out += static_cast<char>(e); break;  // \\ \/ \"
            }
        } else {
            // Non-ASCII: copy valid sequences, replace each stray byte.
            const std::size_t len = Utf8Length(p + pos, n - pos);
            if (len) {
                out.append(reinterpret_cast<const char*>(p + pos), len);
                pos += len;
            } else {
                AppendUtf8(out, kReplacement);
                ++pos;
            }
        }
        run = AsciiRun(p + pos, n - pos);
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
