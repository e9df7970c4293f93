#pragma once
// A reply body as it arrives: inflated when it came gzip-compressed, and
// never more than kMaxBodyBytes once inflated, checked while it arrives, so
// that memory stays near that bound even for a gzip bomb. A failure leaves
// the text of what went wrong and the bytes taken before it.

#include <zlib.h>

#include <cstddef>
#include <string>

namespace http {

// zlib's inflate state; it points back at itself, so it stays where it was made.
class GzipStream {
public:
    GzipStream() = default;
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    ~GzipStream();
    bool Start();
    z_stream& get() { return stream_; }

private:
    z_stream stream_{};
    bool ready_ = false;
};

class ReplyBody {
public:
    ReplyBody() = default;
    ReplyBody(const ReplyBody&) = delete;
    ReplyBody& operator=(const ReplyBody&) = delete;

    // From now on the bytes taken are gzip, inflated here.
    bool StartGzip();
    bool Take(const char* data, std::size_t size);
    // After the last byte: a gzip stream must have come to its end, so that
    // one cut short is a read failure.
    bool Finish();

    std::string& text() { return text_; }
    const std::string& failure() const { return failure_; }

private:
    bool Fail(std::string why);
    bool Append(const char* data, std::size_t size);

    std::string text_;
    std::string failure_;
    GzipStream gzip_;
    bool inflating_ = false;
    bool gzipStarted_ = false;
    bool gzipEnded_ = false;
};

}  // namespace http
