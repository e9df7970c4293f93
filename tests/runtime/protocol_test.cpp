// The adapter as a JSON-RPC peer sees it: each case sends lines and expects
// the reply lines, the runs of a recording handler (with the credentials
// each run read) and the credentials left in the environment afterwards.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/write.h"
#include "runtime/serve.h"
#include "tests/runtime/harness.h"
#include "tests/support/scoped.h"

namespace {

using runtimetest::Adapter;
using runtimetest::Client;

// The variables the cases read and write; each case starts with them unset
// unless it says otherwise.
const char* const kWatched[] = {"userid", "token", "msdktoken", "gameroleid", "FAULT", "ok", "cc"};

// An unset variable reads as "-" and one set to nothing as "", so the two stay apart in the
// expected texts.
std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "-";
}

// The four credentials as a run would read them: "userid/token/msdktoken/gameroleid".
std::string Credentials() {
    // With userid=u1 and nothing else set this gives "u1/-/-/-", the form the cases use for their
    // runs and their final environment.
    return Variable("userid") + "/" + Variable("token") + "/" + Variable("msdktoken") + "/" + Variable("gameroleid");
}

// Records the credentials of every run; throws when FAULT is "yes".
class RecordingHandler {
public:
    // The returned function keeps a pointer to this recorder, so the recorder has to outlive the
    // adapter that calls it; the test declares it first for that reason. The credentials are
    // stored before the fault check, so a run that throws is still listed.
    runtime::Handler handler() {
        return [this] {
            // Runs happen away from the test's thread, and runs() may read the list from there.
            // The guard also lets go when the line below throws, so the next run is not locked
            // out.
            const std::lock_guard<std::mutex> hold(mutex_);
            runs_.push_back(Credentials());
            if (Variable("FAULT") == "yes") throw std::runtime_error("the run broke");
        };
    }
    // Hands out a copy made under the lock, so the caller can compare it without holding anything.
    std::vector<std::string> runs() const {
        const std::lock_guard<std::mutex> hold(mutex_);
        return runs_;
    }

private:
    // Mutable so that the const runs() can lock it.
    mutable std::mutex mutex_;
    // In the order the runs started recording, which is the order the cases list them in.
    std::vector<std::string> runs_;
};

// An invocation line whose environment text is `environment` and whose other
// params are `more` (members, each followed by a comma).
std::string InvokeLine(const std::string& id, const std::string& environment, const std::string& more = "") {
    // The environment travels as JSON text inside a JSON string, hence the quoting: {"userid":"b"}
    // is sent as "{\"userid\":\"b\"}". The id and the extra members go in as written, so a string
    // id has to bring its own quotes.
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"invoke","params":{)" + more +
           R"("environment":)" + json::Quote(environment) + "}}";
}

// Both arguments are pasted in as JSON. That lets a case demand that an id such as 1.50e+3 comes
// back with the very same characters, not as an equal number.
std::string Result(const std::string& id, const std::string& result) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}
// Just `data` is escaped here. The message goes between quotes as it is, so it must hold nothing
// that JSON would need to escape, which is true of the fixed phrases passed in.
std::string Error(const std::string& id, int code, const std::string& message, const std::string& data) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           message + R"(","data":)" + json::Quote(data) + "}}";
}
// An invocation whose environment or client context is refused is still answered with a JSON-RPC
// result: the error sits inside it, beside an empty payload. shouldExit is false here, while the
// case with a throwing handler expects true. As in Error, `type` goes in unescaped.
std::string Refused(const std::string& id, const std::string& message, const std::string& type) {
    return Result(id, R"({"payload":"","error":{"message":)" + json::Quote(message) + R"(,"type":")" + type +
                          R"(","stackTrace":[],"shouldExit":false}})");
}
// The reply to an invocation that ran to its end: the payload is the four-letter text null, not a
// JSON null.
const std::string kNull = R"({"payload":"null"})";
// Sent after a line that is due no reply. Its id, "sync", is used by none of the cases, so its
// answer cannot be mistaken for one of theirs.
const std::string kPing = R"({"jsonrpc":"2.0","id":"sync","method":"ping"})";
const std::string kPong = R"({"jsonrpc":"2.0","id":"sync","result":{}})";
// Stands for any text in an expected reply.
const std::string kAny = "…";

