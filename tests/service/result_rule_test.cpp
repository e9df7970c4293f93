// What each operation returns for each kind of reply: one row per operation,
// one column per reply, as the client's result rule says. A proxy's answer to
// CONNECT is never the reply: a refused tunnel, or a certificate that fails
// behind a working one, is a transport failure.

#include <gtest/gtest.h>

#include <optional>

#include "http/http.h"
#include "tests/service/support.h"
#include "tools/standin/connect_proxy.h"

namespace servicetest {
namespace {

// A reply is more than bytes: ProxyFor decides whether a proxy stands in between, Script what the
// service sends, Row::For which expectation applies, and ReplyName the test's name. A new value
// has to be placed in each of them and in kAllReplies.
enum class Reply {
    Unreachable,
    CutOff,
    NotJson,
    RefusedWithMessage,
    RefusedWithoutMessage,
    Status500,
    Success,
    TunnelRefused407,  // through a proxy that answers CONNECT with 407
    TunnelRefused502,
    UntrustedBehindTunnel,  // the tunnel opens; the server's certificate is not trusted
    ThroughTunnel,
};
// The test suite is generated from this list, not from the enum, so a value left out here compiles
// and simply does not run.
constexpr Reply kAllReplies[] = {Reply::Unreachable,      Reply::CutOff,           Reply::NotJson,
                                 Reply::RefusedWithMessage, Reply::RefusedWithoutMessage,
                                 Reply::Status500,        Reply::Success,          Reply::TunnelRefused407,
                                 Reply::TunnelRefused502, Reply::UntrustedBehindTunnel, Reply::ThroughTunnel};

// The status the proxy refuses tunnels with; 0: it opens them. No value: no proxy.
std::optional<int> ProxyFor(Reply reply) {
    // The caller tests the optional itself, so 0 still starts a proxy and only nullopt means a
    // direct connection.
    switch (reply) {
        case Reply::TunnelRefused407: return 407;
        case Reply::TunnelRefused502: return 502;
        case Reply::UntrustedBehindTunnel:
        case Reply::ThroughTunnel: return 0;
        default: return std::nullopt;
    }
}

// Transport and Read share the same "Post" prefix, and Read must also name the broken transfer.
// Decode has to equal the decoder's own error for the arriving bytes, and ReturnMsg has to be the
// reply's returnMsg and nothing more.
enum class Error { None, Transport, Read, Decode, ReturnMsg };
// Empty means returnCode 0 and an empty returnMsg; AsSent means the values in the scripted body.
enum class Record { Empty, AsSent };

struct Expect {
    Error error;
    Record record;
};

// The message must not be empty: returnCode 0 is also what an empty record holds, so only "fine"
// shows that the reply was decoded.
constexpr std::string_view kGoodBody = R"({"returnCode":0,"returnMsg":"fine"})";
constexpr std::string_view kPage = "<html><body><h1>502 Bad Gateway</h1></body></html>";

struct Row {
    Op op;
    Expect unreachable, cutOff, notJson, refusedWithMessage, refusedWithoutMessage, status500, success;
    Expect tunnelRefused, untrustedBehindTunnel, throughTunnel;

