#pragma once
// Holds what passes through it (a run, or a run's pause) while the test
// keeps it shut, and counts: how many came, the most inside at once, how
// many went on. For tests that must see a run in the middle.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class RunLatch {
public:
    explicit RunLatch(bool shut = false) : shut_(shut) {}

    // Called by what is held: waits while the latch is shut.
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++started_;
        ++inside_;
        most_ = std::max(most_, inside_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !shut_; });
        --inside_;
        ++finished_;
        changed_.notify_all();
    }

    void Shut() {
        const std::lock_guard<std::mutex> hold(mutex_);
        shut_ = true;
    }
    void Open() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            shut_ = false;
        }
        changed_.notify_all();
    }

    // False when fewer came (or went on) within ten seconds.
    bool WaitStarted(int count) { return WaitUntil([&] { return started_ >= count; }); }
    bool WaitFinished(int count) { return WaitUntil([&] { return finished_ >= count; }); }

    int started() { return Read(started_); }
    int most() { return Read(most_); }
    int finished() { return Read(finished_); }

private:
    template <class Condition>
    bool WaitUntil(Condition condition) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), condition);
    }
    int Read(const int& count) {
        const std::lock_guard<std::mutex> hold(mutex_);
        return count;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool shut_;
    int started_ = 0, inside_ = 0, most_ = 0, finished_ = 0;
};

}  // namespace testsupport
