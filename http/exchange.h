#pragma once
// One request and its response, as libcurl runs them through callbacks.
//
// Header lines come through OnHeader one by one; a response's block ends
// with an empty line. The proxy's answer to CONNECT is kept away from the
// callbacks (CURLOPT_SUPPRESS_CONNECT_HEADERS), so a block here is always
// the server's. It is the final response once a block ends that is neither
// interim (1xx) nor a redirect this client follows.

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/redirect.h"
#include "http/reply_body.h"

namespace http {

class Exchange {
public:
    Exchange(std::string_view body, bool followRedirects) : requestBody_(body), followRedirects_(followRedirects) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    long status = 0;
    bool headersDone = false;  // the headers of a non-interim response
    Follow follow = Follow::No;
    bool rewindRefused = false;
    ReplyBody body;
    std::vector<http::Header> headers;  // of the final response, once the transfer ended

    bool IsFinal() const { return headersDone && follow == Follow::No; }

    // Whether a byte of the request may have reached the server: libcurl
    // reported request bytes written, took body bytes, or asked to rewind
    // them. Only a request of which none left is ever sent again.
    bool RequestMayHaveLeft() const { return requestWritten_ || sent_ > 0 || rewindRefused; }

    // The text of a failure this side caused while the body arrived.
    std::string OwnFailure() const { return outOfMemory_ ? "out of memory" : body.failure(); }

    // The callbacks, each given the exchange as its user data.
    static int OnTrace(CURL*, curl_infotype type, char* data, std::size_t size, void* exchange);
    static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* exchange);
    static int OnSeek(void* exchange, curl_off_t offset, int origin);
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* exchange);
    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* exchange);

private:
    bool TakeHeaderLine(std::string_view line);
    bool IsGzip() const;

    std::string_view requestBody_;
    bool followRedirects_;
    std::size_t sent_ = 0;
    bool requestWritten_ = false;
    bool hasLocation_ = false;
    bool outOfMemory_ = false;
    std::string encodings_;
};

}  // namespace http
