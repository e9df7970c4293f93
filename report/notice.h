#pragma once
// The notice: after a run, a message to each target of SIGN_NOTIFY_URL
// (report/targets.h), so that a broken run (an expired token, say) reaches
// someone instead of only the log. It goes out after a run in which a step
// failed, or after every run when SIGN_NOTIFY is "always", to every target.
//
// An https:// target gets the JSON document (README, "Failure notice"), one
// line:
//
//   {"text":"sign: 2 of 24 steps failed for account ******5678",
//    "account":"******5678","time":"2024-03-05T07:08:09Z","steps":24,"failed":2,
//    "failures":[{"step":"like 3","error":"..."},{"step":"sign-in","error":"..."}]}
//
// every other receiver the plain text of report/notice_text.h, in its own
// request shape (report/receivers.h). No credential leaves in either: the
// user id shows only its last four characters, and the token, msdk token and
// role id are masked wherever an error text holds them (a service that
// echoes them in returnMsg included), in each form in which they go out.
//
// Each target, and each chat of a Telegram target, is one delivery by the
// rules of report/delivery.h (10 s each, no redirect), one after another in
// the order given. A delivery that is not taken is one log line naming the
// target by position, scheme and host, with the receiver's own reason; it
// changes nothing else.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/http.h"
#include "report/credentials.h"
#include "report/delivery.h"
#include "report/outcome.h"
#include "report/targets.h"

namespace report {


struct NoticeSettings {
    std::vector<Target> targets;  // at least one
    bool always = false;          // also after a run without a failed step
};

struct NoticeSetup {
    std::optional<NoticeSettings> notice;  // none: no notice is sent
    std::vector<sign::Error> problems;     // one log line each, at the start of the run
};

// From the values of SIGN_NOTIFY_URL and SIGN_NOTIFY (empty when unset).
// SIGN_NOTIFY is empty or "always"; anything else is reported and read as
// empty. Each target that cannot be read, and targets beyond the eighth, are
// reported (by position and scheme: a target's text holds its secrets); the
// others get the notice.
NoticeSetup ReadNoticeSettings(std::string_view url, std::string_view when);

// Whether this run's outcome calls for a notice.
bool NoticeDue(const NoticeSettings& settings, const sign::Outcome& outcome);

// The notice's JSON document for the outcome of a run that ended at `time`.
std::string NoticeBody(const sign::Outcome& outcome, std::chrono::system_clock::time_point time);

// Sends the notice of `outcome` to every target; `document` is its
// NoticeBody. One error per delivery that was not taken, ready for the log.
// `wait` is how a delivery waits before it tries again
// (http::Request::wait); empty: it sleeps.
std::vector<sign::Error> SendNotice(const NoticeSettings& settings, const sign::Outcome& outcome,
                                    const std::string& document, std::chrono::system_clock::time_point time,
                                    const sign::Wait& wait = {});

}  // namespace report
