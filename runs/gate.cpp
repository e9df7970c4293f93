/*
 * Enter takes the single turn under the mutex, and the turn's destructor gives it back through
 * Leave, which wakes one waiter.
 */
#include "runs/gate.h"

namespace runs {

Gate::Turn::~Turn() {
    // A moved-from turn has no gate, so each turn is given back once.
    if (gate_ != nullptr) gate_->Leave();
}

Gate::Turn Gate::Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || heldBack_) return Turn();
    if (held_) {
        if (waiting_ >= mostWaiting_) return Turn();
        ++waiting_;
        turnFree_.wait(lock, [this] { return (!held_ && !heldBack_) || closed_; });
        --waiting_;
        if (closed_) return Turn();
    }
    held_ = true;
    return Turn(this);
}

void Gate::HoldBack() {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Wakes nobody, since this can only keep waiters waiting.
    heldBack_ = true;
}

void Gate::Close() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
    }
    // Every waiter must wake to be refused.
    turnFree_.notify_all();
}

std::size_t Gate::waiting() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return waiting_;
}

void Gate::Leave() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        held_ = false;
    }
    turnFree_.notify_one();
}

}  // namespace runs
