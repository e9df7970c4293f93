#pragma once
// The adapter's wire protocol: JSON-RPC 2.0, one message per line. A line is
// read into a call (or answered at once when it is none), the call runs, and
// its reply is one line of JSON.
//
//   {"jsonrpc":"2.0","id":1,"method":"ping"}    -> {"jsonrpc":"2.0","id":1,"result":{}}
//   {"jsonrpc":"2.0","id":2,"method":"invoke","params":{...}}
//                                               -> {"jsonrpc":"2.0","id":2,"result":{"payload":"null"}}
//
// An id of any kind is echoed exactly as it was written. A request without an
// id is a notification: carried out, never answered.

#include <optional>
#include <string>
#include <string_view>

#include "json/bind.h"
#include "runtime/invocation.h"

namespace runtime {

// JSON-RPC error codes.
enum ErrorCode : int {
    kParseError = -32700,
    kInvalidRequest = -32600,
    kMethodNotFound = -32601,
    kInvalidParams = -32602,
    kServerBusy = -32000,  // a limit of the adapter was reached
};

// What a method gives: a result (JSON text), or an error code with message
// and detail.
struct Outcome {
    std::string result;
    int code = 0;
    std::string message;
    std::string detail;  // the error's `data`, when not empty
};

struct Method {
    std::string_view name;
    Outcome (*run)(Invoker& invoker, const json::RawValue& params);
};

// A request read from a line, ready to run.
struct Call {
    json::RawValue id;  // absent for a notification
    const Method* method = nullptr;
    json::RawValue params;
};

// A line gives either a call or a reply to send at once (a parse error, an
// invalid request, an unknown method).
struct Parsed {
    std::optional<Call> call;
    std::optional<std::string> reply;
};
Parsed ParseLine(std::string_view line);

// Runs the call; its reply line, or nothing for a notification.
std::optional<std::string> Run(const Call& call, Invoker& invoker);

// An error reply line for the request with this id (null when absent).
std::string ErrorReply(const json::RawValue& id, int code, std::string_view message, std::string_view detail = {});

}  // namespace runtime
