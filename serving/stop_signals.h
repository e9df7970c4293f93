#pragma once
// The signals that stop a serving process: SIGTERM (a platform or systemd
// stopping it), SIGINT (Ctrl-C) and SIGHUP (the terminal or the SSH login
// it was started from went away). All three are blocked in every thread and
// read from a signalfd on the server's event loop, so that stopping runs as
// ordinary code on the loop, and no thread waits for them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <optional>

#include <signal.h>

namespace serving {

class StopSignals {
public:
    // Blocks the signals for the calling thread and every thread it starts
    // from now on: make it before any other thread starts.
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Calls `stop` with the signal on `loop`'s thread when the first of
    // them arrives, until Cancel. On the thread that runs the loop.
    void Watch(boost::asio::io_context& loop, std::function<void(int signal)> stop);
    // No more watching: the loop may end. On the loop's thread.
    void Cancel();

private:
    sigset_t signals_;
    std::optional<boost::asio::posix::stream_descriptor> descriptor_;
};

}  // namespace serving