    // Both refused tunnels share one expectation because the caller gets the same kind of error;
    // their different retries are checked in the test body. With no default label, a compiler that
    // checks enum switches can point out a Reply missing here.
    Expect For(Reply reply) const {
        switch (reply) {
            case Reply::Unreachable: return unreachable;
            case Reply::CutOff: return cutOff;
            case Reply::NotJson: return notJson;
            case Reply::RefusedWithMessage: return refusedWithMessage;
            case Reply::RefusedWithoutMessage: return refusedWithoutMessage;
            case Reply::Status500: return status500;
            case Reply::Success: return success;
            case Reply::TunnelRefused407:
            case Reply::TunnelRefused502: return tunnelRefused;
            case Reply::UntrustedBehindTunnel: return untrustedBehindTunnel;
            case Reply::ThroughTunnel: return throughTunnel;
        }
        return {};
    }
};

constexpr Expect kTransport{Error::Transport, Record::Empty};
constexpr Expect kFine{Error::None, Record::AsSent};
// The call reports success although nothing was decoded: this is how an operation looks that
// passes over a read or decode failure.
constexpr Expect kQuietEmpty{Error::None, Record::Empty};

// A body that is not JSON decodes into nothing, so "the decoded record" of
// a cut-off or non-JSON reply is an empty one.
constexpr Row kRule[] = {
    //                 unreachable  cut off                      not JSON                     refused, message                refused, no message             500 + 0  success  tunnel refused  untrusted behind tunnel  through tunnel
    {Op::GetList,      kTransport, {Error::Read, Record::Empty},  {Error::Decode, Record::Empty}, kFine,                          kFine,                          kFine,   kFine,   kTransport,     kTransport,              kFine},
    {Op::SignWithType, kTransport, kQuietEmpty,                   kQuietEmpty,                    kFine,                          kFine,                          kFine,   kFine,   kTransport,     kTransport,              kFine},
    {Op::Like,         kTransport, {Error::Decode, Record::Empty}, {Error::Decode, Record::Empty}, {Error::ReturnMsg, Record::Empty}, {Error::ReturnMsg, Record::Empty}, kFine, kFine, kTransport,  kTransport,              kFine},
    {Op::Browse,       kTransport, kQuietEmpty,                   kQuietEmpty,                    {Error::ReturnMsg, Record::AsSent}, {Error::ReturnMsg, Record::AsSent}, kFine, kFine, kTransport, kTransport,             kFine},
    {Op::Sign,         kTransport, kQuietEmpty,                   kQuietEmpty,                    kFine,                          kFine,                          kFine,   kFine,   kTransport,     kTransport,              kFine},
    {Op::GetAllGifts,  kTransport, kQuietEmpty,                   kQuietEmpty,                    {Error::ReturnMsg, Record::AsSent}, {Error::ReturnMsg, Record::AsSent}, kFine, kFine, kTransport, kTransport,             kFine},
};

// Relies on kRule holding a row for the operation asked for; the last return hands out the GetList
// row.
const Row& RowOf(Op op) {
    for (const Row& row : kRule)
        if (row.op == op) return row;
    return kRule[0];
}

struct Scripted {
    standin::Fault fault;
    std::string sentBody;      // the whole body the stand-in means to send
    std::string arrivingBody;  // what reaches the client
};

Scripted Script(Reply reply) {
    Scripted s;
    switch (reply) {
        case Reply::Unreachable:
        case Reply::Success:
        case Reply::TunnelRefused407:
        case Reply::TunnelRefused502:
        case Reply::UntrustedBehindTunnel:
        case Reply::ThroughTunnel: s.sentBody = kGoodBody; break;
        case Reply::CutOff:
            s.sentBody = kGoodBody;
            // kGoodBody has 35 bytes, so the cut comes after 35 / 2 = 17 of them and the client
            // gets {"returnCode":0," which is not valid JSON. This case returns early because the
            // shared ending would set arrivingBody to the whole body.
            s.fault.cutAfter = s.sentBody.size() / 2;
            s.arrivingBody = s.sentBody.substr(0, *s.fault.cutAfter);
            s.fault.body = s.sentBody;
            return s;
        case Reply::NotJson:
            s.sentBody = kPage;
            // This 502 comes from the service itself, so the call counts as answered and is sent
            // once. In TunnelRefused502 the same number comes from the proxy, and the call is
            // tried again.
            s.fault.status = 502;
            s.fault.contentType = "text/html; charset=utf-8";
            break;
        case Reply::RefusedWithMessage: s.sentBody = R"({"returnCode":7,"returnMsg":"today's limit reached"})"; break;
        case Reply::RefusedWithoutMessage: s.sentBody = R"({"returnCode":7})"; break;
        case Reply::Status500:
            s.sentBody = kGoodBody;
            // The body is the same as for Success and so is the expectation in every row: the HTTP
            // status alone does not make a call fail.
            s.fault.status = 500;
            break;
    }
    s.fault.body = s.sentBody;
    s.arrivingBody = s.sentBody;
    return s;
}

std::string_view ReplyName(Reply reply) {
    switch (reply) {
        case Reply::Unreachable: return "Unreachable";
        case Reply::CutOff: return "CutOff";
        case Reply::NotJson: return "NotJson";
        case Reply::RefusedWithMessage: return "RefusedWithMessage";
        case Reply::RefusedWithoutMessage: return "RefusedWithoutMessage";
        case Reply::Status500: return "Status500";
        case Reply::Success: return "Success";
        case Reply::TunnelRefused407: return "TunnelRefused407";
        case Reply::TunnelRefused502: return "TunnelRefused502";
        case Reply::UntrustedBehindTunnel: return "UntrustedBehindTunnel";
        case Reply::ThroughTunnel: return "ThroughTunnel";
    }
    return "?";
}

class ResultRule : public ServiceTest, public ::testing::WithParamInterface<std::tuple<Op, Reply>> {};

TEST_P(ResultRule, ReturnsWhatTheRuleSays) {
    const auto [op, reply] = GetParam();
    const Expect expect = RowOf(op).For(reply);
    const Scripted scripted = Script(reply);
    // The fault, the endpoints and the proxy settings all have to be in place before Invoke, which
    // makes the call under test.
    service.SetFault(PathOf(op), scripted.fault);
    std::string origin = service.Origin(EndpointOf(op));
    if (reply == Reply::Unreachable) {
        origin = service.RefusedOrigin();
        // Both endpoints are redirected, so the call is refused whichever of the two the operation
        // uses.
        environment.Set("SIGN_INFO_ENDPOINT", origin);
        environment.Set("SIGN_INTERACTION_ENDPOINT", origin);
    }
    // Declared outside the if block so that the proxy is still running during Invoke and its
    // recorded targets can be read afterwards.
    std::optional<standin::ConnectProxy> proxy;
    if (const std::optional<int> refuseWith = ProxyFor(reply)) {
        proxy.emplace();
        // The order matters: the proxy starts, its address goes into HTTPS_PROXY, and then the
        // client reads its proxy settings again.
        ASSERT_FALSE(proxy->Start(*refuseWith)) << "proxy did not start";
        environment.Set("HTTPS_PROXY", proxy->Url());
        http::ReadProxySettingsAgain();
        // The system's roots do not include the stand-in's test CA.
        if (reply == Reply::UntrustedBehindTunnel) environment.Unset("SSL_CERT_FILE");
    }
    // The origin is the service's even behind a proxy, so a refused tunnel is still reported under
    // the address the caller asked for, not the proxy's.
    const std::string errorPrefix = "Post \"" + origin + std::string(PathOf(op)) + "\": ";

    Outcome outcome = Invoke(op, Account(), "1", Recorded());

    switch (expect.error) {
        case Error::None: EXPECT_FALSE(outcome.error) << outcome.error.text(); break;
        case Error::Transport:
            ASSERT_TRUE(outcome.error);
            EXPECT_TRUE(outcome.error.text().starts_with(errorPrefix)) << outcome.error.text();
            // The prefix alone would pass the check above, so this one asks for some detail after
            // it.
            EXPECT_GT(outcome.error.text().size(), errorPrefix.size()) << "no detail from libcurl";
            break;
        case Error::Read:
            ASSERT_TRUE(outcome.error);
            EXPECT_TRUE(outcome.error.text().starts_with(errorPrefix)) << outcome.error.text();
            // These are libcurl's words for a body that ends before its announced length.
            EXPECT_NE(outcome.error.text().find("transfer closed"), std::string::npos) << outcome.error.text();
            break;
        case Error::Decode: {
            // The expected error is made from the bytes that arrived, not those sent. For Like
            // with CutOff these are the 17 bytes before the cut; the whole body would decode
            // without an error.
            sign::Error expected = DecodeErrorOf(op, scripted.arrivingBody);
            // Without this check two empty errors would compare equal and the test would pass
            // without proving anything.
            ASSERT_TRUE(expected) << "the scripted body decodes cleanly";
            EXPECT_EQ(outcome.error, expected) << outcome.error.text();
            break;
        }
        case Error::ReturnMsg: {
            ASSERT_TRUE(outcome.error);
            // A refusal without a message is still an error, only with an empty text, so callers
            // have to test the error itself and not its text.
            const bool hasMessage = reply == Reply::RefusedWithMessage;
            EXPECT_EQ(outcome.error.text(), hasMessage ? "today's limit reached" : "");
            break;
        }
    }
    if (expect.record == Record::Empty) {
        EXPECT_EQ(outcome.returnCode, 0);
        EXPECT_EQ(outcome.returnMsg, "");
    } else {
        // A refused reply can fill the record without being an error: GetList with code 7 returns
        // 7 and the message and no error, while Browse returns the same record together with an
        // error.
        const bool refused = reply == Reply::RefusedWithMessage || reply == Reply::RefusedWithoutMessage;
        EXPECT_EQ(outcome.returnCode, refused ? 7 : 0);
        EXPECT_EQ(outcome.returnMsg, refused ? (reply == Reply::RefusedWithMessage ? "today's limit reached" : "")
                                             : "fine");
    }
    // Each call sends exactly once. Only a request that never left is tried
    // again, after 1 s and 3 s: one that found no server or a proxy that
    // refused the tunnel for now (502), never one the proxy refused for want
    // of credentials (407) or whose certificate failed.
    const bool reachesTheService = reply != Reply::Unreachable && (!proxy || reply == Reply::ThroughTunnel);
    // CutOff and NotJson expect one request as well: once the service has received the call, a bad
    // answer does not make the client send it again.
    EXPECT_EQ(service.Requests().size(), reachesTheService ? 1u : 0u);
    const bool triedAgain = reply == Reply::Unreachable || reply == Reply::TunnelRefused502;
    const std::vector<std::chrono::milliseconds> oneAndThree = {std::chrono::seconds(1), std::chrono::seconds(3)};
    EXPECT_EQ(waits, triedAgain ? oneAndThree : std::vector<std::chrono::milliseconds>{});
    if (proxy) {
        EXPECT_EQ(proxy->Targets(), std::vector<std::string>(triedAgain ? 3 : 1,
                                                             origin.substr(std::string_view("https://").size())))
            << "the call went through the proxy";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOperationAndReply, ResultRule,
                         ::testing::Combine(::testing::ValuesIn(kAllOps), ::testing::ValuesIn(kAllReplies)),
                         [](const ::testing::TestParamInfo<std::tuple<Op, Reply>>& info) {
                             // GoogleTest needs a unique name for each parameter, so the operation
                             // and the reply are joined, with an ending such as _CutOff.
                             return std::string(NameOf(std::get<0>(info.param))) + "_" +
                                    std::string(ReplyName(std::get<1>(info.param)));
                         });

// A reply without returnCode counts as 0: a success, for every operation.
TEST_F(ServiceTest, ReplyWithoutReturnCodeIsASuccess) {
    for (Op op : kAllOps) {
        standin::Fault fault;
        fault.body = R"({"returnMsg":"no code"})";
        // Set anew right before each call, because Browse and GetAllGifts share a path and so also
        // share its fault.
        service.SetFault(PathOf(op), fault);
        Outcome outcome = Invoke(op, Account());
        EXPECT_FALSE(outcome.error) << NameOf(op) << ": " << outcome.error.text();
        // The message proves that the reply was decoded; a return code of 0 would not, as an empty
        // record has it too.
        EXPECT_EQ(outcome.returnMsg, "no code") << NameOf(op);
    }
}

// A member of the wrong kind: GetList keeps what it could decode and reports
// the mismatch; Like drops all of it; Browse still reports the refusal.
TEST_F(ServiceTest, MismatchedMemberFollowsTheDecodeColumn) {
    const std::string body = R"({"returnCode":9,"returnMsg":"no","result":"not a number"})";
    standin::Fault fault;
    fault.body = body;
    for (Op op : {Op::Like, Op::Browse}) service.SetFault(PathOf(op), fault);

    Outcome like = Invoke(Op::Like, Account());
    // The refusal with code 9 does not show at all: the decode error wins and the record stays
    // empty.
    EXPECT_EQ(like.error, DecodeErrorOf(Op::Like, body));
    EXPECT_EQ(like.returnCode, 0);

    Outcome browse = Invoke(Op::Browse, Account());
    // The same body gives the opposite result here: the mismatch goes unreported, and the error is
    // the reply's own message.
    EXPECT_EQ(browse.error.text(), "no");
    EXPECT_EQ(browse.returnCode, 9);

    standin::Fault feed;
    // The mismatch in hasNextPage stands before list, so the one feed item counted below shows
    // that decoding goes on past the bad member.
    feed.body = R"({"returnCode":3,"returnMsg":"partial","data":{"hasNextPage":"yes","list":[{}]}})";
    service.SetFault(standin::kFeedPath, feed);
    Outcome list = Invoke(Op::GetList, Account());
    EXPECT_EQ(list.error, DecodeErrorOf(Op::GetList, *feed.body));
    // Equality alone would also hold if both errors were empty.
    EXPECT_TRUE(list.error);
    EXPECT_EQ(list.returnCode, 3);
    EXPECT_EQ(list.feedItems, 1u);
}

}  // namespace
}  // namespace servicetest
