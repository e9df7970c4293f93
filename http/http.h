#pragma once
// One HTTPS request over libcurl (a POST, or a GET without body), with errors
// as values.
//
// Every call uses fresh easy handles; all calls of the process share one pool
// of open connections, DNS answers and TLS sessions, so a run reuses one
// connection per endpoint. The client offers HTTP/2, always verifies the
// peer's certificate and host name, and sends no cookies.
//
// - Redirects: 301, 302 and 303 continue as a GET without body, 307 and 308
//   repeat the POST with its body, at most 10 requests in one chain and only
//   to https. Every other status, 3xx included, is the reply.
// - Each request is sent once. libcurl would silently send a request again
//   when a reused connection closes before any reply byte; the body is given
//   through a reader that cannot rewind, so such a call fails as a transport
//   failure instead (the service may have acted on it already).
// - A request none of whose bytes left is tried again (SIGN_RETRY, on unless
//   "0"): when name resolution, the TCP connect or the TLS handshake failed,
//   or a proxy refused the tunnel with a 5xx status. It waits 1 s, then 3 s:
//   three attempts at most, each only when its wait ends before callTimeout
//   does, so the call's limit holds over all of them. A certificate that
//   fails verification and a proxy's 407 are final, and so is everything
//   after the first request byte went out. The error is the last attempt's.
// - Compression: Accept-Encoding: gzip is sent and a gzip body is inflated
//   here, so that a gzip stream cut short is a read failure. A body in any
//   other encoding is passed on as it arrived.
// - A reply body may hold at most kMaxBodyBytes once inflated, checked while
//   it arrives; memory stays near that bound even for a gzip bomb.
// - Proxy: HTTPS_PROXY, else https_proxy, with the hosts of NO_PROXY, else
//   no_proxy, reached directly, read once per process at the first request.
//   ALL_PROXY and the other variables libcurl would read do not apply. The
//   user info of the setting never shows in an error text (MaskedProxy); a
//   setting that cannot be parsed fails each call with a short text, and
//   SettingProblems says once what is wrong with it.
// - Trust: the roots that http/trust.h finds, and only those.
//
// Nothing throws but std::bad_alloc.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace http {

inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;
inline constexpr int kMaxRequestsPerChain = 10;
// The waits before the second and the third attempt of a request that never
// left.
inline constexpr std::array<std::chrono::milliseconds, 2> kRetryWaits{std::chrono::seconds(1),
                                                                      std::chrono::seconds(3)};

// How a call waits before it tries again; tests record instead of sleeping.
using Wait = std::function<void(std::chrono::milliseconds)>;

struct Header {
    std::string name;   // sent in canonical form (see CanonicalHeaderName)
    std::string value;  // refused if it holds a control byte (see SendableHeaderValue)
};

enum class Method { Post, Get };

struct Request {
    std::string url;  // https://host[:port]/path
    Method method = Method::Post;
    std::string body;  // a GET sends none
    std::vector<Header> headers;  // Content-Type among them
    std::chrono::milliseconds connectTimeout{30'000};
    std::chrono::milliseconds callTimeout{60'000};  // the whole call: attempts, waits, redirects and body
    bool followRedirects = true;  // false: a 3xx is the reply like any other status
    // Also http:// for this request (a receiver whose URL its user wrote so);
    // a followed redirect still goes to https only.
    bool plainHttpAllowed = false;
    Wait wait;                    // empty: the call sleeps
};

struct Reply {
    enum class Failure {
        None,
        // Before the final response's status line and headers arrived (a
        // proxy's answer and a followed redirect are not that response): no
        // reply at all.
        Transport,
        // After them: the body broke off, could not be inflated whole, or
        // grew beyond kMaxBodyBytes.
        Read,
    };
    Failure failure = Failure::None;
    sign::Error error;  // present exactly when failure is not None
    long status = 0;    // of the final response; 0 on a transport failure
    std::string body;   // inflated; on a read failure the bytes that arrived before it
    std::vector<Header> headers;  // of the final response, names as received, values trimmed
};

Reply Send(const Request& request);

// For tests only: the proxy settings are read from the environment at the
// next request again, as if it were the first of the process.
void ReadProxySettingsAgain();

// Whether a call tries again a request that never left: SIGN_RETRY's value
// (empty when unset). "0" turns it off; empty, "1" and anything else leave it on.
bool RetryOn(std::string_view setting);

// What a run says before its first call about the client's settings, one
// line each: a SIGN_RETRY value other than empty, 0 or 1, and a proxy
// setting that cannot be parsed (masked). Reads the proxy settings as Send
// does.
std::vector<sign::Error> SettingProblems();

// A proxy setting as an error text may show it: any user info (a password
// among it) replaced by "***", also when the setting cannot be parsed;
// "http://user:pw@host:3128" -> "http://***@host:3128".
std::string MaskedProxy(std::string_view setting);

// "msdkToken" -> "Msdktoken", "content-type" -> "Content-Type": the first
// letter and each letter after '-' upper case, all other letters lower case.
std::string CanonicalHeaderName(std::string_view name);

// False for a value holding a byte below 0x20 other than TAB, or DEL: sent as
// they are, CR LF would end the header and let the value add headers.
bool SendableHeaderValue(std::string_view value);

// A value as a form body (application/x-www-form-urlencoded) carries it:
// A-Z a-z 0-9 - . _ ~ as they are, every other byte %XX with upper-case hex
// digits, so that no value can add or replace a field.
std::string PercentEncoded(std::string_view value);

// What the client sends as User-Agent: "sign/" and the program's version.
std::string_view UserAgent();

}  // namespace http
