#include "report/notice_text.h"

#include "common/one_line.h"
#include "report/credentials.h"

namespace report {
namespace {

std::string MoreLine(std::size_t left_out) { return "… " + std::to_string(left_out) + " more"; }

}  // namespace

std::string Title(const sign::Outcome& outcome) {
    const std::string account = " for account " + AccountHint(outcome.account.UserId);
    if (!outcome.AnyFailed()) return sign::OnOneLine("sign: all " + std::to_string(outcome.steps) + " steps done" + account);
    return sign::OnOneLine("sign: " + std::to_string(outcome.failed.size()) + " of " + std::to_string(outcome.steps) +
                           " steps failed" + account);
}

NoticeText TextOf(const sign::Outcome& outcome) {
    NoticeText text;
    text.title = Title(outcome);
    for (const sign::FailedStep& step : outcome.failed)
        text.lines.push_back(sign::OnOneLine(step.step + ": " + WithoutCredentials(step.error, outcome.account)));
    if (text.lines.empty()) text.lines.push_back("no step failed");
    return text;
}

std::string Within(std::string_view text, Limit limit) {
    if (limit.size == 0) return std::string(text);
    return std::string(PrefixWithin(text, limit.size, limit.unit));
}

std::string LinesWithin(const std::vector<std::string>& lines, Limit limit) {
    std::string all;
    for (std::size_t i = 0; i < lines.size(); ++i) all += (i ? "\n" : "") + lines[i];
    if (limit.size == 0 || LengthIn(all, limit.unit) <= limit.size) return all;

    // The most whole lines that fit with the count of the others after them.
    std::string kept;
    std::size_t shown = 0;
    for (; shown < lines.size(); ++shown) {
        std::string longer = kept + (shown ? "\n" : "") + lines[shown];
        const std::size_t rest = lines.size() - shown - 1;
        const std::string tail = rest ? "\n" + MoreLine(rest) : "";
        if (LengthIn(longer + tail, limit.unit) > limit.size) break;
        kept = std::move(longer);
    }
    if (shown == 0) {
        // Not even the first line fits whole: as much of it as leaves room
        // for the count.
        const std::string tail = lines.size() > 1 ? "\n" + MoreLine(lines.size() - 1) : "";
        const std::size_t tail_size = LengthIn(tail, limit.unit);
        if (tail_size >= limit.size) return std::string(PrefixWithin(lines[0], limit.size, limit.unit));
        return std::string(PrefixWithin(lines[0], limit.size - tail_size, limit.unit)) + tail;
    }
    return kept + "\n" + MoreLine(lines.size() - shown);
}

std::string MessageWithin(const NoticeText& text, Limit limit) {
    if (limit.size == 0) return text.title + "\n" + LinesWithin(text.lines, limit);
    const std::string title = Within(text.title, limit);
    const std::size_t used = LengthIn(title, limit.unit) + 1;
    if (used >= limit.size) return title;
    return title + "\n" + LinesWithin(text.lines, {limit.size - used, limit.unit});
}

}  // namespace report
