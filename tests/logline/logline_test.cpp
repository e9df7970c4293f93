/*
 * Checks the text of log lines and how they reach standard error. The Logger tests hand in their
 * own sink and clock, so a line depends only on the operands, the chosen second and TZ. The
 * WriteToStderr tests work on the real descriptor 2, mostly with a pipe put in its place. TZ,
 * descriptor 2 and the SIGPIPE action belong to the whole process, so each test that changes one
 * puts it back before it ends.
 */
#include "logline/logline.h"
#include "tests/support/scoped.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::system_clock;

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) { tz_.Set("TZ", zone); }
    // TZ is restored by hand because tz_ is destroyed only after this body has run; tzset would
    // otherwise read the test's zone again and the C library would keep it.
    ~ScopedTimeZone() {
        tz_.Restore();
        ::tzset();
    }

private:
    testsupport::EnvironmentGuard tz_;
};

struct Captured {
    std::vector<std::string> lines;
    // The sink holds a pointer to this object, which must therefore outlive the logger and stay
    // where it is. Each line is copied into a string, as the view need not last beyond the call.
    // The clock stands still at the given second.
    logline::Logger LoggerAt(std::int64_t unix_seconds) {
        return logline::Logger([this](std::string_view line) { lines.emplace_back(line); },
                               [unix_seconds] { return system_clock::from_time_t(unix_seconds); });
    }
};

// The sign in a POSIX zone string counts westward: CST-8 is eight hours ahead of UTC and EST5 five
// behind, so 1609459200, midnight UTC on 1 January 2021, shows as 19:00 the day before.
struct TimestampCase {
    const char* zone;
    std::int64_t unix_seconds;
    const char* shown;
};

class Timestamp : public testing::TestWithParam<TimestampCase> {};

TEST_P(Timestamp, IsLocalTimeWithLeadingZeros) {
    const TimestampCase& c = GetParam();
    // Must come before the logger is made, which is the order the Logger test below relies on too.
    ScopedTimeZone zone(c.zone);
    Captured out;
    out.LoggerAt(c.unix_seconds).Println("x");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], std::string(c.shown) + " x\n");
}

// POSIX zone strings need no zone database on the machine.
INSTANTIATE_TEST_SUITE_P(Zones, Timestamp,
                         testing::Values(TimestampCase{"UTC0", 1609556645, "2021/01/02 03:04:05"},
                                         TimestampCase{"UTC0", 1700000000, "2023/11/14 22:13:20"},
                                         // east of UTC: the date moves on
                                         TimestampCase{"CST-8", 1700000000, "2023/11/15 06:13:20"},
                                         // west of UTC: the year moves back
                                         TimestampCase{"EST5", 1609459200, "2020/12/31 19:00:00"},
                                         // summer time rule applies in July, not in January
                                         TimestampCase{"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000,
                                                       "2024/07/03 11:46:40"},
                                         TimestampCase{"CET-1CEST,M3.5.0,M10.5.0/3", 1704067200,
                                                       "2024/01/01 01:00:00"}));

TEST(Logger, SeesTimeZoneChangedBeforeItWasMade) {
    Captured out;
    {
        ScopedTimeZone zone("UTC0");
        out.LoggerAt(0).Println("a");
    }
    {
        ScopedTimeZone zone("JST-9");
        out.LoggerAt(0).Println("b");
    }
    EXPECT_EQ(out.lines, (std::vector<std::string>{"1970/01/01 00:00:00 a\n", "1970/01/01 09:00:00 b\n"}));
}

TEST(Logger, JoinsOperandsWithSingleSpaces) {
    ScopedTimeZone zone("UTC0");
    Captured out;
    const auto log = out.LoggerAt(0);
    const std::string owned = "owned";
    log.Println("a", "b", std::string_view("c"), owned);
    // The smallest 64-bit value is written as a subtraction because 9223372036854775808 alone does
    // not fit a signed 64-bit literal.
    log.Println("n", 0, 7, -12, std::size_t{18446744073709551615u}, std::int64_t{-9223372036854775807 - 1});
    // A default Error prints as <nil>, while one made from empty text counts as present and prints
    // nothing.
    log.Println(sign::Error(), sign::Error::Of("refused"), sign::Error::Of(""));
    log.Println("点赞", 1, "：", "", "| 错误捕捉:：", sign::Error());
    // Operands go out unaltered: spaces at the edges stay, and a line break inside one starts no
    // new timestamp.
    log.Println("  padded  ", "tab\there", "two\nlines");
    log.Println();
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "1970/01/01 00:00:00 a b c owned\n",
                             "1970/01/01 00:00:00 n 0 7 -12 18446744073709551615 -9223372036854775808\n",
                             // a present error with empty text leaves only its separating space
                             "1970/01/01 00:00:00 <nil> refused \n",
                             "1970/01/01 00:00:00 点赞 1 ：  | 错误捕捉:： <nil>\n",
                             "1970/01/01 00:00:00   padded   tab\there two\nlines\n",
                             "1970/01/01 00:00:00 \n",
                         }));
}

