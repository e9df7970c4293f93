// The sign binary in serverless mode: time from process start until the
// adapter accepts on its port (and the processor time the process spent on
// that, counter process_cpu_ms), the round trip of a ping on a kept
// connection, and the resident memory of the idle process (idle_rss_kB).
//
//   build/bench/sign-bench --benchmark_filter=Serverless --benchmark_out=/dev/stdout --benchmark_out_format=console
//
// SIGN_BINARY_UNDER_TEST names another build of sign to measure (the static one).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

int FreePort() {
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

// sign serving on `port`, its output thrown away; ended by its process id.
class Serving {
public:
    explicit Serving(int port) {
        const std::string setting = "_LAMBDA_SERVER_PORT=" + std::to_string(port);
        char* envp[] = {const_cast<char*>(setting.c_str()), nullptr};
        const char* other = std::getenv("SIGN_BINARY_UNDER_TEST");
        const std::string binary = other != nullptr && *other != '\0' ? other : SIGN_BINARY;
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
    }
    ~Serving() { Stop(); }
    // Ends it; the processor time it used, user and system, in seconds.
    double Stop() {
        if (pid_ <= 0) return 0;
        ::kill(pid_, SIGTERM);
        rusage used{};
        ::wait4(pid_, nullptr, 0, &used);
        pid_ = -1;
        return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
               static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// Connects to 127.0.0.1:port, trying again at once until it is accepted.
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
    return true;
}

long StatusKilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

void BM_ServerlessStartToAccept(benchmark::State& state) {
    double cpu = 0;
    for (auto _ : state) {
        const int port = FreePort();
        const auto start = Clock::now();
        Serving sign(port);
        const int fd = ConnectWhenReady(port, start + std::chrono::seconds(5));
        const auto ready = Clock::now();
        if (fd < 0) {
            state.SkipWithError("the adapter did not accept within 5 s");
            return;
        }
        ::close(fd);
        state.SetIterationTime(std::chrono::duration<double>(ready - start).count());
        cpu += sign.Stop();
    }
    // What starting costs the process itself, unlike the wall time untouched
    // by other processes on a busy machine.
    state.counters["process_cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ServerlessStartToAccept)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ServerlessPingRoundTrip(benchmark::State& state) {
    const int port = FreePort();
    Serving sign(port);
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

}  // namespace
