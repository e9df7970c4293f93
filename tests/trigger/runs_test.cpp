// The runs that requests ask for, apart from sockets and threads: who joins
// the run going on, who is refused or dropped, and when an outcome is kept
// for the next request, on a clock the test moves.

#include "trigger/runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using trigger::Caller;
using trigger::RunOutcome;
using Presence = Caller::Presence;
using namespace std::chrono_literals;

class FakeCaller : public Caller {
public:
    explicit FakeCaller(Presence presence = Presence::There) : presence_(presence) {}
    Presence presence() const override { return presence_; }
    void Ran(RunOutcome outcome) override { outcomes.push_back(std::move(outcome)); }
    void Be(Presence presence) { presence_ = presence; }

    std::vector<RunOutcome> outcomes;

private:
    Presence presence_;
};

// The runs with a clock of the test's own, their lines kept.
struct Fixture {
    trigger::Runs::Clock::time_point now{};
    std::vector<std::string> lines;
    trigger::Runs runs{4, 600s,
                       logline::Logger([this](std::string_view line) { lines.emplace_back(line); },
                                       [] { return std::chrono::system_clock::time_point(); }),
                       [this] { return now; }};
};

RunOutcome Answered(std::string body) { return {RunOutcome::Kind::Answered, {std::move(body), false}, {}}; }

std::shared_ptr<FakeCaller> NewCaller(Presence presence = Presence::There) {
    return std::make_shared<FakeCaller>(presence);
}

TEST(TriggerRuns, FourJoinTheRunGoingOnAndOneMoreIsRefused) {
    Fixture f;
    const auto starter = NewCaller();
    ASSERT_TRUE(f.runs.Ask(starter));
    std::vector<std::shared_ptr<FakeCaller>> joiners;
    for (int i = 0; i < 5; ++i) {
        joiners.push_back(NewCaller());
        EXPECT_FALSE(f.runs.Ask(joiners.back())) << "a second run started";
    }
    ASSERT_EQ(joiners[4]->outcomes.size(), 1u);
    EXPECT_EQ(joiners[4]->outcomes[0].kind, RunOutcome::Kind::Refused);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(joiners[i]->outcomes.empty()) << "answered before the run ended";

    f.runs.Ended(Answered("outcome"));
    joiners.pop_back();
    joiners.push_back(starter);
    for (const auto& caller : joiners) {
        ASSERT_EQ(caller->outcomes.size(), 1u);
        EXPECT_EQ(caller->outcomes[0].kind, RunOutcome::Kind::Answered);
        EXPECT_EQ(caller->outcomes[0].answer.body, "outcome");
        EXPECT_FALSE(caller->outcomes[0].replayed);
    }
    EXPECT_TRUE(f.runs.Ask(NewCaller())) << "delivered, yet kept";
}

// Joiners that went away are dropped at once and free their places, and
// when every place is taken the oldest that closed its side gives up its
// own: a sender that retries each time it gives up is never refused for its
// own old tries.
TEST(TriggerRuns, JoinersThatWentAwayMakeRoom) {
    Fixture f;
    ASSERT_TRUE(f.runs.Ask(NewCaller()));
    std::vector<std::shared_ptr<FakeCaller>> joiners;
    for (int i = 0; i < 4; ++i) {
        joiners.push_back(NewCaller());
        ASSERT_FALSE(f.runs.Ask(joiners.back()));
    }
    joiners[1]->Be(Presence::Gone);
    joiners[2]->Be(Presence::HalfClosed);
    const auto fifth = NewCaller(), sixth = NewCaller(), seventh = NewCaller();
    EXPECT_FALSE(f.runs.Ask(fifth));
    EXPECT_FALSE(f.runs.Ask(sixth));
    EXPECT_FALSE(f.runs.Ask(seventh));
    for (const int dropped : {1, 2}) {
        ASSERT_EQ(joiners[dropped]->outcomes.size(), 1u) << dropped;
        EXPECT_EQ(joiners[dropped]->outcomes[0].kind, RunOutcome::Kind::Dropped) << dropped;
    }
    EXPECT_TRUE(fifth->outcomes.empty());
    EXPECT_TRUE(sixth->outcomes.empty());
    ASSERT_EQ(seventh->outcomes.size(), 1u);
    EXPECT_EQ(seventh->outcomes[0].kind, RunOutcome::Kind::Refused);
}

// A joiner that closed its side (as `nc -N` does, and curl -m when it gives
// up) may still be reading: it keeps its place while there is room, and the
// run's end answers it.
TEST(TriggerRuns, AHalfClosedJoinerKeepsItsPlaceWhileThereIsRoom) {
    Fixture f;
    ASSERT_TRUE(f.runs.Ask(NewCaller()));
    const auto halfClosed = NewCaller(), later = NewCaller();
    ASSERT_FALSE(f.runs.Ask(halfClosed));
    halfClosed->Be(Presence::HalfClosed);
    ASSERT_FALSE(f.runs.Ask(later));
    EXPECT_TRUE(halfClosed->outcomes.empty()) << "dropped while there was room";
    f.runs.Ended(Answered("outcome"));
    for (const auto& caller : {halfClosed, later}) {
        ASSERT_EQ(caller->outcomes.size(), 1u);
        EXPECT_EQ(caller->outcomes[0].kind, RunOutcome::Kind::Answered);
        EXPECT_EQ(caller->outcomes[0].answer.body, "outcome");
    }
}

