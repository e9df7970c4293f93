#include "runs/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/signal_name.h"

namespace runs {

int StoppedBeforeFirstCall(int signal) { return 128 + (signal == SIGINT ? SIGINT : SIGTERM); }

StopSignals::StopSignals(logline::Logger log) : log_(std::move(log)) {
    const sigset_t set = sign::StopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_ = sign::FileDescriptor(::signalfd(-1, &set, SFD_CLOEXEC));
    quit_ = sign::FileDescriptor(::eventfd(0, EFD_CLOEXEC));
    // Without either the signals keep their default action: unblocked again,
    // they end the process as they always did.
    if (signals_.get() < 0 || quit_.get() < 0) {
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    watcher_ = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(quit_.get(), &one, sizeof one);
        watcher_.join();
    }
}

void StopSignals::RunBegins() {
    const std::lock_guard<std::mutex> hold(mutex_);
    begun_ = true;
}

void StopSignals::Watch() {
    for (;;) {
        pollfd watched[2] = {{.fd = signals_.get(), .events = POLLIN, .revents = 0},
                             {.fd = quit_.get(), .events = POLLIN, .revents = 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0) return;
        signalfd_siginfo info{};
        if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        Handle(static_cast<int>(info.ssi_signo));
    }
}

void StopSignals::Handle(int signal) {
    // Held to the end when the process ends here, so that RunBegins, and with
    // it the first call, never comes.
    const std::lock_guard<std::mutex> hold(mutex_);
    const std::string name(sign::SignalName(signal));
    if (!begun_) {
        log_.Println(name + ": stopped before the run's first call; nothing was sent");
        std::_Exit(StoppedBeforeFirstCall(signal));
    }
    if (++received_ == 1) {
        log_.Println(name + ": the run goes on to its end, since a stop now would leave the day's tasks half "
                            "done (and a rerun would like everything again); a second signal stops it at once");
        return;
    }
    log_.Println(name + " again: the run stops now, with the day's tasks half done");
    std::_Exit(kStoppedMidRun);
}

}  // namespace runs
