// The sign binary in HTTP trigger mode, measured the way serverless_bench.cpp
// measures the adapter: time from process start until it accepts on its port
// (and the processor time the process spent on that, process_cpu_ms), the
// round trip of GET /healthz on a kept connection with the resident memory of
// the idle process (idle_rss_kB), and what a triggered daily run against the
// stand-in takes beyond its 12 s of pauses, beside a local run of the same
// binary measured the same way (overhead_ms, wall time less 12 s).
//
//   build/bench/sign-bench --benchmark_filter=Trigger --benchmark_out=/dev/stdout --benchmark_out_format=console
//
// SIGN_BINARY_UNDER_TEST names another build of sign to measure (the static one).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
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
