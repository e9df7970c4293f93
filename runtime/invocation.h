#pragma once
// One invocation call: what it carries, the steps that turn it into one run
// of the handler, and the answer it gets.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "json/bind.h"
#include "runs/gate.h"

namespace runtime {

// The function the adapter runs once per invocation: one taking nothing, or
// one given the invocation's own variables (already applied; a run that
// reads settings of its own leaves these as they are) that may refuse to
// run, with the text of the error report the invocation then gets.
class Handler {
public:
    using Refusal = std::function<sign::Error(const json::TextMap& environment)>;

    Handler() = default;
    template <class F>
        requires std::invocable<F&, const json::TextMap&>
    Handler(F run) : run_(std::move(run)) {}
    template <class F>
        requires std::invocable<F&> && (!std::invocable<F&, const json::TextMap&>)
    Handler(F run)
        : run_([run = std::move(run)](const json::TextMap&) mutable {
              run();
              return sign::Error();
          }) {}

    explicit operator bool() const { return static_cast<bool>(run_); }
    sign::Error operator()(const json::TextMap& environment) const { return run_(environment); }

private:
    Refusal run_;
};

struct Deadline {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
};
constexpr auto JsonMembers(const Deadline*) {
    return json::Members<Deadline>("Deadline", json::Member<&Deadline::seconds>("seconds"),
                                   json::Member<&Deadline::nanos>("nanos"))
        .Exact();
}

// The `params` of an invocation call. Every member is optional. Like every
// part of a protocol message, its member names match exactly; the client
// context, a text the platform fills, is read as the service's replies are.
struct InvokeParams {
    std::string payload;        // not used by the handler
    std::string environment;    // a JSON object of names to texts, or empty
    std::string clientContext;  // the client-context JSON, or empty
    Deadline deadline;
    std::string requestId;
    std::string functionId;
    std::string functionNamespace;
    std::string functionName;
    std::string functionVersion;
    std::string region;
    std::string accountId;
    std::string traceId;
    std::int64_t memoryLimitMb = 0;  // a 32-bit integer on the wire
    std::int64_t timeLimitMs = 0;    // a 32-bit integer on the wire
};
constexpr auto JsonMembers(const InvokeParams*) {
    using P = InvokeParams;
    return json::Members<P>("InvokeParams", json::Member<&P::payload>("payload"),
                            json::Member<&P::environment>("environment"),
                            json::Member<&P::clientContext>("clientContext"), json::Member<&P::deadline>("deadline"),
                            json::Member<&P::requestId>("requestId"), json::Member<&P::functionId>("functionId"),
                            json::Member<&P::functionNamespace>("namespace"),
                            json::Member<&P::functionName>("functionName"),
                            json::Member<&P::functionVersion>("functionVersion"), json::Member<&P::region>("region"),
                            json::Member<&P::accountId>("accountId"), json::Member<&P::traceId>("traceId"),
                            json::Member<&P::memoryLimitMb>("memoryLimitMb"),
                            json::Member<&P::timeLimitMs>("timeLimitMs"))
        .Exact();
}

struct Client {
    std::string installation_id;
    std::string app_title;
    std::string app_version_code;
    std::string app_package_name;
};
constexpr auto JsonMembers(const Client*) {
    return json::Members<Client>("Client", json::Member<&Client::installation_id>("installation_id"),
                                 json::Member<&Client::app_title>("app_title"),
                                 json::Member<&Client::app_version_code>("app_version_code"),
                                 json::Member<&Client::app_package_name>("app_package_name"));
}

struct ClientContext {
    Client client;
    json::TextMap env;
    json::TextMap custom;
};
constexpr auto JsonMembers(const ClientContext*) {
    return json::Members<ClientContext>("ClientContext", json::Member<&ClientContext::client>("Client"),
                                        json::Member<&ClientContext::env>("env"),
                                        json::Member<&ClientContext::custom>("custom"));
}

// What a handler that takes a context would be offered. The daily run takes
// none; the adapter builds it all the same, so that a bad client context is
// refused before anything is applied.
struct InvocationContext {
    std::chrono::system_clock::time_point deadline;
    std::string requestId, functionId, functionNamespace, functionName, functionVersion, region, accountId, traceId;
    std::int32_t memoryLimitMb = 0;
    std::int32_t timeLimitMs = 0;
    ClientContext clientContext;
};

struct StackFrame {
    std::string path;  // source file, from the project root
    std::int64_t line = 0;
    std::string label;  // function name without namespaces and parameters
};
constexpr auto JsonMembers(const StackFrame*) {
    return json::Members<StackFrame>("StackFrame", json::Member<&StackFrame::path>("path"),
                                     json::Member<&StackFrame::line>("line"),
                                     json::Member<&StackFrame::label>("label"));
}

struct ErrorReport {
    std::string message;
    std::string type;
    std::vector<StackFrame> stackTrace;
    bool shouldExit = false;
};
constexpr auto JsonMembers(const ErrorReport*) {
    return json::Members<ErrorReport>("ErrorReport", json::Member<&ErrorReport::message>("message"),
                                      json::Member<&ErrorReport::type>("type"),
                                      json::Member<&ErrorReport::stackTrace>("stackTrace"),
                                      json::Member<&ErrorReport::shouldExit>("shouldExit"));
}

// The answer to an invocation: payload "null" after a completed run, or an
// empty payload with an error report.
struct InvokeResponse {
    std::string payload;
    bool failed = false;
    ErrorReport error;
};
// {"payload":"null"} or {"payload":"","error":{...}}.
std::string ToJson(const InvokeResponse& response);

// Where an invocation's pairs go; false when the environment refuses one.
// The caller holds the environment lock.
using SetVariable = std::function<bool(const std::string& name, const std::string& value)>;

// Runs invocations of one handler, one at a time.
class Invoker {
public:
    // `set` defaults to the process environment.
    explicit Invoker(Handler handler, SetVariable set = {});

    // Steps 1 to 6: deadline, recorded fields, client context, environment,
    // handler, answer. A fault escaping any step becomes an error report
    // with a stack trace and shouldExit; a handler's refusal an error
    // report of type InvalidAccountFile with its text; a client context or environment
    // that does not decode, or an environment holding a pair the process
    // environment cannot hold (type InvalidEnvironment), becomes an error
    // report without either, and then nothing is applied and the handler
    // does not run.
    InvokeResponse Invoke(const InvokeParams& params);

    // The lock held from applying an invocation's environment to the end of
    // its handler, so that no run sees another invocation's credentials.
    runs::Gate& runs() { return runs_; }

private:
    InvokeResponse Steps(const InvokeParams& params);

    Handler handler_;
    SetVariable set_;
    runs::Gate runs_;
};

}  // namespace runtime
