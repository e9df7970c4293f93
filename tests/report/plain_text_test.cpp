// The plain text of a run's outcome: its title and one line per failed step,
// with no credential in either.

#include "report/plain_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

sign::Outcome Ran(std::size_t steps, std::vector<sign::FailedStep> failed) {
    sign::Outcome outcome;
    outcome.steps = steps;
    outcome.failed = std::move(failed);
    outcome.account.UserId = "u-12345678";
    outcome.account.Token = "tok-SECRET";
    outcome.account.MsdkToken = "msdk-SECRET";
    outcome.account.GameRoleId = "role-77";
    return outcome;
}

TEST(PlainText, TitleAndOneLinePerFailedStepInRunOrder) {
    struct Case {
        const char* name;
        sign::Outcome outcome;
        const char* title;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"NoneFailed", Ran(24, {}), "sign: all 24 steps done for account ******5678", {"no step failed"}},
        {"SomeFailed",
         Ran(24, {{"like 3", "已点赞"}, {"sign-in", "user u-12345678: token tok-SECRET expired"}, {"feed", ""}}),
         "sign: 3 of 24 steps failed for account ******5678",
         {"like 3: 已点赞", "sign-in: user ******5678: token *** expired", "feed: "}},
        // the credentials as the requests send them: form-encoded, JSON-escaped
        {"EncodedCredentials", Ran(10, {{"reward 2019071900007", "echo token=tok-SECRET&roleId=\"role-77\""}}),
         "sign: 1 of 10 steps failed for account ******5678", {"reward 2019071900007: echo token=***&roleId=\"***\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report::Title(c.outcome), c.title);
        EXPECT_EQ(report::FailureLines(c.outcome), c.lines);
    }
}

}  // namespace
