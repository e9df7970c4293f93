#pragma once
// Every kind of receiver a notice target can name, one row each (the table
// is in receivers.cpp): how its URL reads, what it is sent, how much text it
// takes in what unit, and how its reply says it took the notice or why not.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "report/notice_text.h"

namespace report {

struct Target;

// How a target URL is read (targets.h).
enum class Reading {
    // By libcurl's URL reader: user info, host, port, path, query.
    Host,
    // "scheme://" then '/'-separated parts, the first perhaps after
    // "SECRET@", each percent-decoded: a bot token's ':' is no port.
    Token,
};

// What one notice consists of, before each receiver's cut.
struct Notice {
    const NoticeText& text;
    const std::string& document;  // the JSON document of the https:// webhook
    bool failed = false;          // a step failed
    std::chrono::system_clock::time_point time;  // for the signatures' timestamps
};

// One request to a receiver; Telegram sends one per chat.
struct Delivery {
    http::Request request;
    std::string suffix;  // " chat 2" for the second chat; added to the receiver's name
};

struct ReceiverRow {
    std::string_view scheme;
    Reading reading;
    bool plain;             // sent over plain http: the user wrote ntfy://, bark://, ...
    std::string_view host;  // where a token-based target goes (and a host-based one without a host part)
    std::string_view form;  // the URL as the README shows it, for the line about one that cannot be read
    std::size_t minParts;   // path parts it needs ...
    std::size_t maxParts;   // ... and takes
    bool needsUser;         // a part before '@' it needs (Pushover's user key, mail's login)
    Limit title;            // of a title field of its own; zero: whatever it is
    Limit text;             // of the body, or of the one text field; Feishu's: of the whole request body
    // The requests; none for mail, which is not HTTP.
    std::vector<Delivery> (*requests)(const Target& target, const Notice& notice);
    // Nothing when the reply says the notice was taken, else the receiver's
    // own reason, or the status and body.
    std::optional<std::string> (*refusal)(const http::Response& reply);
    // Where it goes when that depends on its parts (ServerChan's keys); null: `host`.
    std::string (*hostOf)(const std::vector<std::string>& parts) = nullptr;
    // Whether a target that has its parts can be sent to; null: always.
    bool (*complete)(const Target& target) = nullptr;
};

// The row of a scheme (lower case); null for a scheme no receiver has.
const ReceiverRow* RowFor(std::string_view scheme);

}  // namespace report
