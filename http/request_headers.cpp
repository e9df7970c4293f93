// The header lines of a request: names and values checked, names in
// canonical form, and what libcurl would add by itself left out.
#include "http/request_headers.h"

namespace http {
namespace {

bool IsTokenByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!IsTokenByte(c)) return false;
    return true;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
    std::string canonical(name);
    bool upper = true;
    for (char& c : canonical) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return canonical;
}

// Sent as they are, CR LF would end the header and let the value add
// headers.
bool SendableHeaderValue(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

RequestHeaders HeaderLinesOf(const Request& request) {
    RequestHeaders headers;
    auto refuse = [&headers](std::string why) {
        headers.refusal = std::move(why);
        return std::move(headers);
    };
    bool hasContentType = false;
    for (const Header& header : request.headers) {
        if (!IsHeaderName(header.name)) return refuse("invalid header name; request not sent");
        std::string name = CanonicalHeaderName(header.name);
        if (!SendableHeaderValue(header.value))
            return refuse("value of header " + name + " holds a control character; request not sent");
        hasContentType = hasContentType || name == "Content-Type";
        // "Name;" is libcurl's way to send a header with an empty value.
        if (!Append(headers.lines, header.value.empty() ? name + ";" : name + ": " + header.value))
            return refuse("out of memory");
    }
    // gzip is asked for here rather than through libcurl, which would undo
    // it too and take a gzip stream cut short as whole. Dropped: what libcurl
    // would add by itself (Accept: */*, Expect: 100-continue on larger
    // bodies, a form content type).
    for (const char* line : {"Accept-Encoding: gzip", "Accept:", "Expect:"})
        if (!Append(headers.lines, line)) return refuse("out of memory");
    if (!hasContentType && !Append(headers.lines, "Content-Type:")) return refuse("out of memory");
    return headers;
}

}  // namespace http
