#pragma once
// One daily run at a time in a process that serves runs: the serverless
// adapter's invocations and HTTP trigger mode's requests alike. A run holds
// its turn from before it reads the environment to its end, so no run mixes
// settings of two callers, and no two runs share the service's pacing.

#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>

namespace runs {

class Gate {
public:
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    // At most `mostWaiting` callers wait for their turn; one more is refused.
    explicit Gate(std::size_t mostWaiting = kUnbounded) : mostWaiting_(mostWaiting) {}
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // A caller's turn: held until it goes. An empty turn is a refusal.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        friend class Gate;
        explicit Turn(Gate* gate) : gate_(gate) {}
        Gate* gate_ = nullptr;
    };

    // Waits until no other turn is held. Refused at once when `mostWaiting`
    // callers wait already or the gate no longer gives turns; a caller
    // waiting when the gate closes is refused then.
    Turn Enter();

    // Gives no turn from now on: a new caller is refused at once, and the
    // waiting ones wait on, turn free or not, until Close. A server that
    // stops stops accepting between the two, so that no caller it turns
    // away can come back to a server that still accepts.
    void HoldBack();

    // Refuses every caller from now on, the waiting ones included; a turn
    // that is held runs to its end.
    void Close();

    // Callers waiting for their turn now.
    std::size_t waiting() const;

private:
    void Leave();

    const std::size_t mostWaiting_;
    mutable std::mutex mutex_;
    std::condition_variable turnFree_;
    bool held_ = false;
    bool heldBack_ = false;
    bool closed_ = false;
    std::size_t waiting_ = 0;
};

}  // namespace runs
