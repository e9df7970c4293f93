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

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/standin/standin.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPausesSeconds = 12.0;

int FreeTriggerPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string SignBinary() {
    const char* other = std::getenv("SIGN_BINARY_UNDER_TEST");
    return other != nullptr && *other != '\0' ? other : SIGN_BINARY;
}

// sign started with exactly `environment` in a scratch folder, its output
// thrown away; ended by its process id.
class Sign {
public:
    explicit Sign(const std::vector<std::string>& environment) {
        std::string pattern = (std::filesystem::temp_directory_path() / "sign-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
        std::vector<char*> envp;
        for (const std::string& setting : environment) envp.push_back(const_cast<char*>(setting.c_str()));
        envp.push_back(nullptr);
        const std::string binary = SignBinary();
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            if (::chdir(folder_.c_str()) != 0) ::_exit(126);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }
    ~Sign() {
        Stop();
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    // Ends it (SIGTERM, unless it has ended by itself); the processor time
    // it used, user and system, in seconds.
    double Stop(bool signal = true) {
        if (pid_ <= 0) return 0;
        if (signal) ::kill(pid_, SIGTERM);
        rusage used{};
        ::wait4(pid_, nullptr, 0, &used);
        pid_ = -1;
        return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
               static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    }
    pid_t pid() const { return pid_; }

private:
    std::string folder_;
    pid_t pid_ = -1;
};

int ConnectWhenReady(int port, Clock::time_point give_up) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (Clock::now() < give_up) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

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

long ResidentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

std::string Listen(int port) { return "SIGN_HTTP_LISTEN=127.0.0.1:" + std::to_string(port); }

void BM_TriggerStartToListening(benchmark::State& state) {
    double cpu = 0;
    for (auto _ : state) {
        const int port = FreeTriggerPort();
        const auto start = Clock::now();
        Sign sign({Listen(port)});
        const int fd = ConnectWhenReady(port, start + std::chrono::seconds(5));
        const auto ready = Clock::now();
        if (fd < 0) {
            state.SkipWithError("HTTP trigger mode did not accept within 5 s");
            return;
        }
        ::close(fd);
        state.SetIterationTime(std::chrono::duration<double>(ready - start).count());
        cpu += sign.Stop();
    }
    state.counters["process_cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TriggerStartToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_TriggerHealthzRoundTrip(benchmark::State& state) {
    const int port = FreeTriggerPort();
    Sign sign({Listen(port)});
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
    state.counters["idle_rss_kB"] = static_cast<double>(ResidentKilobytes(sign.pid()));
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
    const int port = FreeTriggerPort();
    std::vector<std::string> environment = Service(service);
    environment.push_back(Listen(port));
    Sign sign(environment);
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
    state.counters["rss_after_kB"] = static_cast<double>(ResidentKilobytes(sign.pid()));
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
        Sign sign(Service(service));
        sign.Stop(false);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        beyond += took - kPausesSeconds;
    }
    state.counters["overhead_ms"] = benchmark::Counter(beyond * 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TriggerLocalRunBeyondPauses)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
