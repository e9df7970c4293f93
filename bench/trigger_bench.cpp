// The sign binary in HTTP trigger mode, measured the way serverless_bench.cpp
// measures the adapter: time from process start until it accepts on its port
// (and the processor time the process spent on that, process_cpu_ms), the
// round trip of GET /healthz on a kept connection with the resident memory of
// the idle process (idle_rss_kB), and what a triggered daily run against the
// stand-in takes beyond its 12 s of pauses, beside a local run of the same
// binary measured the same way (overhead_ms, wall time less 12 s). Under
// hostile callers: the /healthz round trip beside 2000 connections opened
// idle (most of which the server closes to stay within its 256), and the
// peak resident memory of the process under heads made to take memory.
//
//   build/bench/sign-bench --benchmark_filter=Trigger --benchmark_out=/dev/stdout --benchmark_out_format=console
//
// SIGN_BINARY_UNDER_TEST names another build of sign to measure (the static one).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/process.h"
#include "tests/support/free_port.h"
#include "tools/standin/standin.h"

namespace {

using bench::Clock;
using bench::ConnectWhenReady;
using bench::SignProcess;
constexpr double kPausesSeconds = 12.0;

// Sends the request and reads the reply's head and its Content-Length bytes;
// the status, or 0.
int Exchange(int fd, const std::string& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::string reply;
    char chunk[4096];
    for (;;) {
        const std::size_t head = reply.find("\r\n\r\n");
        if (head != std::string::npos) {
            const std::size_t at = reply.find("Content-Length: ");
            const std::size_t length = at < head ? std::stoul(reply.substr(at + 16)) : 0;
            if (reply.size() >= head + 4 + length) return std::stoi(reply.substr(9, 3));
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string Listen(int port) { return "SIGN_HTTP_LISTEN=127.0.0.1:" + std::to_string(port); }

void BM_TriggerStartToListening(benchmark::State& state) {
    bench::TimeStartToAccept(state, [](int port) { return std::vector<std::string>{Listen(port)}; },
                             "HTTP trigger mode");
}
BENCHMARK(BM_TriggerStartToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_TriggerHealthzRoundTrip(benchmark::State& state) {
    const int port = testsupport::FreePort();
    SignProcess sign({Listen(port)});
    int fd = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
    if (fd < 0) {
        state.SkipWithError("HTTP trigger mode did not accept within 5 s");
        return;
    }
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (auto _ : state) {
        int status = Exchange(fd, request);
        if (status == 0) {
            // The server closes a connection after 100 requests: a new one.
            ::close(fd);
            fd = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
            status = Exchange(fd, request);
        }
        if (status != 200) {
            state.SkipWithError("no 200");
            break;
        }
    }
    state.counters["idle_rss_kB"] = static_cast<double>(bench::StatusKilobytes(sign.pid(), "VmRSS"));
    ::close(fd);
}
BENCHMARK(BM_TriggerHealthzRoundTrip)->Unit(benchmark::kMicrosecond);

// Each connection's writes give up after 5 s, so that a server that stops
// reading cannot hold the benchmark.
int OpenBounded(int port) {
    const int fd = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
    if (fd < 0) return fd;
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// 2000 connections opened and left idle, then GET /healthz on a kept
// connection: first_ms is the first exchange on a new connection (which
// makes room by closing an idle one), the time per iteration the round trip.
void BM_TriggerHealthzBeside2000Idle(benchmark::State& state) {
    RaiseDescriptorLimit();
    const int port = testsupport::FreePort();
    SignProcess sign({Listen(port)});
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        const int fd = OpenBounded(port);
        if (fd < 0) break;
        idle.push_back(fd);
    }
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const auto asked = Clock::now();
    int fd = OpenBounded(port);
    if (idle.size() < 2000 || fd < 0 || Exchange(fd, request) != 200) {
        state.SkipWithError("no 200 beside 2000 idle connections");
    } else {
        state.counters["first_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        for (auto _ : state) {
            if (Exchange(fd, request) == 200) continue;
            ::close(fd);
            fd = OpenBounded(port);
            if (Exchange(fd, request) != 200) {
                state.SkipWithError("no 200");
                break;
            }
        }
    }
    state.counters["rss_kB"] = static_cast<double>(bench::StatusKilobytes(sign.pid(), "VmRSS"));
    if (fd >= 0) ::close(fd);
    for (const int open : idle) ::close(open);
}
BENCHMARK(BM_TriggerHealthzBeside2000Idle)->Unit(benchmark::kMicrosecond);

// Heads made to take memory, all at once: 256 connections each holding a
// head just under 16 KiB without its end, twelve with a million tiny
// fields, one 64 MiB field line. peak_kB is the process's peak resident
// memory (VmHWM) after them, idle_kB its resident memory before.
void BM_TriggerPeakUnderHeadAttacks(benchmark::State& state) {
    RaiseDescriptorLimit();
    const int port = testsupport::FreePort();
    SignProcess sign({Listen(port)});
    const int first = OpenBounded(port);
    if (first < 0) {
        state.SkipWithError("HTTP trigger mode did not accept within 5 s");
        return;
    }
    ::close(first);
    const long idle = bench::StatusKilobytes(sign.pid(), "VmRSS");
    const auto send_all = [](int fd, const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    };
    for (auto _ : state) {
        std::vector<int> open;
        const std::string held = "GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(16000, 'a');
        for (int i = 0; i < 256; ++i) {
            const int fd = OpenBounded(port);
            if (fd < 0) break;
            send_all(fd, held);
            open.push_back(fd);
        }
        std::string tiny = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < 1000000; ++i) tiny += "a:b\r\n";
        tiny += "\r\n";
        std::vector<std::thread> senders;
        for (int i = 0; i < 12; ++i) {
            senders.emplace_back([&, fd = OpenBounded(port)] {
                send_all(fd, tiny);
                ::close(fd);
            });
        }
        senders.emplace_back([&, fd = OpenBounded(port)] {
            send_all(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(std::size_t{64} << 20, 'a') + "\r\n\r\n");
            ::close(fd);
        });
        for (std::thread& sender : senders) sender.join();
        for (const int fd : open) ::close(fd);
    }
    state.counters["idle_kB"] = static_cast<double>(idle);
    state.counters["peak_kB"] = static_cast<double>(bench::StatusKilobytes(sign.pid(), "VmHWM"));
}
BENCHMARK(BM_TriggerPeakUnderHeadAttacks)->Unit(benchmark::kMillisecond)->Iterations(1);

std::vector<std::string> Service(const standin::Standin& service) {
    return {"SIGN_INFO_ENDPOINT=" + service.Origin(standin::Endpoint::Information),
            "SIGN_INTERACTION_ENDPOINT=" + service.Origin(standin::Endpoint::Interaction),
            "SSL_CERT_FILE=" + service.CaFile(), "userid=bench-user", "token=bench-token"};
}

// A POST / on a process that is already listening: from the request to the
// whole answer. Each iteration is a whole run, 12 s of pauses.
void BM_TriggerRunBeyondPauses(benchmark::State& state) {
    standin::Standin service;
    if (service.Start()) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    const int port = testsupport::FreePort();
    std::vector<std::string> environment = Service(service);
    environment.push_back(Listen(port));
    SignProcess sign(environment);
    const int fd = ConnectWhenReady(port, Clock::now() + std::chrono::seconds(5));
    if (fd < 0) {
        state.SkipWithError("HTTP trigger mode did not accept within 5 s");
        return;
    }
    const std::string request = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
    double beyond = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (Exchange(fd, request) != 200) {
            state.SkipWithError("no 200");
            break;
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        beyond += took - kPausesSeconds;
    }
    state.counters["overhead_ms"] = benchmark::Counter(beyond * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["rss_after_kB"] = static_cast<double>(bench::StatusKilobytes(sign.pid(), "VmRSS"));
    ::close(fd);
}
BENCHMARK(BM_TriggerRunBeyondPauses)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

// The same run as a local run: process start to exit.
void BM_TriggerLocalRunBeyondPauses(benchmark::State& state) {
    standin::Standin service;
    if (service.Start()) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    double beyond = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        SignProcess sign(Service(service));
        sign.Stop(false);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        beyond += took - kPausesSeconds;
    }
    state.counters["overhead_ms"] = benchmark::Counter(beyond * 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TriggerLocalRunBeyondPauses)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
