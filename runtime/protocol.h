#pragma once
// The adapter's wire protocol: JSON-RPC 2.0, one message per line. A line is
// read into calls (a request that is refused is a call answered at once),
// each call runs, and its reply is one line of JSON.
//
//   {"jsonrpc":"2.0","id":1,"method":"ping"}    -> {"jsonrpc":"2.0","id":1,"result":{}}
//   {"jsonrpc":"2.0","id":2,"method":"invoke","params":{...}}
//                                               -> {"jsonrpc":"2.0","id":2,"result":{"payload":"null"}}
//
// An id of any kind is echoed exactly as it was written. A request without an
// id is a notification: carried out, never answered. Member names match
// exactly, as JSON-RPC has them ("ID" is no id). A batch, an array of
// requests on one line, is answered with one line holding the array of its
// replies, in any order; a batch of notifications is not answered.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/bind.h"
#include "runtime/invocation.h"

namespace runtime {

// JSON-RPC error codes.
enum ErrorCode : int {
    kParseError = -32700,
    kInvalidRequest = -32600,
    kMethodNotFound = -32601,
    kInvalidParams = -32602,
    kInternalError = -32603,
    kServerBusy = -32000,  // a limit of the adapter was reached
};

// What a method gives: a result (JSON text), or an error code with message
// and detail.
struct MethodOutcome {
    std::string result;
    int code = 0;
    std::string message;
    std::string detail;  // the error's `data`, when not empty
};

struct Method {
    std::string_view name;
    MethodOutcome (*run)(Invoker& invoker, const json::RawValue& params);
    // What a run holds beyond the call itself, in bytes, at most: the
    // records it decodes from these params.
    std::size_t (*decodes)(const json::RawValue& params);
    // Whether a call waits for the one run's turn: the adapter runs such a
    // call on the run's thread, every other one on its event loop at once.
    bool waitsForRun = false;
};

// A request read from a line, ready to run; or, without a method, one that
// is answered at once with `refusal` (a parse error, an invalid request, an
// unknown method), also without an id.
struct Call {
    json::RawValue id;  // absent for a notification
    const Method* method = nullptr;
    json::RawValue params;
    MethodOutcome refusal;
};

// A line gives the calls it holds: one for a request, one per element for a
// batch (an array of requests), none for a notification of an unknown
// method. The line is let go of once it is read, before the calls are made
// from its elements.
struct Parsed {
    bool batch = false;  // the replies go out together, as one array
    std::vector<Call> calls;
};
Parsed ParseLine(std::string line);

// The bytes a call may hold from its parsing to its answer: its parts, what
// its method decodes, and its reply. The adapter counts them against its
// limit of bytes held.
std::size_t Cost(const Call& call);

// Runs the call (or refuses it); its reply line, or nothing for a
// notification.
std::optional<std::string> Run(const Call& call, Invoker& invoker);

// An error reply line for the request with this id (null when absent).
std::string ErrorReply(const json::RawValue& id, int code, std::string_view message, std::string_view detail = {});

}  // namespace runtime
