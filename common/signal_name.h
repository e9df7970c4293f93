#pragma once
// The signals that stop the process, SIGTERM, SIGINT and SIGHUP, the three
// both local mode and the serving modes stop on: their set, and the name a
// log line gives each.

#include <signal.h>

#include <string_view>

namespace sign {

inline sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

// "SIGTERM", "SIGINT", "SIGHUP"; "a signal" for any other.
inline std::string_view SignalName(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace sign
