#pragma once
// SIGN_NOTIFY_URL read into targets: one or more URLs whose schemes name the
// receivers (report/receivers.h), separated by white space or by a comma
// that is followed, after optional white space, by another "scheme://" (the
// commas between mail recipients stay). At most kMaxTargets are used.
//
// A target's path, user info and query hold its secrets (bot tokens, keys,
// passwords): a target is named by its position, scheme and host, and every
// text about it has its secrets masked. One that cannot be read is one line
// naming its position and scheme, never its text; the others still work.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "report/mask.h"

namespace report {

struct ReceiverRow;

inline constexpr std::size_t kMaxTargets = 8;

struct Target {
    std::size_t position = 0;  // 1-based, in the setting
    const ReceiverRow* row = nullptr;
    std::string url;             // as written
    std::string host;            // where it goes and how names show it: "api.telegram.org", "127.0.0.1:8443"
    bool plain = false;          // over plain http, as the user's ntfy://, bark://, ... asks
    std::string user;            // percent-decoded; a token-based target's part before '@'
    std::string password;        // percent-decoded
    std::vector<std::string> parts;  // the path's parts, percent-decoded, empty ones left out
    std::string query;           // as written
    Masks secrets;               // user info, every path part and the query

    // "notice 2 (tgram, api.telegram.org)"
    std::string Name() const;
};

struct TargetList {
    std::vector<Target> targets;
    std::vector<sign::Error> problems;  // one log line each, at the start of the run
};

TargetList ReadTargets(std::string_view setting);

// The setting cut into its targets, as written.
std::vector<std::string_view> SplitTargets(std::string_view setting);

}  // namespace report
