#include "trigger/token.h"

#include <string>

namespace trigger {
namespace {

bool IsToken68Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/';
}

// What the byte is, without showing a secret's characters.
std::string Kind(char c) {
    switch (c) {
        case ' ': return "a space";
        case '\t': return "a tab";
        case '\n': return "a line feed";
        case '\r': return "a carriage return";
        case '=': return "an \"=\" before its end";
        default: break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "a control character";
    if (byte >= 0x80) return "a byte outside ASCII";
    return "a character other than letters, digits and -._~+/";
}

}  // namespace

sign::Error TokenProblem(std::string_view token) {
    std::size_t end = token.size();
    while (end > 0 && token[end - 1] == '=') --end;
    if (end == 0 && !token.empty())
        return sign::Error::Of("SIGN_HTTP_TOKEN holds only \"=\": no request could carry it; not starting");
    for (std::size_t i = 0; i < end; ++i) {
        if (IsToken68Character(token[i])) continue;
        return sign::Error::Of("SIGN_HTTP_TOKEN holds " + Kind(token[i]) + " at position " + std::to_string(i + 1) +
                               " of " + std::to_string(token.size()) +
                               ": no request could carry it (a bearer token is letters, digits and -._~+/, "
                               "then \"=\" at the end); not starting");
    }
    return {};
}

}  // namespace trigger
