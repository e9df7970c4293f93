#include "serving/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace serving {

namespace {

std::size_t SoftLimit(const rlimit& limit) {
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return SoftLimit(limit);
}

std::size_t DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
    return SoftLimit(limit);
}

std::size_t OpenDescriptors() {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
    if (!dir) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir.get())) count += entry->d_name[0] != '.';
    // Less the directory stream's own.
    return count == 0 ? 0 : count - 1;
}

std::size_t ConnectionCap(std::size_t most, std::size_t limit, std::size_t open, std::size_t reserve) {
    const std::size_t taken = open + reserve;
    const std::size_t left = limit > taken ? limit - taken : 0;
    return std::max<std::size_t>(1, std::min(most, left));
}

std::size_t CappedConnections(std::size_t most, std::size_t open, const logline::Logger& log) {
    const std::size_t limit = DescriptorLimit();
    const std::size_t cap = ConnectionCap(most, limit, open);
    if (cap < most)
        log.Println("descriptor limit " + std::to_string(limit) + ": at most " + std::to_string(cap) +
                    " connections at once, so that a run has the descriptors it needs");
    return cap;
}

}  // namespace serving
