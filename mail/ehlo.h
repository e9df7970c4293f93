#pragma once
// The name this host gives itself in EHLO. RFC 5321 4.1.1.1: a fully
// qualified domain name, or, where the host has no meaningful one, an
// address literal. Container and CI hosts are mostly named "vm" or a hex id,
// which a server checking reject_non_fqdn_helo_hostname refuses.

#include <string>
#include <string_view>

namespace mail {

// The host name when it is fully qualified (two labels or more, each of
// letters, digits and inner hyphens), else the address literal of the
// local address a connection to `serverHost` leaves from: "[192.0.2.7]",
// "[IPv6:2001:db8::7]". Where the server's address is a name (which libcurl
// resolves later, or a proxy does), the address of the default route is
// taken; with none, "[127.0.0.1]". No name is looked up here.
std::string EhloName(std::string_view serverHost);

// Whether `name` is a fully qualified domain name as above.
bool IsFullyQualified(std::string_view name);

}  // namespace mail
