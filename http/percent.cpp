// Percent coding, as libcurl does it.
#include <climits>
#include <new>

#include "http/http.h"
#include "http/libcurl.h"
#include "http/url.h"

namespace http {

// libcurl takes a length of 0 for "up to the NUL": an empty view (of the
// middle of a longer text, or with no data at all) must not reach it.

std::string PercentEncoded(std::string_view value) {
    if (value.empty()) return {};
    if (value.size() > INT_MAX) throw std::bad_alloc();
    // A-Z a-z 0-9 - . _ ~ as they are, every other byte %XX, upper-case.
    const CurlText encoded(curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())));
    if (!encoded) throw std::bad_alloc();
    return std::string(encoded.get());
}

std::string PercentDecoded(std::string_view text) {
    if (text.empty()) return {};
    int size = 0;
    const CurlText decoded(curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &size));
    if (!decoded) return std::string(text);
    return std::string(decoded.get(), static_cast<std::size_t>(size));
}

}  // namespace http
