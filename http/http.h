#pragma once
// One HTTPS POST over libcurl, with errors as values.
//
// Every call uses a fresh easy handle; all calls of the process share one
// pool of open connections, DNS answers and TLS sessions, so a run reuses one
// connection per endpoint. The client offers HTTP/2 and gzip, follows up to 9
// redirects (301/302/303 continue as GET without body, 307/308 repeat the
// POST), takes proxies from the standard environment variables, always
// verifies the peer's certificate and host name (against the roots that
// http/trust.h finds) and sends no cookies. Nothing throws.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace http {

struct Header {
    std::string name;   // sent in canonical form (see CanonicalHeaderName)
    std::string value;  // refused if it holds a control byte (see SendableHeaderValue)
};

struct Request {
    std::string url;  // https://host[:port]/path
    std::string body;
    std::vector<Header> headers;  // Content-Type among them
    std::chrono::milliseconds connectTimeout{30'000};
    std::chrono::milliseconds callTimeout{60'000};  // the whole call, redirects and body included
};

struct Reply {
    enum class Failure {
        None,
        Transport,  // before the final response's headers arrived: no reply at all
        Read,       // after them: the body broke off
    };
    Failure failure = Failure::None;
    sign::Error error;  // present exactly when failure is not None
    long status = 0;    // of the final response; 0 on a transport failure
    std::string body;   // decoded; on a read failure the bytes that arrived before it
};

Reply Post(const Request& request);

// "msdkToken" -> "Msdktoken", "content-type" -> "Content-Type": the first
// letter and each letter after '-' upper case, all other letters lower case.
std::string CanonicalHeaderName(std::string_view name);

// False for a value holding a byte below 0x20 other than TAB, or DEL: sent as
// they are, CR LF would end the header and let the value add headers.
bool SendableHeaderValue(std::string_view value);

// What the client sends as User-Agent: "sign/" and the program's version.
std::string_view UserAgent();

}  // namespace http
