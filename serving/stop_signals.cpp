#include "serving/stop_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <utility>

#include "common/signal_name.h"

namespace serving {

StopSignals::StopSignals() {
    signals_ = sign::StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::Watch(boost::asio::io_context& loop, std::function<void(int signal)> stop) {
    const int fd = ::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return;
    descriptor_.emplace(loop, fd);
    descriptor_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [this, stop = std::move(stop)](const boost::system::error_code& error) {
                                if (error || !descriptor_) return;
                                signalfd_siginfo received{};
                                const ssize_t n = ::read(descriptor_->native_handle(), &received, sizeof received);
                                Cancel();
                                if (n == static_cast<ssize_t>(sizeof received))
                                    stop(static_cast<int>(received.ssi_signo));
                            });
}

void StopSignals::Cancel() {
    if (!descriptor_) return;
    boost::system::error_code ignored;
    descriptor_->close(ignored);
    descriptor_.reset();
}

}  // namespace serving
