#pragma once
// Descriptors for a serving process: each open connection takes one, and a
// daily run needs its own (connections to the service, name lookups, the
// trusted roots, the feed snapshot, a notice). A server's cap on open
// connections leaves room for one run under the process's limit.

#include <cstddef>

#include "logline/logline.h"

namespace serving {

// Descriptors kept for a daily run beside the connections. A run against
// the stand-in (two endpoints, a notice) took 4 at most beyond what the
// process held before it (tests/run/sign_binary_test.cpp, under ulimit -n
// 64); name lookups, a proxy and a mail notice take a few more.
inline constexpr std::size_t kRunReserve = 16;

// Raises the soft limit on open descriptors to the hard one, as Go's
// runtime does for its servers: the soft limit is often 1024 where the
// hard one is far above. Returns the soft limit in force afterwards (the
// largest size_t when there is none).
std::size_t RaiseDescriptorLimit();

// The soft limit now, without changing it.
std::size_t DescriptorLimit();

// Descriptors this process holds now.
std::size_t OpenDescriptors();

// Connections a server may hold at once: at most `most`, and no more than
// `limit` leaves beside the `open` descriptors and a run's reserve (at
// least 1, so that a server always serves).
std::size_t ConnectionCap(std::size_t most, std::size_t limit, std::size_t open, std::size_t reserve = kRunReserve);

// The event loop's own: its epoll, wake-up and timer descriptors, and the
// signalfd of the stop signals.
inline constexpr std::size_t kLoopDescriptors = 4;

// ConnectionCap under the soft limit now; one line when that is below
// `most`.
std::size_t CappedConnections(std::size_t most, std::size_t open, const logline::Logger& log);

}  // namespace serving
