// The redirects the client follows.
#include "http/redirect.h"

#include "http/http.h"

namespace http {
namespace {

// Works on ASCII by hand, so the result does not depend on the locale and bytes outside A-Z pass
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Follow FollowOf(long status) {
    switch (status) {
        case 301:
        case 302:
        case 303: return Follow::AsGet;
        case 307:
        case 308: return Follow::SameMethod;
        default: return Follow::No;
    }
}

// The count is tested first, so at the limit even an https location is refused. A relative
// location such as "/login" fails the prefix test, so callers must pass an absolute URL.
std::string RedirectRefusal(int requests, std::string_view location) {
    if (requests == kMaxRequestsPerChain)
        return "too many redirects: no final reply after " + std::to_string(kMaxRequestsPerChain) + " requests";
    // Only https: credentials in headers and bodies never travel in the clear.
    if (!StartsWithNoCase(location, "https://")) return "redirect to a location that is not https; not followed";
    return {};
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    // Keeps text[i] in range below; an empty prefix matches every text.
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    return true;
}

}  // namespace http