TEST(Logger, ReadsTheClockOncePerLine) {
    ScopedTimeZone zone("UTC0");
    std::vector<std::string> lines;
    // Each reading moves the clock on by one second, so a second reading within the first line
    // would keep the next line from showing 00:01:00.
    std::int64_t now = 59;
    const logline::Logger log([&](std::string_view line) { lines.emplace_back(line); },
                              [&] { return system_clock::from_time_t(now++); });
    log.Println("first");
    log.Println("second");
    EXPECT_EQ(lines, (std::vector<std::string>{"1970/01/01 00:00:59 first\n", "1970/01/01 00:01:00 second\n"}));
}

// Puts a pipe in place of standard error for one test.
class StderrPipe {
public:
    // The old standard error is duplicated before dup2 replaces it. The spare write end is then
    // closed, leaving descriptor 2 as the only one here; a forgotten copy would keep a reader from
    // ever seeing the end.
    StderrPipe() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read_end_ = ends[0];
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
    }
    ~StderrPipe() {
        Restore();
        if (read_end_ >= 0) ::close(read_end_);
    }
    // Reads until every writer has gone (standard error restored).
    std::string ReadAll() {
        // Without this the write end stays open in this process and the loop below would block for
        // good. Nothing is read before this point, so what a test writes must fit in the pipe's
        // buffer.
        Restore();
        std::string all;
        char buffer[65536];
        for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;) all.append(buffer, n);
        return all;
    }
    void CloseReadEnd() {
        ::close(read_end_);
        // Keeps the destructor from closing the same number twice, when it might already belong to
        // another file.
        read_end_ = -1;
    }
    int read_end() const { return read_end_; }

    // Puts standard error back, which closes this process's write end.
    void Restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            // Makes a second call do nothing, since ReadAll, a test and the destructor may each
            // call Restore.
            saved_ = -1;
        }
    }

private:
    int read_end_ = -1;
    int saved_ = -1;
};

TEST(WriteToStderr, WritesLinesAsGiven) {
    StderrPipe pipe;
    logline::WriteToStderr("one\n");
    logline::WriteToStderr("two 二\n");
    EXPECT_EQ(pipe.ReadAll(), "one\ntwo 二\n");
}

// Lines far longer than the pipe's atomic write size, from several threads:
// each must still arrive whole.
TEST(WriteToStderr, KeepsConcurrentLongLinesApart) {
    StderrPipe pipe;
    std::string received;
    // Reads while the writers run: 4 threads of 25 lines of 50001 bytes make 5000100 bytes, and
    // the writers would block once the pipe was full.
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(pipe.read_end(), buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
    constexpr int kThreads = 4, kLines = 25;
    constexpr std::size_t kLength = 50000;
    {
        // The jthreads join when this block ends, so all lines are written before standard error
        // is put back.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                const std::string line = std::string(kLength, static_cast<char>('a' + t)) + '\n';
                for (int i = 0; i < kLines; ++i) logline::WriteToStderr(line);
            });
        }
    }
    pipe.Restore();  // the reader sees the end of the pipe
    reader.join();
    // Also keeps the indexing below in range, since the total is then a whole number of lines.
    ASSERT_EQ(received.size(), kThreads * kLines * (kLength + 1));
    for (std::size_t at = 0; at < received.size(); at += kLength + 1) {
        const char mark = received[at];
        // Each thread writes one letter of its own, so the first different byte must be the line's
        // own newline, 50000 places on; an earlier one comes from another thread's line.
        ASSERT_EQ(received.find_first_not_of(mark, at), at + kLength) << "line at " << at << " is mixed";
        ASSERT_EQ(received[at + kLength], '\n');
    }
}

TEST(WriteToStderr, IgnoresAClosedStandardError) {
    // The copy is needed to reopen descriptor 2 afterwards. The test passes if the write to a
    // closed descriptor simply returns.
    const int saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    logline::WriteToStderr("nowhere\n");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
}

TEST(WriteToStderr, IgnoresAReaderThatWentAwayWhenBrokenPipeIsIgnored) {
    // By default SIGPIPE ends the process; ignored, it lets the write fail with an error instead.
    // The inner block restores standard error before the old action returns.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    {
        StderrPipe pipe;
        pipe.CloseReadEnd();
        logline::WriteToStderr("nobody reads this\n");
    }
    std::signal(SIGPIPE, previous);
}

}  // namespace
