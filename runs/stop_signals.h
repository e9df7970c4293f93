#pragma once
// Stop signals in local mode: SIGTERM, SIGINT and SIGHUP (a closed terminal,
// taken as SIGTERM). Before a run's first call a stop costs nothing, so the
// process ends at once; once calls have gone out, a stop would leave the
// day's tasks half done, and the rerun a scheduler may start would like and
// read again, so the run goes on to its end unless a second signal insists.
// The same everywhere: under systemd, and as a container's PID 1, where a
// process without handlers would ignore SIGTERM until the grace period's
// SIGKILL.

#include <mutex>
#include <thread>

#include "common/file_descriptor.h"
#include "logline/logline.h"

namespace runs {

// The exit status of a run stopped before its first call: 128 + the signal
// (143 for SIGTERM and SIGHUP, 130 for SIGINT), as a shell shows a process
// the signal ended. A scheduler may start such a run again: nothing was sent.
int StoppedBeforeFirstCall(int signal);
// The exit status of a run stopped by a second signal after calls went out:
// not 128 + a signal, so that no scheduler takes it for a run that sent
// nothing and runs the account again.
inline constexpr int kStoppedMidRun = 3;

class StopSignals {
public:
    // Blocks the three signals in the calling thread and in every thread it
    // starts later, and watches for them on a thread of its own. Made first
    // thing in main, before any other thread exists.
    explicit StopSignals(logline::Logger log);
    // Stops watching. The signals stay blocked: a stop that comes once the
    // run is over changes nothing, and the exit status stays the run's (a
    // death by SIGTERM then would read as "nothing was sent").
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Called right before the run's first call (the start ping, the feed):
    // from here on a first signal is one line and the run goes on. A signal
    // already being handled ends the process before this returns, so no call
    // leaves after a stop.
    void RunBegins();

private:
    void Watch();
    // One signal read; returns when the process goes on.
    void Handle(int signal);

    logline::Logger log_;
    sign::FileDescriptor signals_;  // signalfd
    sign::FileDescriptor quit_;     // eventfd: the watcher ends
    std::mutex mutex_;
    bool begun_ = false;
    int received_ = 0;  // signals seen after the run began
    std::thread watcher_;
};

}  // namespace runs
