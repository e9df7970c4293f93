#include "logline/logline.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace logline {
namespace {

// The one lock of the logger: lines written by different threads must not
// interleave, also when a line is longer than the pipe's atomic write size.
std::mutex stderr_lock;

template <class I>
void AppendDecimal(std::string& line, I value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    line.append(digits, end);
}

}  // namespace

void WriteToStderr(std::string_view line) {
    const std::lock_guard<std::mutex> hold(stderr_lock);
    // Only an interrupted write that wrote nothing is repeated; anything else,
    // a short write included, is left as it is.
    while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

void AppendOperand(std::string& line, std::string_view text) { line += text; }
void AppendOperand(std::string& line, const sign::Error& error) { line += error.shown(); }
void AppendOperand(std::string& line, long long value) { AppendDecimal(line, value); }
void AppendOperand(std::string& line, unsigned long long value) { AppendDecimal(line, value); }

Logger::Logger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) { ::tzset(); }

Logger Logger::Stderr() { return Logger(WriteToStderr, [] { return std::chrono::system_clock::now(); }); }

std::string Logger::Timestamp() const {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock_());
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return "0000/00/00 00:00:00";
    char text[64];
    // The year always shows at least four digits.
    const int length = std::snprintf(text, sizeof text, "%04lld/%02d/%02d %02d:%02d:%02d",
                                     static_cast<long long>(local.tm_year) + 1900,
                                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

}  // namespace logline
