#pragma once
// How a call waits before it tries again. Tests pass one that records the
// pause instead of sleeping; an empty one sleeps.

#include <chrono>
#include <functional>
#include <thread>

namespace sign {

using Wait = std::function<void(std::chrono::milliseconds)>;

inline void WaitFor(const Wait& wait, std::chrono::milliseconds pause) {
    if (wait) {
        wait(pause);
    } else {
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace sign
