#pragma once
// What a request names, read from its request line and Host field as they
// came (RFC 9112 section 3.2): the path its target asks for, in origin form
// ("/invoke?x") or absolute form ("http://host:8080/invoke", which a
// server must take as well), and whether its Host field is one a server may
// take.

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string_view>

namespace trigger {

// The target's path without its query: "/invoke" of "/invoke?x" and of
// "http://host:8080/invoke?x" (scheme http or https in any case; an empty
// path is "/"). Any other target (an asterisk, an authority alone) is its
// own path, found nowhere. Nothing for an absolute form whose authority is
// broken or carries user information (RFC 9110 section 4.2.4).
std::optional<std::string_view> TargetPath(std::string_view target);

// A Host field as a server must have it: in HTTP/1.1 exactly one, in
// HTTP/1.0 at most one, each "host" or "host:port" (RFC 3986: a name, an
// IPv4 address or an IPv6 one in brackets; the port digits, maybe none), or
// empty.
bool SoundHost(const boost::beast::http::request_header<>& head);

}  // namespace trigger
