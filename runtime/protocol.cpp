#include "runtime/protocol.h"

#include <algorithm>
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
                                   json::Member<&Envelope::params>("params"))
        .Exact();
}

MethodOutcome Result(std::string json) { return MethodOutcome{std::move(json), 0, {}, {}}; }
MethodOutcome BadParams(std::string detail) { return MethodOutcome{{}, kInvalidParams, "Invalid params", std::move(detail)}; }
Call Refused(json::RawValue id, int code, std::string_view message, std::string detail) {
    return Call{std::move(id), nullptr, {}, MethodOutcome{{}, code, std::string(message), std::move(detail)}};
}
Call InvalidRequest(json::RawValue id, std::string detail) {
    return Refused(std::move(id), kInvalidRequest, "Invalid Request", std::move(detail));
}

// At most `most` bytes of the text, not cutting a character in two: a
// detail that echoes what the caller sent need not echo all of it.
std::string Shortened(std::string text, std::size_t most) {
    if (text.size() <= most) return text;
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text.resize(end);
    text += "…";
    return text;
}

// The raw text without its JSON white space: "[ ]" -> "[]".
std::string Compact(std::string_view raw) {
    std::string out;
    for (const char c : raw) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

MethodOutcome Ping(Invoker&, const json::RawValue& params) {
    if (params.absent()) return Result("{}");
    const std::string given = Compact(params.text);
    if (given == "[]" || given == "{}") return Result("{}");
    return BadParams("ping takes no params");
}

bool FitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

MethodOutcome Invoke(Invoker& invoker, const json::RawValue& params) {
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

std::size_t DecodesNothing(const json::RawValue&) { return 0; }

// The decoder's budget for a text of this size (json/decode.cpp): 8 times
// it, at least 1 MiB, at most 64 MiB.
std::size_t DecodeBudget(std::size_t bytes) {
    return std::clamp(8 * bytes, std::size_t{1} << 20, std::size_t{64} << 20);
}

// The params as a record, then the client context and the environment
// decoded from its texts. Each map pair takes a node of some 100 bytes
// for at least 7 bytes of text: 16 times the text bounds them, and the
// decoder's budget bounds that.
std::size_t InvokeDecodes(const json::RawValue& params) {
    const std::size_t text = params.text.size();
    return text + std::min(16 * text + 4096, DecodeBudget(text));
}

// The methods the adapter answers, by name.
constexpr std::array<Method, 2> kMethods{{
    {"ping", Ping, DecodesNothing, false},
    {"invoke", Invoke, InvokeDecodes, true},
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
    // An id may be most of a long line: the reply is made in one block.
    w.out().reserve(id.text.size() + message.size() + 2 * detail.size() + 80);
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

namespace {

// One request: a JSON object, alone on its line or an element of a batch.
std::optional<Call> ParseRequest(std::string_view text) {
    Envelope request;
    if (const sign::Error e = json::Decode(text, request)) {
        if (e.kind() == sign::ErrorKind::Syntax) return Refused({}, kParseError, "Parse error", e.text());
        return InvalidRequest(!request.id.absent() && IsIdKind(request.id) ? std::move(request.id) : json::RawValue{},
                              e.text());
    }
    if (!request.id.absent() && !IsIdKind(request.id)) {
        return InvalidRequest({}, "id must be a string, a number or null");
    }
    if (request.jsonrpc != "2.0") {
        return InvalidRequest(std::move(request.id), R"(jsonrpc must be "2.0")");
    }
    if (request.method.empty()) {
        return InvalidRequest(std::move(request.id), "method is missing");
    }
    if (!request.params.absent()) {
        const char c = request.params.text.front();
        if (c != '[' && c != '{' && c != 'n') {
            return InvalidRequest(std::move(request.id), "params must be an array or an object");
        }
        if (c == 'n') request.params = {};
    }
    const Method* method = Find(request.method);
    if (method == nullptr) {
        if (request.id.absent()) return std::nullopt;
        return Refused(std::move(request.id), kMethodNotFound, "Method not found",
                       Shortened(std::move(request.method), 256));
    }
    return Call{std::move(request.id), method, std::move(request.params), {}};
}

}  // namespace

Parsed ParseLine(std::string line) {
    Parsed parsed;
    const std::size_t first = line.find_first_not_of(" \t\n\r");
    if (first == std::string::npos || line[first] != '[') {
        if (std::optional<Call> call = ParseRequest(line)) parsed.calls.push_back(std::move(*call));
        return parsed;
    }
    std::vector<json::RawValue> elements;
    if (const sign::Error e = json::Decode(line, elements)) {
        // Only a syntax error (or a batch too large to take apart): every
        // element of an array is a value.
        parsed.calls.push_back(Refused({}, kParseError, "Parse error", e.text()));
        return parsed;
    }
    line = {};
    if (elements.empty()) {
        parsed.calls.push_back(InvalidRequest({}, "an empty batch"));
        return parsed;
    }
    parsed.batch = true;
    parsed.calls.reserve(elements.size());
    for (json::RawValue& element : elements) {
        const std::string text = std::exchange(element.text, {});
        if (text.front() != '{') {
            parsed.calls.push_back(InvalidRequest({}, "a batch holds request objects"));
        } else if (std::optional<Call> call = ParseRequest(text)) {
            parsed.calls.push_back(std::move(*call));
        }
    }
    return parsed;
}

std::size_t Cost(const Call& call) {
    // The reply echoes the id; an error's detail may echo a part of the
    // params (a decoder's mismatch names the member).
    const std::size_t reply = call.id.text.size() + call.params.text.size() + call.refusal.detail.size() + 4096;
    const std::size_t parts = call.id.text.capacity() + call.params.text.capacity() + call.refusal.detail.capacity();
    return sizeof(Call) + parts + reply + (call.method != nullptr ? call.method->decodes(call.params) : 0);
}

std::optional<std::string> Run(const Call& call, Invoker& invoker) {
    if (call.method == nullptr) {
        return ErrorReply(call.id, call.refusal.code, call.refusal.message, call.refusal.detail);
    }
    MethodOutcome outcome = call.method->run(invoker, call.params);
    if (call.id.absent()) return std::nullopt;
    if (outcome.code != 0) return ErrorReply(call.id, outcome.code, outcome.message, outcome.detail);
    json::Writer w;
    w.out().reserve(call.id.text.size() + outcome.result.size() + 40);
    Head(w, call.id);
    w.Raw(R"(,"result":)");
    w.Raw(outcome.result);
    w.Raw("}");
    return std::move(w.out());
}

}  // namespace runtime