// One line to send, without its newline, and the one line expected back. A whole batch is a single
// exchange, since its replies come back as one array on one line.
struct Exchange {
    std::string send;
    std::string reply;  // "" when no reply is due
};

// A scripted conversation with its expected traces. The exchanges are played in order, each reply
// being read before the next line goes out, and `runs` and `after` are compared when the adapter
// has stopped.
struct ProtocolCase {
    // Becomes part of the gtest test name, so it has to be unique and made of letters, digits and
    // underscores.
    std::string name;
    std::vector<Exchange> exchanges;
    std::vector<std::string> runs;  // credentials each run read
    std::string after;               // credentials left in the environment
    std::vector<std::string> before = {};  // NAME=value set before the first line
    // When true, each exchange gets a fresh connection. The case using it shows that the adapter
    // serves more than one connection in its life.
    bool connection_per_line = false;
};

// The replies of a batch come in any order: an expected array matches the
// same replies in any order.
std::vector<std::string> Sorted(const std::string& array) {
    // RawValue keeps an element as its JSON text, so replies are compared character by character
    // and an id written another way would not match.
    std::vector<json::RawValue> elements;
    // Decode returns something true on failure. The marked text then stands as the single element,
    // which cannot equal an element of an array that did decode.
    if (json::Decode(array, elements)) return {"(no array) " + array};
    std::vector<std::string> texts;
    for (json::RawValue& element : elements) texts.push_back(std::move(element.text));
    // Sorting keeps duplicates, so the batch [1,"x",null,[]] has to bring back four equal errors,
    // not one.
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Compares in one of three ways, chosen by the expected text: as an array in any order, as a head
// and tail around kAny, or exactly.
bool Matches(const std::string& got, const std::string& expected) {
    // Inside an array the elements have to match exactly; kAny has no special meaning there.
    // Checking that the reply also opens with a bracket keeps a single object from being decoded
    // as a list.
    if (expected.starts_with('[')) return got.starts_with('[') && Sorted(got) == Sorted(expected);
    const std::size_t any = expected.find(kAny);
    if (any == std::string::npos) return got == expected;
    // kAny takes more than one byte in UTF-8, so the tail starts after its full size, not one
    // character on. Only the first kAny in a text is a wildcard.
    const std::string head = expected.substr(0, any), tail = expected.substr(any + kAny.size());
    // The length check keeps head and tail from sharing characters. With "ab" and "bc" around
    // kAny, the text "abc" starts and ends correctly, but its 3 characters are fewer than the 4
    // needed, so it does not match.
    return got.size() >= head.size() + tail.size() && got.starts_with(head) && got.ends_with(tail);
}

// Holds no state of its own: each case builds its environment, recorder and adapter in the test
// body, so cases do not depend on one another's order.
class Protocol : public testing::TestWithParam<ProtocolCase> {};

// Plays one case against a fresh adapter, then stops it and compares what is left behind. The
// adapter runs in this process, so the variables an invocation sets can be read here directly with
// getenv.
TEST_P(Protocol, RepliesRunsAndEnvironment) {
    const ProtocolCase& c = GetParam();
    // Declared before the adapter and therefore destroyed after it, when the serve thread has been
    // joined and no run can touch the environment any more.
    testsupport::EnvironmentGuard environment;
    for (const char* name : kWatched) environment.Unset(name);
    for (const std::string& setting : c.before) {
        // Splits at the first "=", so "userid=start" gives the name userid and the value start,
        // and a value could itself hold further "=" signs.
        const std::size_t equals = setting.find('=');
        environment.Set(setting.substr(0, equals), setting.substr(equals + 1));
    }
    RecordingHandler recorder;
    Adapter adapter(recorder.handler());
    {
        // The block ends the client's life before Stop is called. Stop joins the serve loop, which
        // returns once every connection has closed, so a client still open at that point would
        // keep the test waiting.
        Client shared = adapter.Connect();
        for (const Exchange& exchange : c.exchanges) {
            // Lives for one pass of the loop, so its connection closes before the next line opens
            // another. When the case shares a connection this is just an empty socket that is not
            // used.
            Client own = c.connection_per_line ? adapter.Connect() : Client(runtime::Socket());
            Client& client = c.connection_per_line ? own : shared;
            ASSERT_TRUE(client.SendLine(exchange.send)) << exchange.send;
            if (exchange.reply.empty()) {
                // Nothing is due: the next line read must be the answer to a ping.
                ASSERT_TRUE(client.SendLine(kPing));
                // Replies are read in the order they arrive, so an unwanted one sent before the
                // pong would be read here in its place and fail the comparison.
                EXPECT_EQ(client.ReadLine(), kPong) << "after " << exchange.send;
                continue;
            }
            // Waits up to the client's default of ten seconds; a missing reply or a closed
            // connection gives an empty optional, reported below with the line that was sent.
            const std::optional<std::string> reply = client.ReadLine();
            ASSERT_TRUE(reply) << "no reply to " << exchange.send;
            EXPECT_TRUE(Matches(*reply, exchange.reply)) << exchange.send << "\n  got  " << *reply
                                                         << "\n  want " << exchange.reply;
        }
    }
    // Comes before the comparisons because it waits for the serve thread to finish. A
    // notification's run gets no reply, so nothing earlier tells the test that it is over. Status
    // 1 is expected even for this orderly end, since the loop regards any return from accepting as
    // a failure.
    EXPECT_EQ(adapter.Stop("accept: listener closed"), 1);
    EXPECT_EQ(recorder.runs(), c.runs);
    // The environment belongs to the process and outlasts an invocation. After
    // {"token":"first","userid":"a"} and then {"userid":"b"} it reads "b/first/-/-": the second
    // call replaced the user id and kept the token.
    EXPECT_EQ(Credentials(), c.after);
    // The harness passes Serve the bare port "9000", so the host part seen here was added by the
    // adapter.
    EXPECT_EQ(adapter.address(), "localhost:9000");
    // Bad input is answered to the peer, never logged.
    EXPECT_EQ(adapter.log(), (std::vector<std::string>{"accept: listener closed", "accept should not have returned"}));
}

// Sets all four credentials, so a run that applied it records "u1/t1/m1/g1".
const std::string kCredentials = R"({"userid":"u1","token":"t1","msdktoken":"m1","gameroleid":"g1"})";

// Each entry gives its name, exchanges, runs and final credentials, then optionally the starting
// variables and the connection flag. Two kinds of refusal are kept apart. A malformed request gets
// a JSON-RPC error: -32700 for text that does not parse, -32600 for a bad request object, -32601
// for an unknown method, -32602 for bad params. A readable invoke whose environment cannot be
// applied gets a result with an error inside. Either way no handler runs and no variable changes:
// {"userid":"kept out","token":5} leaves userid at "before", although its first member was fine.
INSTANTIATE_TEST_SUITE_P(
    Adapter, Protocol,
    testing::Values(
        ProtocolCase{"ping_without_params_with_empty_array_and_object",
                     {{R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Result("1", "{}")},
                      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":[]})", Result("2", "{}")},
                      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{ }})", Result("3", "{}")},
                      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[1]})",
                       Error("4", -32602, "Invalid params", "ping takes no params")}},
                     {},
                     "-/-/-/-"},
        ProtocolCase{"ids_of_every_kind_echoed_as_written",
                     {{R"({"jsonrpc":"2.0","id":"a\u0041\"b","method":"ping"})", Result(R"("a\u0041\"b")", "{}")},
                      {R"({"jsonrpc":"2.0","id":1.50e+3,"method":"ping"})", Result("1.50e+3", "{}")},
                      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", Result("-0", "{}")},
                      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
                       Result("123456789012345678901234567890", "{}")},
                      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Result("null", "{}")},
                      {R"({ "id" : "sp" , "method" : "ping" , "jsonrpc" : "2.0" })", Result(R"("sp")", "{}")}},
                     {},
                     "-/-/-/-"},
        ProtocolCase{"one_connection_per_call",
                     {{R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Result("1", "{}")},
                      {InvokeLine("2", kCredentials), Result("2", kNull)},
                      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", Result("3", "{}")}},
                     {"u1/t1/m1/g1"},
                     "u1/t1/m1/g1",
                     {},
                     true},
        ProtocolCase{"invoke_applies_the_environment_then_runs",
                     {{InvokeLine("7", kCredentials), Result("7", kNull)}},
                     {"u1/t1/m1/g1"},
                     "u1/t1/m1/g1"},
        ProtocolCase{"empty_environment_text_and_empty_object_apply_nothing",
                     {{InvokeLine("1", ""), Result("1", kNull)},
                      {InvokeLine("2", "{}"), Result("2", kNull)},
                      {R"({"jsonrpc":"2.0","id":3,"method":"invoke"})", Result("3", kNull)},
                      {R"({"jsonrpc":"2.0","id":4,"method":"invoke","params":null})", Result("4", kNull)}},
                     {"start/-/-/-", "start/-/-/-", "start/-/-/-", "start/-/-/-"},
                     "start/-/-/-",
                     {"userid=start"}},
        ProtocolCase{"a_later_invocation_inherits_what_it_does_not_name",
                     {{InvokeLine("1", R"({"token":"first","userid":"a"})"), Result("1", kNull)},
                      {InvokeLine("2", R"({"userid":"b"})"), Result("2", kNull)}},
                     {"a/first/-/-", "b/first/-/-"},
                     "b/first/-/-"},
        ProtocolCase{"a_number_in_the_environment_applies_nothing_and_runs_nothing",
                     {{InvokeLine("1", R"({"userid":"kept out","token":5})"),
                       Refused("1", "json: cannot unmarshal number into field token of kind text",
                               "UnmarshalTypeError")},
                      {InvokeLine("2", R"(["userid"])"),
                       Refused("2", "json: cannot unmarshal array into value of kind object", "UnmarshalTypeError")},
                      {InvokeLine("3", R"({"userid":"x")"), Refused("3", "unexpected end of JSON input", "SyntaxError")}},
                     {},
                     "before/-/-/-",
                     {"userid=before"}},
        ProtocolCase{"a_client_context_that_is_no_json_stops_a_good_environment",
                     {{InvokeLine("1", kCredentials, R"("clientContext":"not json",)"),
                       Refused("1", "invalid character 'o' in literal null (expecting 'u')", "SyntaxError")},
                      {InvokeLine("2", kCredentials, R"("clientContext":"{\"Client\":5},",)"),
                       Refused("2", "invalid character ',' after top-level value", "SyntaxError")},
                      {InvokeLine("3", kCredentials, R"("clientContext":"{\"Client\":5}",)"),
                       Refused("3", "json: cannot unmarshal number into field ClientContext.Client of kind object",
                               "UnmarshalTypeError")},
                      {InvokeLine("4", kCredentials, R"("clientContext":"{\"env\":{\"a\":[]}}",)"),
                       Refused("4", "json: cannot unmarshal array into field ClientContext.env.a of kind text",
                               "UnmarshalTypeError")}},
                     {},
                     "-/-/-/-"},
        ProtocolCase{"a_good_client_context_is_decoded_and_not_applied",
                     {{InvokeLine("1", R"({"userid":"u"})",
                                  R"("clientContext":"{\"Client\":{\"installation_id\":\"i\",\"app_title\":\"t\"},)"
                                  R"(\"env\":{\"cc\":\"x\"},\"custom\":{\"k\":\"v\"}}",)"),
                       Result("1", kNull)}},
                     {"u/-/-/-"},
                     "u/-/-/-"},
        ProtocolCase{"any_payload_is_ignored",
                     {{InvokeLine("1", "", R"("payload":"",)"), Result("1", kNull)},
                      {InvokeLine("2", "", R"("payload":"{\"a\":1}",)"), Result("2", kNull)},
                      {InvokeLine("3", "", R"("payload":"\u0000\ud800 not json",)"), Result("3", kNull)}},
                     {"-/-/-/-", "-/-/-/-", "-/-/-/-"},
                     "-/-/-/-"},
        ProtocolCase{"a_deadline_in_the_past_or_beyond_the_clock_still_runs",
                     {{InvokeLine("1", "", R"("deadline":{"seconds":1,"nanos":5},)"), Result("1", kNull)},
                      {InvokeLine("2", "", R"("deadline":{"seconds":9223372036854775807,"nanos":-9223372036854775808},)"),
                       Result("2", kNull)},
                      {InvokeLine("3", "", R"("deadline":{"seconds":-9223372036854775808,"nanos":9223372036854775807},)"),
                       Result("3", kNull)}},
                     {"-/-/-/-", "-/-/-/-", "-/-/-/-"},
                     "-/-/-/-"},
        ProtocolCase{"recorded_fields_of_every_kind",
                     {{InvokeLine("1", "",
                                  R"("requestId":"r","functionId":"f","namespace":"n","functionName":"fn",)"
                                  R"("functionVersion":"1","region":"rg","accountId":"a","traceId":"t",)"
                                  R"("memoryLimitMb":128,"timeLimitMs":-2147483648,)"),
                       Result("1", kNull)},
                      {InvokeLine("2", "", R"("memoryLimitMb":2147483648,)"),
                       Error("2", -32602, "Invalid params", "memoryLimitMb and timeLimitMs are 32-bit integers")},
                      {InvokeLine("3", "", R"("requestId":7,)"),
                       Error("3", -32602, "Invalid params",
                             "json: cannot unmarshal number into field InvokeParams.requestId of kind text")}},
                     {"-/-/-/-"},
                     "-/-/-/-"},
        ProtocolCase{"a_fault_in_the_handler_then_a_normal_invocation",
                     {{InvokeLine("1", R"({"FAULT":"yes","token":"during fault"})"),
                       Result("1", R"({"payload":"","error":{"message":"the run broke","type":"runtime_error",)"
                                   R"("stackTrace":[{"path":"runtime/invocation.cpp","line":)" +
                                       kAny + R"(],"shouldExit":true}})")},
                      {InvokeLine("2", R"({"FAULT":"no"})"), Result("2", kNull)}},
                     {"-/during fault/-/-", "-/during fault/-/-"},
                     "-/during fault/-/-"},
        // Passing such a pair over would run one invocation's user id with
        // an earlier one's token.
        ProtocolCase{"an_environment_the_process_cannot_hold_is_refused_whole",
                     {{InvokeLine("1", kCredentials), Result("1", kNull)},
                      {InvokeLine("2", R"({"userid":"u2","token":"v\u0000w"})"),
                       Refused("2", R"(environment variable "token" holds a NUL character in its value)",
                               "InvalidEnvironment")},
                      {InvokeLine("3", R"({"userid":"u3","":"x"})"),
                       Refused("3", "an environment variable name is empty", "InvalidEnvironment")},
                      {InvokeLine("4", R"({"a=b":"y","userid":"u4"})"),
                       Refused("4", R"(environment variable "a=b" holds "=" in its name)", "InvalidEnvironment")},
                      {InvokeLine("5", R"({"userid":"u5","n\u0000m":"z"})"),
                       Refused("5", R"(environment variable "n\u0000m" holds a NUL character in its name)",
                               "InvalidEnvironment")},
                      {InvokeLine("6", "{\"" + std::string(70, 'n') + "=\":\"x\"}"),
                       Refused("6", "environment variable \"" + std::string(64, 'n') + "…\" holds \"=\" in its name",
                               "InvalidEnvironment")},
                      {InvokeLine("7", R"({"token":"t7","ok":null})"), Result("7", kNull)}},
                     {"u1/t1/m1/g1", "u1/t7/m1/g1"},
                     "u1/t7/m1/g1"},
        ProtocolCase{"member_names_match_exactly",
                     {{R"({"JSONRPC":"2.0","ID":5,"METHOD":"ping"})",
                       Error("null", -32600, "Invalid Request", R"(jsonrpc must be "2.0")")},
                      {R"({"jsonrpc":"2.0","id":6,"METHOD":"ping"})", Error("6", -32600, "Invalid Request", "method is missing")},
                      {R"({"jsonrpc":"2.0","ID":7,"method":"ping"})", ""},
                      {R"({"jsonrpc":"2.0","\u0069d":9,"method":"ping","PARAMS":[1]})", Result("9", "{}")},
                      {R"({"jsonrpc":"2.0","id":10,"method":"invoke","params":{"Environment":"{\"userid\":\"folded\"}",)"
                       R"("deadline":{"Seconds":"not looked at"}}})",
                       Result("10", kNull)},
                      // Last: nothing waits for a notification's run.
                      {R"({"jsonrpc":"2.0","Id":8,"method":"invoke","params":{"environment":"{\"userid\":\"note\"}"}})", ""}},
                     {"-/-/-/-", "note/-/-/-"},
                     "note/-/-/-"},
        ProtocolCase{"batches",
                     {{R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":"two","method":"ping","params":[]}])",
                       "[" + Result("1", "{}") + "," + Result(R"("two")", "{}") + "]"},
                      {"[" + InvokeLine("3", R"({"userid":"b1"})") + R"(,{"jsonrpc":"2.0","method":"ping"},)" +
                           R"({"jsonrpc":"2.0","id":4,"method":"ping"}])",
                       "[" + Result("3", kNull) + "," + Result("4", "{}") + "]"},
                      {R"( [ {"jsonrpc":"2.0","method":"ping"} , {"jsonrpc":"2.0","method":"invoke","params":{"environment":"{\"userid\":\"b2\"}"}} ] )",
                       ""},
                      {"[]", Error("null", -32600, "Invalid Request", "an empty batch")},
                      {" [ ] ", Error("null", -32600, "Invalid Request", "an empty batch")},
                      {R"([1,"x",null,[]])",
                       "[" + Error("null", -32600, "Invalid Request", "a batch holds request objects") + "," +
                           Error("null", -32600, "Invalid Request", "a batch holds request objects") + "," +
                           Error("null", -32600, "Invalid Request", "a batch holds request objects") + "," +
                           Error("null", -32600, "Invalid Request", "a batch holds request objects") + "]"},
                      {R"([{"jsonrpc":"2.0","id":5,"method":"nope"},{"jsonrpc":"1.0","id":6,"method":"ping"},)"
                       R"({"jsonrpc":"2.0","method":"nope"},{"jsonrpc":"2.0","id":7,"method":"ping"}])",
                       "[" + Error("5", -32601, "Method not found", "nope") + "," +
                           Error("6", -32600, "Invalid Request", R"(jsonrpc must be "2.0")") + "," + Result("7", "{}") + "]"},
                      {R"([{"jsonrpc":"2.0","id":8,"method":"ping"},)",
                       Error("null", -32700, "Parse error", "unexpected end of JSON input")}},
                     {"b1/-/-/-", "b2/-/-/-"},
                     "b2/-/-/-"},
        ProtocolCase{"notifications_are_carried_out_and_not_answered",
                     {{R"({"jsonrpc":"2.0","method":"ping"})", ""},
                      {R"({"jsonrpc":"2.0","method":"invoke","params":{"environment":"{\"userid\":\"n\"}"}})", ""},
                      {R"({"jsonrpc":"2.0","method":"no such method"})", ""},
                      {"   ", ""}},
                     {"n/-/-/-"},
                     "n/-/-/-"},
        ProtocolCase{"lines_that_are_no_request",
                     {{"not json", Error("null", -32700, "Parse error", "invalid character 'o' in literal null (expecting 'u')")},
                      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"", Error("null", -32700, "Parse error", "unexpected end of JSON input")},
                      {"[]", Error("null", -32600, "Invalid Request", "an empty batch")},
                      {R"("ping")", Error("null", -32600, "Invalid Request", "json: cannot unmarshal string into record Request")},
                      {R"({"id":1,"method":"ping"})", Error("1", -32600, "Invalid Request", R"(jsonrpc must be "2.0")")},
                      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", Error("1", -32600, "Invalid Request", R"(jsonrpc must be "2.0")")},
                      {R"({"jsonrpc":2,"id":1,"method":"ping"})",
                       Error("1", -32600, "Invalid Request", "json: cannot unmarshal number into field Request.jsonrpc of kind text")},
                      {R"({"jsonrpc":"2.0","id":1})", Error("1", -32600, "Invalid Request", "method is missing")},
                      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
                       Error("null", -32600, "Invalid Request", "id must be a string, a number or null")},
                      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})",
                       Error("1", -32600, "Invalid Request", "params must be an array or an object")},
                      {R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})", Error("1", -32601, "Method not found", "shutdown")},
                      {R"({"jsonrpc":"2.0","id":2,"method":"invoke","params":[]})",
                       Error("2", -32602, "Invalid params", "invoke takes its params by name")},
                      {R"({"jsonrpc":"2.0","id":3,"method":"invoke","params":{"environment":{"userid":"x"}}})",
                       Error("3", -32602, "Invalid params",
                             "json: cannot unmarshal object into field InvokeParams.environment of kind text")},
                      {R"({"jsonrpc":"2.0","id":4,"method":"ping"})", Result("4", "{}")}},
                     {},
                     "-/-/-/-"}),
    [](const testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

// Start-up failures: one log line each, status 1, nothing served.
TEST(Start, UnusablePortsAndAMissingHandler) {
    // A port that is taken: held by a listener of this test.
    const runtime::Listening taken = runtime::ListenTcp("localhost:0");
    // This listener stays in scope to the end of the test. If it closed earlier, its port would be
    // free again and the "Address already in use" case would have nothing to collide with.
    ASSERT_TRUE(taken.listener) << taken.error;
    const std::string taken_port = std::to_string(taken.listener->port());
    // A port that was free a moment ago.
    std::string free_port;
    {
        // Opened to learn a usable port number and closed at the end of this block, which gives
        // the port back before the cases run.
        const runtime::Listening free = runtime::ListenTcp("localhost:0");
        ASSERT_TRUE(free.listener) << free.error;
        // Used for the case without a handler, so that the port is valid and the missing handler
        // is what stops the start.
        free_port = std::to_string(free.listener->port());
    }

    // The first group fails on the port text itself, the next on binding and the last on the
    // handler. Port texts are quoted in the log as given, apart from the newline in "8\n0", which
    // appears as \x0a so that one failure remains one line.
    const struct {
        std::string port;
        // False leaves the Handler default-constructed, which is how Serve is told that there is
        // none.
        bool handler;
        // The complete log expected, without the timestamp that LogLines strips.
        std::string line;
    } cases[] = {
        // Only a decimal 1 to 65535 is a port: the resolver would take a
        // service name, a sign or white space, and 0 is a port nobody can
        // reach.
        {"0", true, "listen tcp localhost:0: invalid port"},
        {"00000", true, "listen tcp localhost:00000: invalid port"},
        {"http", true, "listen tcp localhost:http: invalid port"},
        {"abc", true, "listen tcp localhost:abc: invalid port"},
        {"+80", true, "listen tcp localhost:+80: invalid port"},
        {" 80", true, "listen tcp localhost: 80: invalid port"},
        {"80 ", true, "listen tcp localhost:80 : invalid port"},
        {"8\n0", true, "listen tcp localhost:8\\x0a0: invalid port"},
        {"65536", true, "listen tcp localhost:65536: invalid port"},
        {"99999", true, "listen tcp localhost:99999: invalid port"},
        {"123456", true, "listen tcp localhost:123456: invalid port"},
        {"-1", true, "listen tcp localhost:-1: invalid port"},
        {"80:81", true, "listen tcp localhost:80:81: invalid port"},
        {"", true, "listen tcp localhost:: invalid port"},
        {taken_port, true, "listen tcp 127.0.0.1:" + taken_port + ": bind: Address already in use"},
        {free_port, false, "failed to register handler function"},
    };
    for (const auto& c : cases) {
        // A new log for each case, so a line left by one cannot satisfy or spoil the next.
        runtimetest::LogLines log;
        runtime::Handler handler;
        // Being called would mean that Serve got past a start-up failure, so the call itself fails
        // the test.
        if (c.handler) handler = [] { ADD_FAILURE() << "no call may be served"; };
        // Leaves out the listener argument that the harness passes, so the taken port meets a real
        // bind. A start that wrongly succeeded would go on serving here, not return.
        EXPECT_EQ(runtime::Serve(c.port, handler, log.Logger()), 1) << c.port;
        // Compares the whole list, so a second line fails as surely as a wrong one.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.port;
    }
}

// The listening socket is bound to 127.0.0.1 alone, as the kernel's socket
// table shows it, never to every interface.
TEST(Start, ListensOnLoopbackOnly) {
    // Port 0 has the system pick a free port, so the test does not clash with whatever else is
    // listening on the machine.
    const runtime::Listening listening = runtime::ListenTcp("localhost:0");
    ASSERT_TRUE(listening.listener) << listening.error;
    // A colon, four hex digits and the terminating NUL take 6 of the 8 bytes, as a port is at most
    // FFFF.
    char port[8];
    // The kernel's tables print ports as four upper-case hex digits after a colon: port 9000 would
    // be ":2328".
    std::snprintf(port, sizeof port, ":%04X", listening.listener->port());
    std::vector<std::string> bound;
    // Both tables are searched, because a socket listening on IPv6 is listed only in the second. A
    // table that does not exist reads as empty and adds nothing.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // headings
        while (std::getline(in, line)) {
            // The leading columns are the slot number, the local address, the remote address and
            // the state; the rest of the line is not needed.
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 0A is TCP_LISTEN, so connections that happen to use the same port number are
            // passed over. The colon in `port` ties the match to the port column and keeps it out
            // of the address digits.
            if (state == "0A" && local.ends_with(port)) bound.push_back(local);
        }
    }
    EXPECT_EQ(bound, std::vector<std::string>{std::string("0100007F") + port});
}

}  // namespace

// A handler that refuses to run (a run whose account file cannot be used)
// answers the invocation with its text and type InvalidAccountFile, without
// a stack trace or shouldExit: the adapter goes on serving. The handler is
// given the invocation's own variables.
TEST(Invoker, AHandlersRefusalIsTheInvocationsErrorReport) {
    json::TextMap given;
    runtime::Invoker invoker(
        [&given](const json::TextMap& environment) {
            given = environment;
            return sign::Error::Of("SIGN_ENV_FILE=\"/a.env\" line 2: is neither NAME=value nor a comment");
        },
        [](const std::string&, const std::string&) { return true; });
    runtime::InvokeParams params;
    params.environment = R"({"userid":"u1","SIGN_ENV_FILE":"/a.env"})";
    EXPECT_EQ(runtime::ToJson(invoker.Invoke(params)),
              R"({"payload":"","error":{"message":"SIGN_ENV_FILE=\"/a.env\" line 2: is neither NAME=value nor a )"
              R"(comment","type":"InvalidAccountFile","stackTrace":[],"shouldExit":false}})");
    EXPECT_EQ(given, (json::TextMap{{"SIGN_ENV_FILE", "/a.env"}, {"userid", "u1"}}));
}
