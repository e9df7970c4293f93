#pragma once
// What HTTP trigger mode answers to a request, decided from its method, its
// path and its Authorization field alone; the connection carries it out.
//
//   GET or HEAD /healthz       200, needs no token
//   POST / or POST /invoke     a daily run
//   another method there       405 with Allow
//   any other path             404
//
// With a token, every request but /healthz needs "Authorization: Bearer
// TOKEN" (the scheme in any case), else 401 with WWW-Authenticate.

#include <optional>
#include <string_view>

namespace trigger {

struct Decision {
    bool run = false;          // a daily run answers it
    int status = 200;          // the answer otherwise
    std::string_view allow;    // the Allow field of a 405
    bool challenge = false;    // a 401: WWW-Authenticate: Bearer
};

// `authorization`: the value of the request's one Authorization field as it
// came, absent when there is none or more than one; `token` empty: no
// request needs one.
Decision Route(std::string_view method, std::string_view path, std::optional<std::string_view> authorization,
               std::string_view token);

// The body of an answer that is no run's: {"status":"ok"} for 200, else
// {"error":"..."} with the status's reason.
std::string_view AnswerBody(int status);

}  // namespace trigger
