#pragma once
// The headers of the response a transfer ended with, as libcurl kept them.

#include <curl/curl.h>

#include <vector>

#include "http/http.h"

namespace http {

// Of the last response only (no interim 1xx, no proxy's answer to CONNECT,
// no trailers), in the order received; values without the white space
// around them.
std::vector<Header> ResponseHeaders(CURL* easy);

}  // namespace http
