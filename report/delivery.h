#pragma once
// One small request to a receiver of a run's news: a notice target or a run
// ping. Every delivery goes through the service calls' client (its pool,
// proxy and trust rules, and its second and third attempt of a request that
// never left) with a limit of its own, 10 s for the whole call, waits
// included, and follows no redirect: a receiver that answers a 3xx did not
// take it.
//
// A receiver is named in a log line by what it is and its host alone: the
// path, user info and query of its URL hold its secrets (bot tokens, keys,
// passwords, a check's id), and every text about a delivery has them masked.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/http.h"
#include "report/mask.h"

namespace report {

inline constexpr std::chrono::seconds kDeliveryTimeLimit{10};

struct Receiver {
    std::string name;  // "notice 2 (tgram, api.telegram.org)", "ping (hc-ping.com)"
    Masks secrets;     // its tokens, keys and passwords
};

// Adds to `secrets` everything of a receiver's URL that may be secret: its
// user info (whole, and user and password each), its whole query, and each
// piece of its path and query (between '/', '?', '&', '=' and '#') of at
// least kShortestSecretPiece characters, each as written and
// percent-decoded. A token-based URL's first part ("tgram://TOKEN/...")
// stands where a host would; it is no secret of the URL's shape, so the
// reader of such a URL adds it itself.
void AddUrlSecrets(Masks& secrets, std::string_view url);

// A piece of a path or query shorter than this ("hook", "v2", "ping", a chat
// id like "42") is no secret, and masked it would garble every text it
// stands in ("port 443", "127.0.0.1").
inline constexpr std::size_t kShortestSecretPiece = 6;

// Sends the request by the rules above; `wait` as http::Request::wait. The
// reply's error text names the receiver's origin (scheme, host and port)
// where the client's names the request's URL, and has every secret masked.
http::Response Deliver(http::Request request, const Receiver& receiver, const sign::Wait& wait);

// "NAME not sent: WHAT" for a reply that failed.
sign::Error NotSent(const Receiver& receiver, const http::Response& reply);

// "NAME not taken: REASON", the reason with every secret masked and its
// control characters shown as spaces: a receiver's words, its body's line
// breaks among them, never split the line or start one of their own.
sign::Error NotTaken(const Receiver& receiver, std::string_view reason);

// What a reply says when its receiver gives no reason of its own: "HTTP 500"
// and, when there is a body, ": " and its first 200 characters.
std::string StatusAndBody(const http::Response& reply);

}  // namespace report
