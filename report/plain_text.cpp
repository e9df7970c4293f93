#include "report/plain_text.h"

#include "report/notice.h"

namespace report {

std::string Title(const sign::Outcome& outcome) {
    const std::string account = " for account " + AccountHint(outcome.account.UserId);
    if (!outcome.AnyFailed()) return "sign: all " + std::to_string(outcome.steps) + " steps done" + account;
    return "sign: " + std::to_string(outcome.failed.size()) + " of " + std::to_string(outcome.steps) +
           " steps failed" + account;
}

std::vector<std::string> FailureLines(const sign::Outcome& outcome) {
    if (!outcome.AnyFailed()) return {"no step failed"};
    std::vector<std::string> lines;
    lines.reserve(outcome.failed.size());
    for (const sign::FailedStep& failed : outcome.failed)
        lines.push_back(failed.step + ": " + WithoutCredentials(failed.error, outcome.account));
    return lines;
}

std::string PlainText(const sign::Outcome& outcome) {
    std::string text = Title(outcome);
    for (const std::string& line : FailureLines(outcome)) text += "\n" + line;
    return text;
}

}  // namespace report
