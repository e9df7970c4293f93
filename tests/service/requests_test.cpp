// What each operation puts on the wire: endpoint, path, headers, body bytes,
// and how inserted values are kept from changing the request's shape.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "http/http.h"
#include "json/decode.h"
#include "json/write.h"
#include "tests/service/support.h"

namespace servicetest {
namespace {

struct RequestRow {
    Op op;
    std::string_view argument;
    std::string_view contentType;
    std::string_view body;
    bool accountHeaders;
    friend void PrintTo(const RequestRow& row, std::ostream* out) { *out << NameOf(row.op); }
};

// With Account(): token T0k, userid U1d, msdktoken M5k, gameroleid R01.
constexpr RequestRow kRequests[] = {
    {Op::GetList, "", "application/json", R"({"channelId":"25818"})", false},
    {Op::SignWithType, "2", "application/x-www-form-urlencoded", "token=T0k&userId=U1d&type=2", false},
    {Op::Like, "10000001", "application/x-www-form-urlencoded", "iInfoId=10000001&like=1&token=T0k&userId=U1d", false},
    {Op::Browse, "10000001", "application/x-www-form-urlencoded",
     "iInfoId=10000001&gameId=20001&token=T0k&userId=U1d", false},
    {Op::Sign, "", "application/json", R"({"cSystem":"ios","h5Get":1,"roleId":"R01"})", true},
    {Op::GetAllGifts, "task-7", "application/json", R"({"cSystem":"ios","h5Get":1,"taskIds":["task-7"],"roleId":"R01"})",
     true},
};

class RequestShape : public ServiceTest, public ::testing::WithParamInterface<RequestRow> {};

TEST_P(RequestShape, SendsExactlyTheseBytesAndHeaders) {
    const RequestRow& row = GetParam();
    Outcome outcome = Invoke(row.op, Account(), row.argument);
    ASSERT_FALSE(outcome.error) << outcome.error.text();

    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const standin::Received& request = requests[0];
    EXPECT_EQ(request.endpoint, EndpointOf(row.op));
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, PathOf(row.op));  // no query string
    EXPECT_EQ(request.body, row.body);
    if (row.op == Op::GetList) {
        EXPECT_EQ(request.body.size(), 21u);
    }

    // A first request carries these headers and nothing else.
    std::set<std::string> expected{"Host", "User-Agent", "Content-Length", "Accept-Encoding", "Content-Type"};
    if (row.accountHeaders) expected.insert({"Msdktoken", "Userid"});
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(name);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(request.headers.size(), expected.size()) << "a header came twice";

    EXPECT_EQ(request.Header("Content-Type"), row.contentType);
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(request.Header("User-Agent"), http::UserAgent());
    EXPECT_EQ(request.Header("User-Agent"), "sign/" + std::string(SIGN_TEST_VERSION));
    EXPECT_NE(request.Header("Accept-Encoding").find("gzip"), std::string::npos);
    if (row.accountHeaders) {
        EXPECT_EQ(request.Header("Msdktoken"), "M5k");
        EXPECT_EQ(request.Header("Userid"), "U1d");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, RequestShape, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestRow>& info) {
                             return std::string(NameOf(info.param.op));
                         });

// Form values are percent-encoded: a value can neither add nor replace a
// field. JSON values are escaped: the body stays well-formed.
TEST_F(ServiceTest, FormValuesCannotAddFields) {
    sign::Data account = Account();
    account.Token = "a&b=c+d";
    account.UserId = "u 1/é";
    ASSERT_FALSE(sign::SignWithType(account, "1&type=9").error);
    ASSERT_FALSE(sign::Like(account, "7&like=0").error);
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "token=a%26b%3Dc%2Bd&userId=u%201%2F%C3%A9&type=1%26type%3D9");
    EXPECT_EQ(requests[1].body, "iInfoId=7%26like%3D0&like=1&token=a%26b%3Dc%2Bd&userId=u%201%2F%C3%A9");
}

TEST_F(ServiceTest, UnreservedBytesStayAsTheyAre) {
    sign::Data account = Account();
    account.Token = "AZaz09-._~";
    ASSERT_FALSE(sign::Browse(account, "x").error);
    EXPECT_EQ(service.Requests().at(0).body, "iInfoId=x&gameId=20001&token=AZaz09-._~&userId=U1d");
}

TEST_F(ServiceTest, JsonValuesAreEscaped) {
    sign::Data account = Account();
    account.GameRoleId = "r\"1\\\n";
    ASSERT_FALSE(sign::Sign(account).error);
    ASSERT_FALSE(sign::GetAllGifts(account, "t\",\"x").error);
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"cSystem":"ios","h5Get":1,"roleId":"r\"1\\\n"})");
    EXPECT_EQ(requests[1].body, R"({"cSystem":"ios","h5Get":1,"taskIds":["t\",\"x"],"roleId":"r\"1\\\n"})");
    for (const auto& request : requests) EXPECT_FALSE(json::Validate(request.body)) << request.body;
}

// Account header values that could end the header line never leave: no
// request at all, and the credential stays out of the error text.
TEST_F(ServiceTest, ControlBytesInAccountHeadersStopTheCall) {
    struct Case {
        std::string msdkToken, userId;
    };
    const Case refused[] = {
        {"M5k\r\nX-Injected: 1", "U1d"}, {"M5k", "U1d\nX: y"}, {"M5k\r", "U1d"}, {std::string("M\0k", 3), "U1d"},
        {"M5k\x7f", "U1d"},
    };
    for (const Case& c : refused) {
        sign::Data account = Account();
        account.MsdkToken = c.msdkToken;
        account.UserId = c.userId;
        auto sign = sign::Sign(account);
        ASSERT_TRUE(sign.error);
        EXPECT_NE(sign.error.text().find("control character"), std::string::npos) << sign.error.text();
        EXPECT_EQ(sign.error.text().find("M5k"), std::string::npos) << "credential in " << sign.error.text();
        EXPECT_EQ(sign.record.ReturnCode, 0);
        EXPECT_TRUE(sign::GetAllGifts(account, "1").error);
    }
    EXPECT_TRUE(service.Requests().empty());
}

// (The stand-in's server library drops a header whose value is empty, so
// only the call's success shows that an empty credential is no refusal.)
TEST_F(ServiceTest, TabAndEmptyHeaderValuesAreSent) {
    sign::Data account = Account();
    account.MsdkToken = "a\tb";
    account.UserId = "";
    ASSERT_FALSE(sign::Sign(account).error);
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Msdktoken"), "a\tb");
}

// Browse and GetAllGifts share a path; content type, body and headers tell
// them apart.
TEST_F(ServiceTest, BrowseAndRewardsShareAPath) {
    ASSERT_FALSE(sign::Browse(Account(), "10000001").error);
    ASSERT_FALSE(sign::GetAllGifts(Account(), "1001").error);
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, requests[1].target);
    EXPECT_EQ(requests[0].HeaderCount("Msdktoken"), 0u);
    EXPECT_EQ(requests[1].HeaderCount("Msdktoken"), 1u);
}

}  // namespace
}  // namespace servicetest
