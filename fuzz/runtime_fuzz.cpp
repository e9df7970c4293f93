// Fuzzes what the serverless adapter reads from outside: a request line, the
// params of an invocation, and the environment and client-context texts it
// carries. The first byte picks which of the four the rest of the input is.
// Invocations run against a handler that only counts and an environment that
// only records, and what the adapter promises is checked:
//
//  - a reply is one line of valid JSON, never broken by a newline, that
//    speaks JSON-RPC 2.0 and echoes a request's id exactly as written;
//  - a notification is never answered, a refused request always (a line
//    that is a batch gives a call per element);
//  - an environment or client context that does not decode is refused with
//    its decoder's kind of failure, an environment holding a pair the
//    process environment cannot hold as InvalidEnvironment: nothing
//    applied, handler not run;
//  - otherwise the handler runs once, after every pair of the decoded
//    environment was offered to the environment.
//
// A broken promise prints what broke and traps, so libFuzzer keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "json/decode.h"
#include "json/write.h"
#include "runtime/invocation.h"
#include "runtime/protocol.h"

namespace {

[[noreturn]] void Broken(std::string_view check, std::string_view detail) {
    std::fprintf(stderr, "\nruntime_fuzz: %.*s\n  %.*s\n", static_cast<int>(check.size()), check.data(),
                 static_cast<int>(detail.size() > 400 ? 400 : detail.size()), detail.data());
    __builtin_trap();
}

struct Seen {
    int runs = 0;
    json::TextMap set;
};

runtime::Invoker InvokerFor(Seen& seen) {
    return runtime::Invoker([&seen] { ++seen.runs; },
                            [&seen](const std::string& name, const std::string& value) {
                                if (seen.runs != 0) Broken("a variable was set after the handler ran", name);
                                seen.set[name] = value;
                                return true;
                            });
}

struct ReplyHead {
    std::string jsonrpc;
    json::RawValue id;
    json::RawValue result;
    json::RawValue error;
};
constexpr auto JsonMembers(const ReplyHead*) {
    return json::Members<ReplyHead>("ReplyHead", json::Member<&ReplyHead::jsonrpc>("jsonrpc"),
                                    json::Member<&ReplyHead::id>("id"), json::Member<&ReplyHead::result>("result"),
                                    json::Member<&ReplyHead::error>("error"));
}

void CheckReply(const std::string& reply, const json::RawValue* id) {
    if (reply.find('\n') != std::string::npos) Broken("a reply holds a newline", reply);
    ReplyHead head;
    if (const sign::Error e = json::Decode(reply, head)) Broken("a reply is no valid reply object", e.text() + ": " + reply);
    if (head.jsonrpc != "2.0") Broken("a reply without jsonrpc 2.0", reply);
    if (head.result.absent() == head.error.absent()) Broken("a reply needs exactly one of result and error", reply);
    if (id != nullptr && head.id.text != id->text) Broken("the id was not echoed as written", id->text + " / " + reply);
}

void Line(std::string_view line) {
    const runtime::Parsed parsed = runtime::ParseLine(std::string(line));
    if (!parsed.batch && parsed.calls.size() > 1) Broken("a line that is no batch gave more than one call", line);
    for (const runtime::Call& call : parsed.calls) {
        Seen seen;
        runtime::Invoker invoker = InvokerFor(seen);
        const std::optional<std::string> reply = runtime::Run(call, invoker);
        // A refusal is answered, with a null id when it had none.
        if (call.method == nullptr) {
            if (!reply) Broken("a refused request was not answered", line);
            CheckReply(*reply, call.id.absent() ? nullptr : &call.id);
            continue;
        }
        if (call.id.absent()) {
            if (reply) Broken("a notification was answered", *reply);
            continue;
        }
        if (!reply) Broken("a request was not answered", line);
        CheckReply(*reply, &call.id);
    }
}

// Why the process environment could not hold one of the pairs, if so.
bool Unholdable(const json::TextMap& environment) {
    for (const auto& [name, value] : environment) {
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos)
            return true;
    }
    return false;
}

void Invocation(const runtime::InvokeParams& params) {
    Seen seen;
    runtime::Invoker invoker = InvokerFor(seen);
    const runtime::InvokeResponse response = invoker.Invoke(params);
    runtime::ClientContext context;
    json::TextMap environment;
    const sign::Error context_error =
        params.clientContext.empty() ? sign::Error() : json::Decode(params.clientContext, context);
    const sign::Error environment_error =
        context_error || params.environment.empty() ? sign::Error() : json::Decode(params.environment, environment);
    const sign::Error refusal = context_error ? context_error : environment_error;
    if (refusal) {
        if (!response.failed || response.error.shouldExit || !response.error.stackTrace.empty()) {
            Broken("a text that does not decode was not refused plainly", refusal.text());
        }
        if (response.error.message != refusal.text()) Broken("refused with another message", response.error.message);
        if (response.error.type != json::FailureName(refusal)) Broken("refused as another kind", response.error.type);
        if (seen.runs != 0 || !seen.set.empty()) Broken("a refused invocation applied or ran something", refusal.text());
        return;
    }
    if (Unholdable(environment)) {
        if (!response.failed || response.error.type != "InvalidEnvironment" || response.error.shouldExit ||
            !response.error.stackTrace.empty()) {
            Broken("an environment the process cannot hold was not refused plainly", runtime::ToJson(response));
        }
        if (seen.runs != 0 || !seen.set.empty()) Broken("a refused environment applied or ran something", params.environment);
        return;
    }
    if (response.failed || response.payload != "null") Broken("a good invocation was not answered null", runtime::ToJson(response));
    if (seen.runs != 1) Broken("the handler did not run once", std::to_string(seen.runs));
    if (seen.set != environment) Broken("the environment applied is not the one decoded", params.environment);
    CheckReply(R"({"jsonrpc":"2.0","id":1,"result":)" + runtime::ToJson(response) + "}", nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: Line(rest); break;
        case 1: {
            runtime::InvokeParams params;
            params.environment = std::string(rest);
            Invocation(params);
            break;
        }
        case 2: {
            runtime::InvokeParams params;
            params.clientContext = std::string(rest);
            params.environment = R"({"userid":"u"})";
            Invocation(params);
            break;
        }
        default: Line(R"({"jsonrpc":"2.0","id":7,"method":"invoke","params":)" + std::string(rest) + "}");
    }
    return 0;
}
