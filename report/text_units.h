#pragma once
// Lengths of UTF-8 text as receivers count them, and cuts that never split a
// character.

#include <cstddef>
#include <string>
#include <string_view>

namespace report {

enum class Unit {
    Bytes,
    Characters,  // code points
    Utf16,       // UTF-16 code units: two for a character beyond U+FFFF
};

// Invalid UTF-8 counts a byte as one character (one unit), as a receiver
// that replaces it with U+FFFD would.
std::size_t LengthIn(std::string_view text, Unit unit);

// The longest start of `text` that is at most `limit` units long and ends at
// a character boundary.
std::string_view PrefixWithin(std::string_view text, std::size_t limit, Unit unit);

// The longest start of `text`, ending at a character boundary, whose form as
// `escape` writes it is at most `limit` units long: where a cut of the
// escaped text may fall without splitting the escape of a character.
std::string_view PrefixWithin(std::string_view text, std::size_t limit, Unit unit,
                              std::string (*escape)(std::string_view));

}  // namespace report
