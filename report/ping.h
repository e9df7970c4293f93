#pragma once
// Run pings: a dead man's switch. A notice tells of a run that failed;
// nothing tells of a run that never happened (a scheduler turned off, a host
// down, a job suspended). SIGN_PING_URL names a check that expects a ping on
// a schedule and alerts when none comes:
//
// - healthchecks.io's ping URL (also self-hosted, and the services that
//   follow its convention): `GET {url}/start` before the run's first call;
//   after the run `POST {url}` when no step failed, `POST {url}/fail` when
//   one did, the body the run's plain text (report/notice_text.h) within
//   kPingBodyBytes, or the fewer bytes the reply to the start ping named in
//   its Ping-Body-Limit header (a self-hosted check keeps 10,000 by
//   default): whole lines while they fit, then the count of the rest;
//   `text/plain; charset=utf-8`. A query of the URL (`?create=1`, `?rid=`)
//   stays.
// - An Uptime Kuma push monitor, a URL whose path holds `/api/push/`: no
//   start ping; after the run `GET {url}?status=up&msg=OK`, or
//   `?status=down&msg={the title, percent-encoded}`. The query the URL
//   holds (the monitor shows one to copy) is replaced.
//
// Each ping is one delivery (report/delivery.h): the service calls' client
// and rules, 10 s, no redirect. One that is not answered 2xx is one log line
// that names the check by its host alone, "ping (hc-ping.com) not taken:
// HTTP 404: not found": the path and query hold the check's id, which lets
// anyone ping it. A ping changes nothing else about a run.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/http.h"
#include "report/outcome.h"

namespace report {

// What healthchecks.io keeps of a ping's body.
inline constexpr std::size_t kPingBodyBytes = 100'000;

enum class CheckKind { Healthchecks, UptimeKumaPush };

struct PingSettings {
    std::string url;
    CheckKind kind = CheckKind::Healthchecks;
};

struct PingSetup {
    std::optional<PingSettings> ping;   // none: no ping is sent
    std::vector<sign::Error> problems;  // one log line each, at the start of the run
};

// From SIGN_PING_URL's value (empty when unset). A value that is no https
// URL is reported without being repeated, and no ping is sent.
PingSetup ReadPingSettings(std::string_view url);

// What the ping before the run came to.
struct PingStarted {
    sign::Error error;                      // ready for the log
    std::size_t bodyLimit = kPingBodyBytes;  // of the end ping's body: the check's Ping-Body-Limit, if lower
};

// The ping before the run; nothing is sent to an Uptime Kuma push monitor.
// `wait` as http::Request::wait.
PingStarted PingStart(const PingSettings& settings, const sign::Wait& wait = {});

// The ping after the run, success or failure as the outcome says; its body
// within `bodyLimit` bytes (PingStarted's).
sign::Error PingEnd(const PingSettings& settings, const sign::Outcome& outcome, const sign::Wait& wait = {},
                    std::size_t bodyLimit = kPingBodyBytes);

}  // namespace report
