#pragma once
// The daily runs that HTTP trigger mode's requests ask for, so that a retry
// never runs the account twice. One run goes at a time. A request that asks
// while one goes joins it and is answered with its outcome; at most
// `mostJoined` do, one more is refused (a joiner that closed its side gives
// up its place to it). A caller that goes away does not stop its run. When
// no caller is known to be there as the run ends (each has gone, or closed
// its sending side, which it also does when it gives up), the outcome is kept for `keptFor` and answers the next request
// instead of a new run, as a replay. For the server's event loop alone;
// the run itself goes on a thread of the server's.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "logline/logline.h"
#include "trigger/serve.h"

namespace trigger {

// How a request that asked for a run ended.
struct RunOutcome {
    enum class Kind { Answered, Refused, Dropped, Fault } kind = Kind::Refused;
    RunAnswer answer;
    // A replay: how long ago the run that it is the outcome of ended.
    std::optional<std::chrono::seconds> replayed;
};

// A request that asks for a run, as the runs see it.
class Caller {
public:
    // Still there (nothing heard from it), closed its sending side (it may
    // wait for the answer, or have gone: TCP does not tell), or gone (a
    // reset, a read error, or its connection closed).
    enum class Presence { There, HalfClosed, Gone };

    virtual ~Caller() = default;
    virtual Presence presence() const = 0;
    // The answer: the run's outcome, a refusal, or none (dropped).
    virtual void Ran(RunOutcome outcome) = 0;
};

class Runs {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    Runs(std::size_t mostJoined, Clock::duration keptFor, const logline::Logger& log, Now now);

    // True: no run goes and none is kept, so the caller's own run is to
    // start now (Ended reports its end). Otherwise the caller has joined the
    // run that goes, or been answered with the kept outcome, or refused.
    bool Ask(std::shared_ptr<Caller> caller);

    // The run started for an Ask has ended: every caller not gone for
    // certain gets the outcome (one that closed its side may be reading),
    // those gone are dropped; kept when none was surely there.
    void Ended(const RunOutcome& outcome);

private:
    struct Kept {
        RunOutcome outcome;
        Clock::time_point ended;
    };

    // Whether a caller counts: while it is surely there, or, `halfClosed`,
    // also after it closed its sending side, since it may still read its
    // answer.
    static bool Counts(const Caller& caller, bool halfClosed);
    // Drops the callers that have gone for certain; `makingRoom` when every
    // place is taken, the joiners that closed their side too.
    void DropGone(bool makingRoom);

    const std::size_t mostJoined_;
    const Clock::duration keptFor_;
    const logline::Logger log_;
    const Now now_;
    bool running_ = false;
    std::shared_ptr<Caller> starter_;
    std::vector<std::shared_ptr<Caller>> joined_;
    std::optional<Kept> kept_;
};

}  // namespace trigger
