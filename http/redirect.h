#pragma once
// Which replies send the client on, and where it may go: 301, 302 and 303
// continue as a GET without body, 307 and 308 repeat the POST with its
// body, at most kMaxRequestsPerChain requests in one chain and only to
// https. Every other status, 3xx included, is the reply.

#include <string>
#include <string_view>

namespace http {

enum class Follow { No, AsGet, SameMethod };

// How a response of `status` with a Location is followed.
Follow FollowOf(long status);

// Why the redirect to `location` that ended the `requests`th request of a
// chain is not followed; empty when it is.
std::string RedirectRefusal(int requests, std::string_view location);

// ASCII letters compared without case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace http
