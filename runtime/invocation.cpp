#include "runtime/invocation.h"

#include <boost/stacktrace/stacktrace.hpp>
#include <limits>
#include <utility>

#include "common/environment.h"
#include "json/decode.h"
#include "json/write.h"
#include "runtime/fault.h"

namespace runtime {
namespace {

using std::chrono::system_clock;

// Seconds and nanoseconds since the epoch as a time point, held within what
// the clock can show: a deadline far in the past or future is the clock's
// earliest or latest moment, never an overflow.
system_clock::time_point DeadlineOf(const Deadline& deadline) {
    constexpr std::int64_t kBillion = 1'000'000'000;
    constexpr std::int64_t kMostSeconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(system_clock::duration::max()).count() / kBillion - 1;
    auto clamp = [](std::int64_t s) { return s > kMostSeconds ? kMostSeconds : s < -kMostSeconds ? -kMostSeconds : s; };
    const std::int64_t seconds = clamp(clamp(deadline.seconds) + deadline.nanos / kBillion);
    const std::int64_t nanos = seconds * kBillion + deadline.nanos % kBillion;
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanos)));
}

std::int32_t Int32(std::int64_t value) {
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

InvokeResponse Refused(const sign::Error& decoding) {
    InvokeResponse response;
    response.failed = true;
    response.error.message = decoding.text();
    response.error.type = std::string(json::FailureName(decoding));
    return response;
}

// The shown name of a variable: quoted as JSON (a NUL as \u0000), and cut
// short, since an invocation may name anything.
std::string ShownName(std::string_view name) {
    constexpr std::size_t kMost = 64;
    if (name.size() <= kMost) return json::Quote(name);
    std::size_t end = kMost;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
    return json::Quote(std::string(name.substr(0, end)) + "…");
}

// Why the process environment cannot hold the pair; empty when it can.
// Only the name is shown: the value may be a credential.
std::string Unholdable(const std::string& name, const std::string& value) {
    if (name.empty()) return "an environment variable name is empty";
    const std::string shown = "environment variable " + ShownName(name);
    if (name.find('=') != std::string::npos) return shown + " holds \"=\" in its name";
    if (name.find('\0') != std::string::npos) return shown + " holds a NUL character in its name";
    if (value.find('\0') != std::string::npos) return shown + " holds a NUL character in its value";
    return {};
}

InvokeResponse Invalid(std::string message) {
    InvokeResponse response;
    response.failed = true;
    response.error.message = std::move(message);
    response.error.type = "InvalidEnvironment";
    return response;
}

}  // namespace

std::string ToJson(const InvokeResponse& response) {
    json::Writer w;
    w.Raw(R"({"payload":)");
    w.String(response.payload);
    if (response.failed) {
        w.Raw(R"(,"error":)");
        json::write(w, response.error);
    }
    w.Raw("}");
    return std::move(w.out());
}

Invoker::Invoker(Handler handler, SetVariable set) : handler_(std::move(handler)), set_(std::move(set)) {
    if (!set_) set_ = sign::SetEnvironmentLocked;
}

// Not inlined: the report's first frame is this function, the one that
// catches.
[[gnu::noinline]] InvokeResponse Invoker::Invoke(const InvokeParams& params) {
    try {
        return Steps(params);
    } catch (...) {
        const boost::stacktrace::stacktrace trace(0, kMaxFrames);
        std::vector<const void*> addresses;
        for (const boost::stacktrace::frame& frame : trace) addresses.push_back(frame.address());
        InvokeResponse response;
        response.failed = true;
        response.error = FaultReport(addresses);
        return response;
    }
}

InvokeResponse Invoker::Steps(const InvokeParams& params) {
    // 1 and 2: the context a handler with a context would get. Nothing
    // stops the run at the deadline.
    InvocationContext context{
        .deadline = DeadlineOf(params.deadline),
        .requestId = params.requestId,
        .functionId = params.functionId,
        .functionNamespace = params.functionNamespace,
        .functionName = params.functionName,
        .functionVersion = params.functionVersion,
        .region = params.region,
        .accountId = params.accountId,
        .traceId = params.traceId,
        .memoryLimitMb = Int32(params.memoryLimitMb),
        .timeLimitMs = Int32(params.timeLimitMs),
        .clientContext = {},
    };
    // 3 and 4: both decoded before anything is applied.
    if (!params.clientContext.empty()) {
        if (const sign::Error e = json::Decode(params.clientContext, context.clientContext)) return Refused(e);
    }
    json::TextMap environment;
    if (!params.environment.empty()) {
        if (const sign::Error e = json::Decode(params.environment, environment)) return Refused(e);
    }
    // A pair the process environment cannot hold refuses the whole
    // environment: applying the rest would run one invocation's user id
    // with an earlier one's token.
    for (const auto& [name, value] : environment) {
        if (std::string why = Unholdable(name, value); !why.empty()) return Invalid(std::move(why));
    }
    const runs::Gate::Turn one_run_at_a_time = runs_.Enter();
    {
        const std::lock_guard<std::mutex> hold(sign::EnvironmentLock());
        // Every pair can be held: `set` fails only for want of memory.
        for (const auto& [name, value] : environment) set_(name, value);
    }
    // 5 and 6.
    if (const sign::Error refused = handler_(environment)) {
        InvokeResponse response = Invalid(refused.text());
        response.error.type = "InvalidAccountFile";
        return response;
    }
    InvokeResponse response;
    response.payload = "null";
    return response;
}

}  // namespace runtime
