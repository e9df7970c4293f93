#pragma once
// The signals that stop a serving process: SIGTERM (a platform or systemd
// stopping it), SIGINT (Ctrl-C) and SIGHUP (the terminal or the SSH login
// it was started from went away). All three are blocked in every thread and
// taken by one thread that waits for them, so that stopping runs as
// ordinary code rather than in a signal handler.

#include <functional>
#include <string_view>
#include <thread>

#include <signal.h>

namespace serving {

// "SIGTERM", "SIGINT", "SIGHUP".
std::string_view SignalName(int signal);

class StopSignals {
public:
    // Blocks the signals for the calling thread and every thread it starts
    // from now on: call before any other thread starts.
    StopSignals();
    ~StopSignals() { End(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Calls `stop` with the signal, once, on a thread of its own, when the
    // first of them arrives.
    void OnSignal(std::function<void(int signal)> stop);
    // Ends the waiting thread if no signal came, and waits for it (and for
    // a `stop` under way): after this no `stop` is called.
    void End();

private:
    sigset_t signals_;
    std::thread waiter_;
};

}  // namespace serving
