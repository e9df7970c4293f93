#include "serving/stop_signals.h"

#include <pthread.h>

#include <utility>

namespace serving {

namespace {

// Not one the process otherwise gets: sent by the destructor to end the
// wait when serving ended on its own.
constexpr int kWake = SIGUSR2;

}  // namespace

std::string_view SignalName(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

StopSignals::StopSignals() {
    sigemptyset(&signals_);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, kWake}) sigaddset(&signals_, signal);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::End() {
    if (!waiter_.joinable()) return;
    pthread_kill(waiter_.native_handle(), kWake);
    waiter_.join();
}

void StopSignals::OnSignal(std::function<void(int signal)> stop) {
    waiter_ = std::thread([this, stop = std::move(stop)] {
        int which = 0;
        if (sigwait(&signals_, &which) != 0 || which == kWake) return;
        stop(which);
    });
}

}  // namespace serving
