#pragma once
// Outside text on one line of ours: a receiver's or a server's words, an
// error text, shown in a log line or a notice without breaking it in two or
// starting a line of its own.

#include <string>

namespace sign {

// Bytes below 0x20 (CR and LF among them) and DEL become spaces.
inline std::string OnOneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

}  // namespace sign
