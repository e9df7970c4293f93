#pragma once
// One HTTPS request over libcurl (a POST, or a GET without body) with its
// redirects, as one call whose errors are values; nothing throws but
// std::bad_alloc. All calls of the process share one pool of connections;
// each request is sent once, and one none of whose bytes left is tried
// again. The client offers HTTP/2, verifies the peer against the roots of
// http/trust.h alone, sends no cookies, and goes through HTTPS_PROXY.

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/wait.h"

namespace http {

inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;
inline constexpr int kMaxRequestsPerChain = 10;
// The waits before the second and the third attempt of a request that never
// left.
inline constexpr std::array<std::chrono::milliseconds, 2> kRetryWaits{std::chrono::seconds(1),
                                                                      std::chrono::seconds(3)};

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
    sign::Wait wait;              // before an attempt made again; empty: the call sleeps
};

struct Response {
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
    std::vector<Header> headers;  // of the final response in the order received (response_headers.h)
};

Response Send(const Request& request);

// The error of a failed call: of kind sign::ErrorKind::Request, its parts
// the method ("Post" or "Get"), the URL and what failed (kRequestUrlPart
// and so on), worded as Go names a failed request:
// `Post "https://host/path": what`.
sign::Error RequestError(std::string method, std::string url, std::string what);
inline constexpr std::size_t kRequestMethodPart = 0, kRequestUrlPart = 1, kRequestWhatPart = 2;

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
