#include "trigger/runs.h"

#include <algorithm>
#include <utility>

namespace trigger {

Runs::Runs(std::size_t mostJoined, Clock::duration keptFor, const logline::Logger& log, Now now)
    : mostJoined_(mostJoined), keptFor_(keptFor), log_(log), now_(std::move(now)) {}

bool Runs::Counts(const Caller& caller, bool halfClosed) {
    const Caller::Presence presence = caller.presence();
    return presence == Caller::Presence::There || (halfClosed && presence == Caller::Presence::HalfClosed);
}

// A connection that has gone holds its place no longer, nor, when the places
// are all taken, the oldest joiner that closed its side: a sender that gives
// up and retries, again and again, is never refused for its own old tries.
void Runs::DropGone(bool makingRoom) {
    const auto dropped = [](const std::shared_ptr<Caller>& caller) {
        caller->Ran({RunOutcome::Kind::Dropped, {}, {}});
        return true;
    };
    if (starter_ && !Counts(*starter_, true)) dropped(std::exchange(starter_, nullptr));
    std::erase_if(joined_, [&](const std::shared_ptr<Caller>& joiner) {
        return !Counts(*joiner, true) && dropped(joiner);
    });
    if (!makingRoom || joined_.size() < mostJoined_) return;
    const auto halfClosed = std::find_if(joined_.begin(), joined_.end(), [](const std::shared_ptr<Caller>& joiner) {
        return !Counts(*joiner, false);
    });
    if (halfClosed == joined_.end()) return;
    dropped(*halfClosed);
    joined_.erase(halfClosed);
}

bool Runs::Ask(std::shared_ptr<Caller> caller) {
    if (running_) {
        DropGone(true);
        if (joined_.size() >= mostJoined_) {
            caller->Ran({RunOutcome::Kind::Refused, {}, {}});
        } else {
            joined_.push_back(std::move(caller));
        }
        return false;
    }
    const Clock::time_point now = now_();
    if (kept_ && now - kept_->ended < keptFor_) {
        RunOutcome replay = std::move(kept_->outcome);
        replay.replayed = std::chrono::duration_cast<std::chrono::seconds>(now - kept_->ended);
        kept_.reset();
        log_.Println("HTTP trigger mode: answered with the outcome of the run that ended", replay.replayed->count(),
                     "s ago, whose callers had gone, instead of a new run");
        caller->Ran(std::move(replay));
        return false;
    }
    kept_.reset();
    running_ = true;
    starter_ = std::move(caller);
    return true;
}

void Runs::Ended(const RunOutcome& outcome) {
    running_ = false;
    DropGone(false);
    bool surely = false;
    for (const std::shared_ptr<Caller>& joiner : joined_) {
        surely = surely || joiner->presence() == Caller::Presence::There;
        joiner->Ran(outcome);
    }
    joined_.clear();
    if (starter_) {
        surely = surely || starter_->presence() == Caller::Presence::There;
        std::exchange(starter_, nullptr)->Ran(outcome);
    }
    const bool ran = outcome.kind == RunOutcome::Kind::Answered || outcome.kind == RunOutcome::Kind::Fault;
    if (surely || !ran) return;
    kept_ = Kept{outcome, now_()};
    log_.Println("HTTP trigger mode: no caller of the run is known to be there; its outcome answers the next request in the next",
                 std::chrono::duration_cast<std::chrono::seconds>(keptFor_).count(), "s instead of a new run");
}

}  // namespace trigger
