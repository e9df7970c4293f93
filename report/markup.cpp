#include "report/markup.h"

#include <algorithm>

namespace report {
namespace {

constexpr std::string_view kDiscordMarkup = "\\*_~`|><#-[]()@";
constexpr std::size_t kShortestFence = 3;

}  // namespace

std::string DiscordEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (kDiscordMarkup.find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string SlackEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string FencedLinesWithin(const std::vector<std::string>& lines, std::size_t limit) {
    std::size_t longest = 0;
    for (const std::string& line : lines) {
        std::size_t run = 0;
        for (const char c : line) {
            run = c == '`' ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    const std::string fence(std::max(kShortestFence, longest + 1), '`');
    const std::size_t fences = 2 * (fence.size() + 1);
    if (limit != 0 && limit <= fences) return {};
    const std::string body = LinesWithin(lines, {limit == 0 ? 0 : limit - fences, Unit::Bytes});
    return fence + "\n" + body + "\n" + fence;
}

}  // namespace report
