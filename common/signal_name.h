#pragma once
// The name a log line gives a signal that stops the process: SIGTERM, SIGINT
// and SIGHUP, the three both local mode and the serving modes stop on.

#include <signal.h>

#include <string_view>

namespace sign {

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
