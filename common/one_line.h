#pragma once
// Outside text on one line of ours: a receiver's or a server's words, an
// error text, a setting, a request's method and target, shown in a log line
// or a notice without breaking it in two or starting a line of its own.

#include <string>
#include <string_view>

#include "common/hex.h"

namespace sign {

// Bytes below 0x20 (CR and LF among them) and DEL become spaces.
inline std::string OnOneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

// How Printable shows a byte it does not keep.
enum class Escape {
    Backslash,  // a control byte (below 0x20, DEL) as \xNN; a setting in a log line
    Percent,    // anything but printable ASCII, a space too, as %XX; one field of an access line
};

// The text with every byte that could break the line escaped, so that the
// bytes it held can still be told.
inline std::string Printable(std::string_view text, Escape escape) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = escape == Escape::Backslash ? byte >= 0x20 && byte != 0x7F : byte > 0x20 && byte < 0x7F;
        if (kept) {
            shown += c;
        } else {
            shown += escape == Escape::Backslash ? "\\x" : "%";
            AppendHex(shown, byte, escape == Escape::Backslash ? HexCase::Lower : HexCase::Upper);
        }
    }
    return shown;
}

}  // namespace sign
