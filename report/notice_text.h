#pragma once
// The notice as plain text, for receivers that show a message to a person:
// a title, and one line per failed step in run order.
//
//   sign: 2 of 24 steps failed for account ******5678
//   like 3: 已点赞
//   reward 2019071900007: token *** expired
//
// After a run without a failed step (SIGN_NOTIFY=always) the title is
// "sign: all 24 steps done for account ******5678" and the one line
// "no step failed". No Markdown or HTML: a '*', '_' or '<' in an error text
// is shown as it is. Each receiver's limit is kept as it counts: whole lines
// while they fit, then "… K more" for the K lines left out.

#include <string>
#include <string_view>
#include <vector>

#include "report/outcome.h"
#include "report/text_units.h"

namespace report {

struct NoticeText {
    std::string title;
    std::vector<std::string> lines;  // never empty
};

// The credentials masked as in the JSON document; control characters (the
// line breaks of an error text among them) shown as spaces, so that every
// failed step is one line and the title fits in a header.
NoticeText TextOf(const sign::Outcome& outcome);

// "sign: 2 of 24 steps failed for account ******5678", or after a run
// without a failed step "sign: all 24 steps done for account ******5678":
// the title of every notice, and the JSON document's text.
std::string Title(const sign::Outcome& outcome);

// How a receiver without a plain mode writes outside text, character by
// character (report/markup.h): "&" as "&amp;" at Slack.
using Escape = std::string (*)(std::string_view text);

// How much text a receiver takes in one field. Zero: any amount. With an
// escape, the text is written escaped and the limit counts it as written;
// a cut falls between the escapes of two characters, never inside one.
struct Limit {
    std::size_t size = 0;
    Unit unit = Unit::Bytes;
    Escape escape = nullptr;
};

// The text cut at a character boundary to the limit.
std::string Within(std::string_view text, Limit limit);

// The lines joined by '\n', whole while they fit beside the line "… K more"
// that counts the rest; a first line that alone does not fit is cut.
std::string LinesWithin(const std::vector<std::string>& lines, Limit limit);

// Title, a newline and the lines, for a receiver with one text field: the
// title cut first when even it does not fit.
std::string MessageWithin(const NoticeText& text, Limit limit);

}  // namespace report
