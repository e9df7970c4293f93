// The sign binary in serverless mode: time from process start until the
// adapter accepts on its port (and the processor time the process spent on
// that, counter process_cpu_ms), the round trip of a ping on a kept
// connection, and the resident memory of the idle process (idle_rss_kB);
// the peak and idle resident memory around a flood of long lines; the
// processor time and threads that hostile callers cost: a flood of pings on
// connections that then reset, callers that never read their replies, and
// whether a crowd of silent connections locks out a caller.
//
//   build/bench/sign-bench --benchmark_filter=Serverless --benchmark_out=/dev/stdout --benchmark_out_format=console
//
// SIGN_BINARY_UNDER_TEST names another build of sign to measure (the static one).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/process.h"
#include "tests/support/free_port.h"

namespace {

using bench::Clock;
using bench::ConnectWhenReady;
using bench::StatusKilobytes;

// sign serving the adapter's protocol on `port`.
std::vector<std::string> ServingOn(int port) { return {"_LAMBDA_SERVER_PORT=" + std::to_string(port)}; }
bench::SignProcess Serving(int port) { return bench::SignProcess(ServingOn(port)); }

bool Ping(int fd) {
    static const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    char reply[256];
    std::size_t got = 0;
    while (got == 0 || reply[got - 1] != '\n') {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    // A pong, not a refusal.
    return std::string_view(reply, got).find(R"("result")") != std::string_view::npos;
}

// Whether the adapter on `port` answers a ping on a connection of its own
// within 5 s: the flood benchmarks start from a serving process.
bool AnswersWithin5s(int port) {
    const int fd = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
    const bool pong = fd >= 0 && Ping(fd);
    if (fd >= 0) ::close(fd);
    return pong;
}

// 1,000 pings, ids 0 to 999, one a line.
std::string ThousandPings() {
    std::string pings;
    for (int i = 0; i < 1000; ++i) pings += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
    return pings;
}

void BM_ServerlessStartToAccept(benchmark::State& state) {
    bench::TimeStartToAccept(state, ServingOn, "the adapter");
}
BENCHMARK(BM_ServerlessStartToAccept)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ServerlessPingRoundTrip(benchmark::State& state) {
    const int port = testsupport::FreePort();
    const bench::SignProcess sign = Serving(port);
    const int fd = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
    if (fd < 0) {
        state.SkipWithError("the adapter did not accept within 5 s");
        return;
    }
    for (auto _ : state) {
        if (!Ping(fd)) {
            state.SkipWithError("no pong");
            break;
        }
    }
    state.counters["idle_rss_kB"] = static_cast<double>(StatusKilobytes(sign.pid(), "VmRSS"));
    ::close(fd);
}
BENCHMARK(BM_ServerlessPingRoundTrip)->Unit(benchmark::kMicrosecond);

// Sends all of `bytes`, however much the adapter takes before it closes the
// connection; how much it took.
std::size_t SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// Reads lines until the one that holds `id` (or the connection ends).
bool AwaitReply(int fd, const std::string& id) {
    std::string got;
    char chunk[65536];
    for (;;) {
        const std::size_t end = got.find('\n');
        if (end != std::string::npos) {
            if (got.substr(0, end).find(id) != std::string::npos) return true;
            got.erase(0, end + 1);
            continue;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

// Waits (at most `wait`) until the resident memory is at most `kilobytes`;
// the resident memory then, and how long it took.
std::pair<long, double> SettledRss(pid_t pid, long kilobytes, std::chrono::seconds wait) {
    const auto start = Clock::now();
    long rss = StatusKilobytes(pid, "VmRSS");
    while (rss > kilobytes && Clock::now() - start < wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rss = StatusKilobytes(pid, "VmRSS");
    }
    return {rss, std::chrono::duration<double>(Clock::now() - start).count()};
}

// The flood a hostile caller can make: three connections each sending a
// 32 MiB line that never ends, and a fourth that pings meanwhile; then all
// of them gone. Counters: the resident memory at start, its peak over the
// floods (VmHWM), the idle memory once they have passed, and how long
// that took to come back within twice the start.
void BM_ServerlessFlood(benchmark::State& state) {
    const int port = testsupport::FreePort();
    const bench::SignProcess sign = Serving(port);
    if (!AnswersWithin5s(port)) {
        state.SkipWithError("the adapter did not answer within 5 s");
        return;
    }
    const long start_rss = StatusKilobytes(sign.pid(), "VmRSS");
    const std::string partial(std::size_t{32} << 20, ' ');
    long idle_rss = 0;
    double settle_s = 0;
    for (auto _ : state) {
        // The three hold their lines until the fourth has had its pong.
        std::latch sent(4), pinged(1);
        std::vector<std::thread> senders;
        for (int i = 0; i < 3; ++i) {
            senders.emplace_back([&] {
                const int fd = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
                SendAll(fd, partial);
                sent.arrive_and_wait();
                pinged.wait();
                ::shutdown(fd, SHUT_WR);
                char byte;
                while (::recv(fd, &byte, 1, 0) > 0) {
                }
                ::close(fd);
            });
        }
        sent.arrive_and_wait();
        const int fourth = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
        const bool pong = Ping(fourth);
        ::close(fourth);
        pinged.count_down();
        for (std::thread& sender : senders) sender.join();
        if (!pong) state.SkipWithError("the fourth connection got no pong");
        std::tie(idle_rss, settle_s) = SettledRss(sign.pid(), 2 * start_rss, std::chrono::seconds(10));
    }
    state.counters["start_rss_MB"] = static_cast<double>(start_rss) / 1000;
    state.counters["peak_rss_MB"] = static_cast<double>(StatusKilobytes(sign.pid(), "VmHWM")) / 1000;
    state.counters["idle_rss_MB"] = static_cast<double>(idle_rss) / 1000;
    state.counters["settle_s"] = settle_s;
}
BENCHMARK(BM_ServerlessFlood)->Unit(benchmark::kMillisecond)->Iterations(3);

// One ping whose id is 24 MiB, in a fresh process: its peak resident memory.
void BM_ServerlessLongIdPing(benchmark::State& state) {
    long peak = 0, idle = 0;
    const std::string id(std::size_t{24} << 20, '7');
    const std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" "\n";
    for (auto _ : state) {
        const int port = testsupport::FreePort();
        const bench::SignProcess sign = Serving(port);
        const int fd = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
        std::thread sender([&] { SendAll(fd, line); });
        const bool answered = AwaitReply(fd, id.substr(0, 64));
        sender.join();
        ::close(fd);
        if (!answered) state.SkipWithError("no reply to the ping");
        peak = StatusKilobytes(sign.pid(), "VmHWM");
        idle = SettledRss(sign.pid(), 0, std::chrono::seconds(1)).first;
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1000;
    state.counters["idle_rss_MB"] = static_cast<double>(idle) / 1000;
}
BENCHMARK(BM_ServerlessLongIdPing)->Unit(benchmark::kMillisecond)->Iterations(1);

// The processor time (user and system) the process has used so far, in
// seconds, from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Samples the process's thread count every millisecond until stopped: the
// most it had.
class ThreadPeak {
public:
    explicit ThreadPeak(pid_t pid)
        : sampler_([this, pid] {
              while (!done_) {
                  peak_ = std::max(peak_.load(), StatusKilobytes(pid, "Threads"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    long Stop() {
        done_ = true;
        sampler_.join();
        return peak_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    std::thread sampler_;
};

// Closes with a reset rather than a FIN, as a caller that gives up does.
void Reset(int fd) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

// 200 connections, 20 at a time, each sending 1,000 pings at once and then
// resetting without reading. Counters: the processor time the flood cost
// the process, and the most threads it had meanwhile.
void BM_ServerlessPingFlood(benchmark::State& state) {
    const int port = testsupport::FreePort();
    const bench::SignProcess sign = Serving(port);
    if (!AnswersWithin5s(port)) {
        state.SkipWithError("the adapter did not answer within 5 s");
        return;
    }
    const std::string pings = ThousandPings();
    double cpu = 0;
    long threads = 0;
    for (auto _ : state) {
        const double before = CpuSeconds(sign.pid());
        ThreadPeak peak(sign.pid());
        std::vector<std::thread> callers;
        for (int caller = 0; caller < 20; ++caller) {
            callers.emplace_back([&] {
                for (int connection = 0; connection < 10; ++connection) {
                    const int fd = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
                    SendAll(fd, pings);
                    Reset(fd);
                }
            });
        }
        for (std::thread& caller : callers) caller.join();
        // What the adapter still has to read and answer: a pong once it is
        // through (a connection over its cap is refused meanwhile).
        bool pong = false;
        for (const auto give_up = Clock::now() + std::chrono::seconds(60); !pong && Clock::now() < give_up;) {
            const int last = ConnectWhenReady(port, give_up);
            pong = last >= 0 && Ping(last);
            if (last >= 0) ::close(last);
            if (!pong) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!pong) state.SkipWithError("no pong within 60 s of the flood");
        threads = peak.Stop();
        cpu = CpuSeconds(sign.pid()) - before;
    }
    state.counters["process_cpu_s"] = cpu;
    state.counters["peak_threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_ServerlessPingFlood)->Unit(benchmark::kMillisecond)->Iterations(1);

// 64 callers that send pings and never read a reply: the share of one
// processor the adapter spends (1 = one whole processor) over 5 s once
// their socket buffers are full (after 5 s of sending), while they go on
// trying to send.
void BM_ServerlessCallersThatNeverRead(benchmark::State& state) {
    const int port = testsupport::FreePort();
    const bench::SignProcess sign = Serving(port);
    if (!AnswersWithin5s(port)) {
        state.SkipWithError("the adapter did not answer within 5 s");
        return;
    }
    const std::string pings = ThousandPings();
    double share = 0;
    for (auto _ : state) {
        std::vector<int> deaf;
        for (int caller = 0; caller < 64; ++caller) deaf.push_back(ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5)));
        const auto send_for = [&](std::chrono::seconds time) {
            const auto start = Clock::now();
            while (Clock::now() - start < time) {
                for (const int fd : deaf) ::send(fd, pings.data(), pings.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        send_for(std::chrono::seconds(5));
        const double before = CpuSeconds(sign.pid());
        const double took = send_for(std::chrono::seconds(5));
        share = (CpuSeconds(sign.pid()) - before) / took;
        for (const int fd : deaf) Reset(fd);
    }
    state.counters["cpu_share"] = share;
}
BENCHMARK(BM_ServerlessCallersThatNeverRead)->Unit(benchmark::kMillisecond)->Iterations(1);

// 128 connections that send nothing, then a caller: whether its ping is
// answered (1) or refused (0), and how long that took.
void BM_ServerlessSilentCrowd(benchmark::State& state) {
    const int port = testsupport::FreePort();
    const bench::SignProcess sign = Serving(port);
    double answered = 0, took_ms = 0;
    for (auto _ : state) {
        std::vector<int> silent;
        for (int i = 0; i < 128; ++i) silent.push_back(ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all of them accepted
        const auto start = Clock::now();
        const int caller = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
        answered = Ping(caller) ? 1 : 0;
        took_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ::close(caller);
        for (const int fd : silent) ::close(fd);
    }
    state.counters["answered"] = answered;
    state.counters["took_ms"] = took_ms;
}
BENCHMARK(BM_ServerlessSilentCrowd)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
