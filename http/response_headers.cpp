// The reply's headers, read through libcurl's header API.
#include "http/response_headers.h"

namespace http {

std::vector<Header> ResponseHeaders(CURL* easy) {
    std::vector<Header> headers;
    for (curl_header* header = curl_easy_nextheader(easy, CURLH_HEADER, -1, nullptr); header != nullptr;
         header = curl_easy_nextheader(easy, CURLH_HEADER, -1, header))
        headers.push_back({header->name, header->value});
    return headers;
}

}  // namespace http
