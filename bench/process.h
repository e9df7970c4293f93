#pragma once
// The real sign binary as the serving benchmarks run it: started with exactly
// the environment they give, in a scratch folder of its own, its output
// thrown away; reached on a loopback port; its memory read from /proc.
// SIGN_BINARY_UNDER_TEST names another build of sign to run (the static one).

#include <sys/types.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

class SignProcess {
public:
    explicit SignProcess(const std::vector<std::string>& environment);
    ~SignProcess();
    SignProcess(const SignProcess&) = delete;
    SignProcess& operator=(const SignProcess&) = delete;

    // Ends it (SIGTERM, unless `signal` is false and it ends by itself); the
    // processor time it used, user and system, in seconds.
    double Stop(bool signal = true);
    pid_t pid() const { return pid_; }

private:
    std::string folder_;
    pid_t pid_ = -1;
};

// Connects to 127.0.0.1:port, trying again at once until it is accepted; -1
// when it is not by `give_up`.
int ConnectWhenReady(int port, Clock::time_point give_up);

// Starts sign with `environment(port)` for a fresh port once an iteration and
// takes the time until it accepts a connection (manual time); what starting
// cost the process itself, untouched by other processes on a busy machine,
// is the counter process_cpu_ms. `who` names the mode in the error.
void TimeStartToAccept(benchmark::State& state, const std::function<std::vector<std::string>(int)>& environment,
                       const std::string& who);

// A field of /proc/PID/status in kB (VmRSS, VmHWM); -1 when not there.
long StatusKilobytes(pid_t pid, const std::string& field);

}  // namespace bench
