/*
 * Splits a URL into checked parts with libcurl's parser, and reduces one to its origin. ReadUrl
 * first turns away raw text the parser might accept or reinterpret, then parses it and copies the
 * parts out through Part. OriginOf builds on ReadUrl, so both accept the same URLs. Each call
 * makes its own handle, and nothing is kept between calls.
 */
#include "http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "http/libcurl.h"

namespace http {
namespace {

// One part of a parsed URL; nothing when it is absent.
std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    // libcurl allocates the string for the caller; the owner is in place before the copy, so a
    // throwing copy does not leak it.
    const CurlText text(raw);
    return std::string(text.get());
}

bool IsPrintableAscii(char c) { return c > 0x20 && c < 0x7F; }

}  // namespace

std::optional<UrlParts> ReadUrl(std::string_view url) {
    if (url.empty() || !std::all_of(url.begin(), url.end(), IsPrintableAscii)) return std::nullopt;
    // libcurl takes "https:///x" as the host x; a third slash is a host left out.
    const std::size_t authority = url.find("://");
    if (authority == std::string_view::npos || url.substr(authority + 3).starts_with('/')) return std::nullopt;
    const UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    // A view need not end in a NUL, which the parser relies on.
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;

    UrlParts parts;
    const std::optional<std::string> scheme = Part(handle.get(), CURLUPART_SCHEME);
    const std::optional<std::string> host = Part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    parts.scheme = *scheme;
    parts.host = *host;
    for (std::string* lower : {&parts.scheme, &parts.host})
        std::transform(lower->begin(), lower->end(), lower->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (const std::optional<std::string> port = Part(handle.get(), CURLUPART_PORT)) {
        // libcurl has checked that it is a number of at most five digits.
        const int number = std::stoi(*port);
        // A written port 0 must fail here, because 0 in UrlParts means that none was written.
        if (number < 1 || number > 65535) return std::nullopt;
        parts.port = number;
    }
    parts.user = Part(handle.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
    parts.password = Part(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
    parts.path = Part(handle.get(), CURLUPART_PATH).value_or("/");
    parts.query = Part(handle.get(), CURLUPART_QUERY).value_or("");
    return parts;
}

std::string OriginOf(std::string_view url) {
    const std::optional<UrlParts> parts = ReadUrl(url);
    if (!parts) return {};
    std::string origin = parts->scheme + "://" + parts->host;
    if (parts->port != 0) origin += ":" + std::to_string(parts->port);
    return origin;
}

}  // namespace http
