/*
 * Launches the measured program as a child process, times how soon it accepts a connection and
 * reads its memory figures. A SignProcess owns the child and its scratch folder, and its
 * destructor ends the child before deleting the folder. TimeStartToAccept ties these together:
 * each iteration starts a child, polls it with ConnectWhenReady and stops it for its processor
 * time.
 */
#include "bench/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tests/support/free_port.h"

namespace bench {

SignProcess::SignProcess(const std::vector<std::string>& environment) {
    std::string pattern = (std::filesystem::temp_directory_path() / "sign-bench.XXXXXX").string();
    // mkdtemp fills in the X's in place, so `pattern` then holds the real name; on failure folder_
    // stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    std::vector<char*> envp;
    for (const std::string& setting : environment) envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    const char* other = std::getenv("SIGN_BINARY_UNDER_TEST");
    const std::string binary = other != nullptr && *other != '\0' ? other : SIGN_BINARY;
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        // _exit leaves the child without running exit handlers or flushing stdio buffers copied
        // from the parent.
        if (::chdir(folder_.c_str()) != 0) ::_exit(126);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
}

SignProcess::~SignProcess() {
    Stop();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

double SignProcess::Stop(bool signal) {
    if (pid_ <= 0) return 0;
    if (signal) ::kill(pid_, SIGTERM);
    rusage used{};
    ::wait4(pid_, nullptr, 0, &used);
    // Makes a second call, such as the destructor's after an explicit Stop, return 0 without
    // signalling a reaped pid.
    pid_ = -1;
    return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

int ConnectWhenReady(int port, Clock::time_point give_up) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (Clock::now() < give_up) {
        // Each try takes a new socket, as POSIX leaves one unspecified after a failed connect.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

void TimeStartToAccept(benchmark::State& state, const std::function<std::vector<std::string>(int)>& environment,
                       const std::string& who) {
    double cpu = 0;
    for (auto _ : state) {
        const int port = testsupport::FreePort();
        const auto start = Clock::now();
        SignProcess sign(environment(port));
        const int fd = ConnectWhenReady(port, start + std::chrono::seconds(5));
        const auto ready = Clock::now();
        if (fd < 0) {
            state.SkipWithError((who + " did not accept within 5 s").c_str());
            return;
        }
        ::close(fd);
        state.SetIterationTime(std::chrono::duration<double>(ready - start).count());
        cpu += sign.Stop();
    }
    // kAvgIterations divides by the iteration count: 0.25 s over 50 iterations shows as 5 ms.
    state.counters["process_cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}

long StatusKilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The colon stops a longer field name from matching; stol skips the blanks and stops
        // before the unit, so "VmRSS:  5120 kB" gives 5120.
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace bench
