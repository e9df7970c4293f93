// What libcurl's callbacks make of one request and its response.
#include "http/exchange.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// libcurl's trace of what it writes (CURLOPT_DEBUGFUNCTION; it reports
// HEADER_OUT once header bytes went to the connection). A proxy's CONNECT
// is reported the same way, but it carries none of the request.
int Exchange::OnTrace(CURL*, curl_infotype type, char* data, std::size_t size, void* exchange) {
    auto& self = *static_cast<Exchange*>(exchange);
    if (type == CURLINFO_DATA_OUT ||
        (type == CURLINFO_HEADER_OUT && !std::string_view(data, size).starts_with("CONNECT ")))
        self.requestWritten_ = true;
    return 0;
}

std::size_t Exchange::OnRead(char* buffer, std::size_t size, std::size_t count, void* exchange) {
    auto& self = *static_cast<Exchange*>(exchange);
    std::size_t n = std::min(size * count, self.requestBody_.size() - self.sent_);
    std::memcpy(buffer, self.requestBody_.data() + self.sent_, n);
    self.sent_ += n;
    return n;
}

// libcurl would silently send a request again when a reused connection
// closes before any reply byte, rewinding the body to do so. The service
// may have acted on the request already, so no rewind is granted once a
// body byte went out; the transfer then fails as a transport failure. (A
// 307 or 308 repeats the POST through a new exchange, which starts from the
// first byte.)
int Exchange::OnSeek(void* exchange, curl_off_t offset, int origin) {
    auto& self = *static_cast<Exchange*>(exchange);
    if (origin == SEEK_SET && offset == 0 && self.sent_ == 0) return CURL_SEEKFUNC_OK;
    self.rewindRefused = true;
    return CURL_SEEKFUNC_FAIL;
}

std::size_t Exchange::OnHeader(char* data, std::size_t size, std::size_t count, void* exchange) {
    // No exception may cross libcurl's C frames.
    try {
        return static_cast<Exchange*>(exchange)->TakeHeaderLine(std::string_view(data, size * count)) ? size * count : 0;
    } catch (...) {
        return 0;
    }
}

std::size_t Exchange::OnBody(char* data, std::size_t size, std::size_t count, void* exchange) {
    auto& self = *static_cast<Exchange*>(exchange);
    if (!self.IsFinal()) return size * count;  // a redirect's own body
    try {
        return self.body.Take(data, size * count) ? size * count : 0;
    } catch (...) {
        self.outOfMemory_ = true;
        return 0;
    }
}

bool Exchange::TakeHeaderLine(std::string_view line) {
    if (headersDone) return true;  // trailers
    if (line.starts_with("HTTP/")) {
        status = 0;
        hasLocation_ = false;
        encodings_.clear();
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + (line[i] - '0');
        }
    } else if (line == "\r\n" || line == "\n") {
        if (status < 200) return true;  // interim; the real response follows
        headersDone = true;
        follow = hasLocation_ && followRedirects_ ? FollowOf(status) : Follow::No;
        if (follow == Follow::No && IsGzip() && !body.StartGzip()) return false;
    } else if (StartsWithNoCase(line, "location:")) {
        hasLocation_ = true;
    } else if (StartsWithNoCase(line, "content-encoding:")) {
        if (!encodings_.empty()) encodings_ += ',';
        encodings_ += line.substr(std::string_view("content-encoding:").size());
    }
    return true;
}

// Only gzip was asked for: a body is inflated when gzip is its one encoding
// (identity aside), so that a gzip stream cut short is a read failure. Any
// other encoding is passed on untouched.
bool Exchange::IsGzip() const {
    int gzip = 0, other = 0;
    std::string_view rest = encodings_;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view token = Trimmed(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::string lower(token);
        std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
        if (lower == "gzip" || lower == "x-gzip") {
            ++gzip;
        } else if (!lower.empty() && lower != "identity") {
            ++other;
        }
    }
    return gzip == 1 && other == 0;
}

}  // namespace http
