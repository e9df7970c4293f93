#pragma once
// A URL as libcurl's own parser (curl_url) reads it, so that what a setting
// is checked against is what the client will connect to.

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct UrlParts {
    std::string scheme;    // lower case
    std::string user;      // percent-decoded; empty when absent
    std::string password;  // percent-decoded; empty when absent
    std::string host;      // lower case, an IPv6 address in brackets
    int port = 0;          // 0: none written
    std::string path;      // as written (percent-encoded), at least "/"
    std::string query;     // as written, without its '?'; empty when none
};

// Any scheme is read, for a scheme may name a receiver rather than a
// protocol ("tgram://", "ntfys://"). Nothing when libcurl cannot read it,
// when it holds a byte outside printable ASCII (a space, a control byte),
// has no "://" or no host, or a port outside 1-65535.
std::optional<UrlParts> ReadUrl(std::string_view url);

// "scheme://host[:port]" of a URL ReadUrl reads: no user info, path or
// query, which may hold secrets. Empty for one it does not read.
std::string OriginOf(std::string_view url);

// Every %XX replaced by its byte; anything else, a lone '%' and '+' among
// it, as it is.
std::string PercentDecoded(std::string_view text);

}  // namespace http
