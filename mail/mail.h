#pragma once
// One message to all its recipients over SMTP through libcurl, never in the
// clear.
//
// - TLS: from the start (implicitTls: port 465, "mode=ssl"), else STARTTLS,
//   required: a server that offers no STARTTLS, or refuses it, is left before
//   AUTH, so the password is never sent in the clear. The server's
//   certificate and host name are verified against the roots every call
//   trusts (http/trust.h).
// - Login: AUTH PLAIN or LOGIN with user and password as given (already
//   percent-decoded); none when the user is empty.
// - Taken means the server answered the end of the message with 250, which
//   it does when at least one recipient was taken: a refused recipient does
//   not stop the message to the others, and is named by its position
//   ("recipient 2 refused: 550 5.1.1 <***>: ..."). When every one is
//   refused, nothing is sent.
// - EHLO gives this host's fully qualified name, or an address literal
//   (mail/ehlo.h), never a bare host name.
// - Proxy: the HTTPS client's (HTTPS_PROXY, NO_PROXY), through a CONNECT
//   tunnel.
// - timeLimit covers the whole delivery, attempts and waits included. A
//   delivery whose connection failed (name resolution, TCP connect, TLS
//   handshake, a proxy's 5xx, a connection that broke off or went silent)
//   before a byte of the message left, and that the server refused nothing,
//   is tried again as the HTTPS client tries a request that never left:
//   after 1 s, then 3 s, while the limit allows, unless SIGN_RETRY is "0".
//   A server accepts a message only once it has all of it, so this never
//   sends one twice. `wait` makes the pause (empty: the call sleeps).
// - The error names the server by host and port only, and says what failed:
//   "smtp.example.com:587 offers no STARTTLS; not sent", "smtp.example.com:587
//   refused AUTH: 535 5.7.8 …; not sent". The user, the password, the
//   sender and the recipients are masked (***) in the server's words.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/wait.h"
#include "mail/message.h"

namespace mail {

// The mail server that takes the message for its recipients, and the login
// there.
struct Relay {
    std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
    int port = 587;
    bool implicitTls = false;
    std::string user, password;  // user empty: no login
};

struct Sent {
    sign::Error error;                   // absent when the message was taken
    std::vector<std::string> refused;    // "recipient 2 refused: ...", one per recipient the others outlived
    explicit operator bool() const { return static_cast<bool>(error); }  // not taken
};

Sent Send(const Relay& server, const Message& message, std::chrono::milliseconds timeLimit, const sign::Wait& wait = {});

}  // namespace mail
