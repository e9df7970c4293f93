#pragma once
// Byte-level helpers for string literals: fast runs over the bytes that need
// no attention, and decoding a literal into UTF-8 text.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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

// Length of the leading run of bytes that are neither a quote, a backslash
// nor a control byte.
inline std::size_t PlainRun(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t v = swar::Load(p + i);
            const std::uint64_t flags = swar::Byte(v, '"') | swar::Byte(v, '\\') | swar::Below(v, 0x20);
            if (flags) return i + swar::First(flags);
        }
    }
    while (i < n && p[i] != '"' && p[i] != '\\' && p[i] >= 0x20) ++i;
    return i;
}

// Length of the leading run of ASCII bytes other than a quote or a
// backslash, inside a string already known to be well-formed.
inline std::size_t AsciiRun(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t v = swar::Load(p + i);
            const std::uint64_t flags = swar::Byte(v, '"') | swar::Byte(v, '\\') | (v & swar::kHighs);
            if (flags) return i + swar::First(flags);
        }
    }
    while (i < n && p[i] != '"' && p[i] != '\\' && p[i] < 0x80) ++i;
    return i;
}

// Decodes the well-formed string literal whose opening quote is at p[pos]
// into `out` (replacing its content) and returns the offset just past the
// closing quote. Escapes are decoded, an escaped surrogate pair becomes one
// character, and each byte that does not start a valid UTF-8 sequence, as
// well as each unpaired surrogate escape, becomes U+FFFD.
std::size_t DecodeString(const unsigned char* p, std::size_t n, std::size_t pos, std::string& out);

// Offset just past the closing quote of the well-formed literal at p[pos].
std::size_t SkipString(const unsigned char* p, std::size_t n, std::size_t pos);

// Length of the valid UTF-8 sequence at p (n > 0 bytes available), or 0 if
// the bytes there do not form one.
std::size_t Utf8Length(const unsigned char* p, std::size_t n);

void AppendUtf8(std::string& out, std::uint32_t code_point);

}  // namespace json::detail
