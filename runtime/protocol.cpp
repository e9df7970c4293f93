#include "runtime/protocol.h"

#include <array>
#include <limits>
#include <utility>

#include "json/decode.h"
#include "json/write.h"

namespace runtime {
namespace {

struct Envelope {
    std::string jsonrpc;
    json::RawValue id;
    std::string method;
    json::RawValue params;
};
constexpr auto JsonMembers(const Envelope*) {
    return json::Members<Envelope>("Request", json::Member<&Envelope::jsonrpc>("jsonrpc"),
                                   json::Member<&Envelope::id>("id"), json::Member<&Envelope::method>("method"),
                                   json::Member<&Envelope::params>("params"));
}

Outcome Result(std::string json) { return Outcome{std::move(json), 0, {}, {}}; }
Outcome BadParams(std::string detail) { return Outcome{{}, kInvalidParams, "Invalid params", std::move(detail)}; }
Parsed Answer(std::string reply) { return Parsed{std::nullopt, std::move(reply)}; }
Parsed InvalidRequest(const json::RawValue& id, std::string_view detail) {
    return Answer(ErrorReply(id, kInvalidRequest, "Invalid Request", detail));
}

// The raw text without its JSON white space: "[ ]" -> "[]".
std::string Compact(std::string_view raw) {
    std::string out;
    for (const char c : raw) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

Outcome Ping(Invoker&, const json::RawValue& params) {
    if (params.absent()) return Result("{}");
    const std::string given = Compact(params.text);
    if (given == "[]" || given == "{}") return Result("{}");
    return BadParams("ping takes no params");
}

bool FitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

Outcome Invoke(Invoker& invoker, const json::RawValue& params) {
    InvokeParams request;
    if (!params.absent()) {
        if (params.text.front() == '[') {
            return BadParams("invoke takes its params by name");
        }
        if (const sign::Error e = json::Decode(params.text, request)) {
            return BadParams(e.text());
        }
    }
    if (!FitsInt32(request.memoryLimitMb) || !FitsInt32(request.timeLimitMs)) {
        return BadParams("memoryLimitMb and timeLimitMs are 32-bit integers");
    }
    return Result(ToJson(invoker.Invoke(request)));
}

// The methods the adapter answers, by name.
constexpr std::array<Method, 2> kMethods{{
    {"ping", Ping},
    {"invoke", Invoke},
}};

const Method* Find(std::string_view name) {
    for (const Method& method : kMethods) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

// A request id is a string, a number or null.
bool IsIdKind(const json::RawValue& id) {
    const char c = id.text.front();
    return c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 'n';
}

void Head(json::Writer& w, const json::RawValue& id) {
    w.Raw(R"({"jsonrpc":"2.0","id":)");
    w.Raw(id.absent() ? "null" : id.text);
}

}  // namespace

std::string ErrorReply(const json::RawValue& id, int code, std::string_view message, std::string_view detail) {
    json::Writer w;
    Head(w, id);
    w.Raw(R"(,"error":{"code":)");
    w.Integer(code);
    w.Raw(R"(,"message":)");
    w.String(message);
    if (!detail.empty()) {
        w.Raw(R"(,"data":)");
        w.String(detail);
    }
    w.Raw("}}");
    return std::move(w.out());
}

Parsed ParseLine(std::string_view line) {
    Envelope request;
    const json::RawValue none;
    if (const sign::Error e = json::Decode(line, request)) {
        if (json::FailureOf(e) == json::Failure::Syntax) return Answer(ErrorReply(none, kParseError, "Parse error", e.text()));
        return InvalidRequest(!request.id.absent() && IsIdKind(request.id) ? request.id : none, e.text());
    }
    if (!request.id.absent() && !IsIdKind(request.id)) {
        return InvalidRequest(none, "id must be a string, a number or null");
    }
    if (request.jsonrpc != "2.0") {
        return InvalidRequest(request.id, R"(jsonrpc must be "2.0")");
    }
    if (request.method.empty()) {
        return InvalidRequest(request.id, "method is missing");
    }
    if (!request.params.absent()) {
        const char c = request.params.text.front();
        if (c != '[' && c != '{' && c != 'n') {
            return InvalidRequest(request.id, "params must be an array or an object");
        }
        if (c == 'n') request.params = {};
    }
    const Method* method = Find(request.method);
    if (method == nullptr) {
        if (request.id.absent()) return {};
        return Answer(ErrorReply(request.id, kMethodNotFound, "Method not found", request.method));
    }
    return Parsed{Call{std::move(request.id), method, std::move(request.params)}, std::nullopt};
}

std::optional<std::string> Run(const Call& call, Invoker& invoker) {
    Outcome outcome = call.method->run(invoker, call.params);
    if (call.id.absent()) return std::nullopt;
    if (outcome.code != 0) return ErrorReply(call.id, outcome.code, outcome.message, outcome.detail);
    json::Writer w;
    Head(w, call.id);
    w.Raw(R"(,"result":)");
    w.Raw(outcome.result);
    w.Raw("}");
    return std::move(w.out());
}

}  // namespace runtime
