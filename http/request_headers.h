#pragma once
// The header lines a request sends, checked before anything is set up.

#include <string>

#include "http/http.h"
#include "http/libcurl.h"

namespace http {

struct RequestHeaders {
    StringList lines;
    std::string refusal;  // empty: every header can be sent
};

// The request's own headers in canonical form, and what libcurl is told to
// add or leave out. A refused header never leaves, and its value stays out
// of the refusal: it may be a credential.
RequestHeaders HeaderLinesOf(const Request& request);

}  // namespace http
