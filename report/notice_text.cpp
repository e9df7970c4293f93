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

namespace {

// The text as the receiver is sent it.
std::string Written(std::string text, Limit limit) { return limit.escape ? limit.escape(text) : text; }

// How long the text is once written, as the receiver counts.
std::size_t WrittenLength(std::string_view text, Limit limit) {
    return LengthIn(limit.escape ? limit.escape(text) : std::string(text), limit.unit);
}

// The longest start of the text whose written form fits in `size` units.
std::string_view Cut(std::string_view text, std::size_t size, Limit limit) {
    return PrefixWithin(text, size, limit.unit, limit.escape);
}

// LinesWithin before the lines are written.
std::string UnwrittenLinesWithin(const std::vector<std::string>& lines, Limit limit) {
    std::string all;
    for (std::size_t i = 0; i < lines.size(); ++i) all += (i ? "\n" : "") + lines[i];
    if (limit.size == 0 || WrittenLength(all, limit) <= limit.size) return all;

    // The most whole lines that fit with the count of the others after them.
    std::string kept;
    std::size_t shown = 0;
    for (; shown < lines.size(); ++shown) {
        std::string longer = kept + (shown ? "\n" : "") + lines[shown];
        const std::size_t rest = lines.size() - shown - 1;
        const std::string tail = rest ? "\n" + MoreLine(rest) : "";
        if (WrittenLength(longer + tail, limit) > limit.size) break;
        kept = std::move(longer);
    }
    if (shown == 0) {
        // Not even the first line fits whole: as much of it as leaves room
        // for the count.
        const std::string tail = lines.size() > 1 ? "\n" + MoreLine(lines.size() - 1) : "";
        const std::size_t tail_size = WrittenLength(tail, limit);
        if (tail_size >= limit.size) return std::string(Cut(lines[0], limit.size, limit));
        return std::string(Cut(lines[0], limit.size - tail_size, limit)) + tail;
    }
    return kept + "\n" + MoreLine(lines.size() - shown);
}

}  // namespace

std::string Within(std::string_view text, Limit limit) {
    if (limit.size == 0) return Written(std::string(text), limit);
    return Written(std::string(Cut(text, limit.size, limit)), limit);
}

std::string LinesWithin(const std::vector<std::string>& lines, Limit limit) {
    return Written(UnwrittenLinesWithin(lines, limit), limit);
}

std::string MessageWithin(const NoticeText& text, Limit limit) {
    if (limit.size == 0) return Written(text.title + "\n" + UnwrittenLinesWithin(text.lines, limit), limit);
    const std::string title(Cut(text.title, limit.size, limit));
    const std::size_t used = WrittenLength(title, limit) + 1;
    if (used >= limit.size) return Written(title, limit);
    return Written(title + "\n" + UnwrittenLinesWithin(text.lines, {limit.size - used, limit.unit, limit.escape}), limit);
}

}  // namespace report
