#pragma once
// Outside text (a service's error text) kept from formatting, linking or
// mentioning at a receiver that has no plain mode: each receiver's own rule,
// character by character, as the escape of its text limit (Limit::escape), so
// that the limit holds for the text as sent and a cut splits no escape.

#include <string>
#include <string_view>

#include "report/notice_text.h"

namespace report {

// Discord's Markdown: a backslash before every character that formats, links
// or mentions ('*', '_', '~', '`', '|', '>', '<', '#', '-', '[', ']', '(',
// ')', '@' and the backslash itself). Mentions are also refused by the
// request itself (allowed_mentions).
std::string DiscordEscaped(std::string_view text);

// Slack's control characters as the HTML entities it documents: '&' as
// "&amp;", '<' as "&lt;", '>' as "&gt;"; so that "<!channel>" or "<@U123>"
// alert no one. Its mrkdwn is turned off by the request.
std::string SlackEscaped(std::string_view text);

// The text as one fenced code block of CommonMark, which shows it as it is,
// line breaks included: a fence of more backticks than the longest run of
// them in the text (three at least), so that nothing in it ends the block.
// `limit` bytes hold the fences too; the lines within it as LinesWithin cuts.
std::string FencedLinesWithin(const std::vector<std::string>& lines, std::size_t limit);

}  // namespace report
