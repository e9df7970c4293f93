#pragma once
// HTTP trigger mode's access line, one per request on the log beside the
// run's own lines: method, path without the query (and a refused absolute
// target without its user information), status, seconds.
//
//   2024/03/05 08:00:13 POST / 200 12.061s
//
// A request whose answer never reached its client is shown with status
// 499, as nginx shows such a request: the client went away while it waited
// for a run's outcome, or the answer could not be written or was not taken
// within the time a reply has.

#include <chrono>
#include <string>
#include <string_view>

#include "logline/logline.h"

namespace trigger {

constexpr int kClientGone = 499;

// Printable ASCII stays, everything else shows as %XX: a request line must
// not be able to write a log line of its own. A target's own %XX stay as
// they came; nothing shows as "-".
std::string Printable(std::string_view text);

void LogAccess(const logline::Logger& log, std::string_view method, std::string_view target, int status,
               std::chrono::steady_clock::duration took);

}  // namespace trigger
