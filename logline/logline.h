#pragma once
// The line logger: every line is the local date and time, one space, the
// operands joined by single spaces, and a newline:
//
//   2024/03/05 07:08:09 点赞 1 ： some title | 错误捕捉:： <nil>
//
// Texts print unchanged, integers in decimal, an error value as "<nil>" when
// absent and as its text when present. A whole line goes to its sink in one
// call; the process logger's sink writes it to standard error in one write(2).
//
// The clock and the sink are injected so that tests can fix the time and
// capture lines without touching the process's standard error.

#include <chrono>
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace logline {

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Receives one finished line, newline included.
using Sink = std::function<void(std::string_view line)>;

// Writes the line to file descriptor 2 with a single write(2), under the one
// process-wide lock that keeps lines from different threads apart. A failed or
// short write is ignored: logging never stops the program.
void WriteToStderr(std::string_view line);

// What a line may print. Characters and booleans are left out on purpose: a
// stray char would print as a number, which no line wants.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                  !std::same_as<T, wchar_t>;

void AppendOperand(std::string& line, std::string_view text);
void AppendOperand(std::string& line, const sign::Error& error);
void AppendOperand(std::string& line, long long value);
void AppendOperand(std::string& line, unsigned long long value);
template <Integer I>
void AppendOperand(std::string& line, I value) {
    if constexpr (std::is_signed_v<I>) {
        AppendOperand(line, static_cast<long long>(value));
    } else {
        AppendOperand(line, static_cast<unsigned long long>(value));
    }
}

class Logger {
public:
    // Re-reads TZ (tzset), so a logger made after TZ changed shows the new zone.
    Logger(Sink sink, Clock clock);

    // The process logger: standard error, the system clock.
    static Logger Stderr();

    template <class... Operands>
    void Println(const Operands&... operands) const {
        std::string line = Timestamp();
        ((line += ' ', AppendOperand(line, operands)), ...);
        if constexpr (sizeof...(Operands) == 0) line += ' ';
        line += '\n';
        sink_(line);
    }

private:
    // "YYYY/MM/DD HH:MM:SS" in local time.
    std::string Timestamp() const;

    Sink sink_;
    Clock clock_;
};

}  // namespace logline
