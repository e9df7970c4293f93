#include "trigger/target.h"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <iterator>
#include <string>

namespace trigger {
namespace {

namespace beast = boost::beast;

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986's reg-name, which takes an IPv4 address as well: unreserved
// characters, sub-delims and %XX.
bool RegName(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '%') {
            if (i + 2 >= name.size() || !Hex(name[i + 1]) || !Hex(name[i + 2])) return false;
            i += 2;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter && std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// host [":" port], the host maybe empty; no user information.
bool SoundAuthority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        boost::system::error_code not_v6;
        boost::asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)), not_v6);
        if (not_v6) return false;
        host = {};
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    return RegName(host) && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string_view> TargetPath(std::string_view target) {
    const std::size_t scheme_end = target.find("://");
    const std::string_view scheme = target.substr(0, scheme_end);
    if (scheme_end == std::string_view::npos ||
        !(boost::beast::iequals(scheme, "http") || boost::beast::iequals(scheme, "https")))
        return target.substr(0, target.find('?'));
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t path = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, path);
    if (authority.empty() || authority.front() == ':' || !SoundAuthority(authority)) return std::nullopt;
    if (path == std::string_view::npos || rest[path] == '?') return std::string_view("/");
    const std::string_view absolute = rest.substr(path);
    return absolute.substr(0, absolute.find('?'));
}

bool SoundHost(const beast::http::request_header<>& head) {
    const auto hosts = head.equal_range(beast::http::field::host);
    const auto count = std::distance(hosts.first, hosts.second);
    if (count > 1 || (count == 0 && head.version() >= 11)) return false;
    return count == 0 || SoundAuthority(hosts.first->value());
}

}  // namespace trigger
