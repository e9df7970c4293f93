// The reply body: gzip inflated here, and the limit of its size.
#include "http/reply_body.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "http/http.h"

namespace http {
namespace {

constexpr std::string_view kBodyTooLarge = "reply body exceeds 16 MiB";
static_assert(kMaxBodyBytes == std::size_t{16} << 20, "kBodyTooLarge names the limit");

}  // namespace

GzipStream::~GzipStream() {
    if (ready_) inflateEnd(&stream_);
}

bool GzipStream::Start() {
    ready_ = inflateInit2(&stream_, 15 + 16) == Z_OK;  // gzip framing only
    return ready_;
}

bool ReplyBody::StartGzip() {
    if (gzip_.Start()) {
        inflating_ = true;
        return true;
    }
    failure_ = "cannot set up gzip decoding";
    return false;
}

bool ReplyBody::Take(const char* data, std::size_t size) {
    if (!inflating_) return Append(data, size);
    if (size > 0) gzipStarted_ = true;
    z_stream& stream = gzip_.get();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(size);
    std::array<Bytef, 16384> out;
    for (;;) {
        if (gzipEnded_) {
            if (stream.avail_in == 0) break;
            // Another gzip member follows; its bytes belong to the body too.
            if (inflateReset(&stream) != Z_OK) return Fail("cannot decode the gzip reply body");
            gzipEnded_ = false;
        }
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        int result = inflate(&stream, Z_NO_FLUSH);
        std::size_t produced = out.size() - stream.avail_out;
        if (produced > 0 && !Append(reinterpret_cast<const char*>(out.data()), produced)) return false;
        if (result == Z_STREAM_END) {
            gzipEnded_ = true;
            continue;
        }
        if (result != Z_OK && result != Z_BUF_ERROR)
            return Fail(std::string("reply body is not valid gzip: ") + (stream.msg ? stream.msg : "data error"));
        // All input taken and all output given: wait for more bytes.
        if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    return true;
}

bool ReplyBody::Finish() {
    if (inflating_ && gzipStarted_ && !gzipEnded_) return Fail("gzip reply body ends early");
    return true;
}

bool ReplyBody::Fail(std::string why) {
    failure_ = std::move(why);
    return false;
}

// Grows the buffer by hand, so that it never holds room beyond the limit.
bool ReplyBody::Append(const char* data, std::size_t size) {
    if (size > kMaxBodyBytes - text_.size()) return Fail(std::string(kBodyTooLarge));
    std::size_t needed = text_.size() + size;
    if (needed > text_.capacity()) text_.reserve(std::min(kMaxBodyBytes, std::max(needed, 2 * text_.capacity())));
    text_.append(data, size);
    return true;
}

}  // namespace http
