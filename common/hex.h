#pragma once
// A byte as two hexadecimal digits, for every escape that writes one
// (\u00XX, \xNN, %XX, a message id).

#include <string>

namespace sign {

enum class HexCase { Lower, Upper };

inline void AppendHex(std::string& out, unsigned char byte, HexCase letters = HexCase::Lower) {
    const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

}  // namespace sign