struct KeptCase {
    const char* name;
    Presence starter;                 // as the run ends
    std::vector<Presence> joiners;    // as the run ends
    RunOutcome::Kind outcome;
    bool kept;
    RunOutcome::Kind starterGets;
};

// Kept only when no caller is surely there to take the outcome, and only
// the outcome of a run that ran.
TEST(TriggerRuns, TheOutcomeIsKeptWhenNoCallerIsSurelyThere) {
    using Kind = RunOutcome::Kind;
    const KeptCase cases[] = {
        {"the caller there", Presence::There, {}, Kind::Answered, false, Kind::Answered},
        {"the caller half-closed: answered, and kept", Presence::HalfClosed, {}, Kind::Answered, true, Kind::Answered},
        {"the caller gone", Presence::Gone, {}, Kind::Answered, true, Kind::Dropped},
        {"the caller gone, a joiner there", Presence::Gone, {Presence::There}, Kind::Answered, false, Kind::Dropped},
        {"the caller half-closed, a joiner there", Presence::HalfClosed, {Presence::There}, Kind::Answered, false,
         Kind::Answered},
        {"every joiner gone or half-closed: the half-closed one answered, and kept", Presence::Gone,
         {Presence::HalfClosed, Presence::Gone}, Kind::Answered, true, Kind::Dropped},
        {"the caller there, a joiner half-closed", Presence::There, {Presence::HalfClosed}, Kind::Answered, false,
         Kind::Answered},
        {"a fault, nobody there", Presence::Gone, {}, Kind::Fault, true, Kind::Dropped},
        {"refused as the server stops", Presence::Gone, {}, Kind::Refused, false, Kind::Dropped},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto starter = NewCaller();
        ASSERT_TRUE(f.runs.Ask(starter));
        std::vector<std::shared_ptr<FakeCaller>> joiners;
        for (std::size_t i = 0; i < c.joiners.size(); ++i) {
            joiners.push_back(NewCaller());
            ASSERT_FALSE(f.runs.Ask(joiners.back()));
            joiners.back()->Be(c.joiners[i]);
        }
        starter->Be(c.starter);
        f.now += 12s;
        f.runs.Ended({c.outcome, {"the outcome", true}, {}});
        ASSERT_EQ(starter->outcomes.size(), 1u);
        EXPECT_EQ(starter->outcomes[0].kind, c.starterGets);
        for (std::size_t i = 0; i < joiners.size(); ++i) {
            ASSERT_EQ(joiners[i]->outcomes.size(), 1u);
            EXPECT_EQ(joiners[i]->outcomes[0].kind, c.joiners[i] != Presence::Gone ? c.outcome : Kind::Dropped);
        }

        f.now += 599s;
        const auto next = NewCaller();
        EXPECT_EQ(!f.runs.Ask(next), c.kept);
        if (!c.kept) continue;
        ASSERT_EQ(next->outcomes.size(), 1u);
        EXPECT_EQ(next->outcomes[0].kind, c.outcome);
        EXPECT_EQ(next->outcomes[0].answer.body, "the outcome");
        EXPECT_TRUE(next->outcomes[0].answer.failed);
        EXPECT_EQ(next->outcomes[0].replayed, 599s);
        ASSERT_EQ(f.lines.size(), 2u);
        EXPECT_NE(f.lines[0].find("its outcome answers the next request in the next 600 s"), std::string::npos)
            << f.lines[0];
        EXPECT_NE(f.lines[1].find("the run that ended 599 s ago"), std::string::npos) << f.lines[1];
        // Once.
        EXPECT_TRUE(f.runs.Ask(NewCaller()));
    }
}

// Ten minutes after its run ended, a kept outcome answers nobody.
TEST(TriggerRuns, AKeptOutcomeGoesAfterTenMinutes) {
    Fixture f;
    const auto starter = NewCaller(Presence::Gone);
    ASSERT_TRUE(f.runs.Ask(starter));
    f.runs.Ended(Answered("old"));
    f.now += 600s;
    const auto late = NewCaller();
    EXPECT_TRUE(f.runs.Ask(late)) << "an outcome ten minutes old answered";
    EXPECT_TRUE(late->outcomes.empty());
    // Nor does it come back after the new run.
    f.runs.Ended(Answered("new"));
    ASSERT_EQ(late->outcomes.size(), 1u);
    EXPECT_EQ(late->outcomes[0].answer.body, "new");
    EXPECT_TRUE(f.runs.Ask(NewCaller()));
}

}  // namespace
