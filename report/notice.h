#pragma once
// The failure notice: after a run, one JSON document POSTed to the URL in
// SIGN_NOTIFY_URL, so that a broken run (an expired token, say) reaches
// someone instead of only the log. It goes out after a run in which a step
// failed, or after every run when SIGN_NOTIFY is "always".
//
// The body (README, "Failure notice"), one line:
//
//   {"text":"sign: 2 of 24 steps failed for account ******5678",
//    "account":"******5678","time":"2024-03-05T07:08:09Z","steps":24,"failed":2,
//    "failures":[{"step":"like 3","error":"..."},{"step":"sign-in","error":"..."}]}
//
// No credential leaves in it: the user id shows only its last four
// characters, and the token, msdk token and role id are masked wherever an
// error text holds them (a service that echoes them in returnMsg included),
// in each form in which they go out.
//
// The POST uses the service calls' client (its pool, proxy and trust rules,
// and its second and third attempt of a request that never left) with a
// limit of its own, 10 s for the whole call, waits included. It follows no
// redirect: a receiver that answers anything but a 2xx did not take it. A
// notice that cannot be delivered is one log line; it changes nothing else.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "report/delivery.h"
#include "report/outcome.h"

namespace report {

inline constexpr std::chrono::seconds kNoticeTimeLimit = kDeliveryTimeLimit;

struct NoticeSettings {
    std::string url;
    bool always = false;  // also after a run without a failed step
};

struct NoticeSetup {
    std::optional<NoticeSettings> notice;  // none: no notice is sent
    std::vector<sign::Error> problems;     // one log line each, at the start of the run
};

// From the values of SIGN_NOTIFY_URL and SIGN_NOTIFY (empty when unset).
// SIGN_NOTIFY is empty or "always"; anything else is reported and read as
// empty. A URL that is not https://host[:port][/path] is reported, and no
// notice is sent; the URL itself is not repeated, since webhook URLs often
// carry a secret of their own.
NoticeSetup ReadNoticeSettings(std::string_view url, std::string_view when);

// Whether this run's outcome calls for a notice.
bool NoticeDue(const NoticeSettings& settings, const sign::Outcome& outcome);

// The user id with every character but the last four (UTF-8 characters, not
// bytes) replaced by '*'.
std::string AccountHint(std::string_view userId);

// The text with the account's token, msdk token and role id masked ("***")
// and its user id shown as its hint, each in every form in which the
// requests send it or a service may echo it: as it is, percent-encoded as in
// a form body, and escaped as in a JSON string.
std::string WithoutCredentials(std::string_view text, const sign::Data& account);

// The notice's JSON document for the outcome of a run that ended at `time`.
std::string NoticeBody(const sign::Outcome& outcome, std::chrono::system_clock::time_point time);

// Sends the body. The error, if any, is ready for the log: it names the
// receiver by scheme, host and port only, never by its path. `wait` is how
// the call waits before it tries again (http::Request::wait); empty: it sleeps.
sign::Error SendNotice(const NoticeSettings& settings, const std::string& body,
                       const std::function<void(std::chrono::milliseconds)>& wait = {});

// "https://host[:port]" of the URL: no user, path or query.
std::string ReceiverOf(std::string_view url);

}  // namespace report
