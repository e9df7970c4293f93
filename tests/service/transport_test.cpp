// How calls travel: compression, redirects and their limit, unreachable or
// malformed endpoints, connection reuse, time limits, certificate checks.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>

#include "http/http.h"
#include "tests/service/support.h"
#include "tools/standin/replies.h"

namespace servicetest {
namespace {

using standin::Endpoint;

// The name OpenSSL looks for in a CA folder: the subject hash, in hex.
std::string SubjectHash(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                            X509_free);
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx", certificate ? X509_subject_name_hash(certificate.get()) : 0ul);
    return hash;
}

TEST_F(ServiceTest, GzipRepliesAreDecompressed) {
    standin::Fault gzip;
    gzip.gzip = true;
    service.SetFault(standin::kFeedPath, gzip);
    gzip.body = R"({"returnCode":5,"returnMsg":"压缩的拒绝"})";
    service.SetFault(standin::kLikePath, gzip);

    auto feed = sign::GetList();
    EXPECT_FALSE(feed.error) << feed.error.text();
    EXPECT_EQ(feed.record.Data.List.size(), 10u);
    EXPECT_EQ(ReadFile("log.json"), standin::FeedReply());

    EXPECT_EQ(sign::Like(Account(), "1").error.text(), "压缩的拒绝");
}

struct RedirectRow {
    int status;
    bool keepsPost;
    friend void PrintTo(const RedirectRow& row, std::ostream* out) { *out << row.status; }
};

class Redirect : public ServiceTest, public ::testing::WithParamInterface<RedirectRow> {};

// 301, 302 and 303 continue as a GET without body; 307 and 308 repeat the
// POST with its body.
TEST_P(Redirect, FollowsWithTheRightMethod) {
    standin::Fault fault;
    fault.redirect = GetParam().status;
    service.SetFault(standin::kLikePath, fault);

    auto like = sign::Like(Account(), "10000001");
    EXPECT_FALSE(like.error) << like.error.text();
    EXPECT_EQ(like.record.Data.LikeNum, "1521");

    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].target, std::string(standin::kLikePath) + "?hop=1");
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    if (GetParam().keepsPost) {
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].body, requests[0].body);
        EXPECT_EQ(requests[1].Header("Content-Length"), std::to_string(requests[0].body.size()));
    } else {
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].body, "");
        EXPECT_EQ(requests[1].HeaderCount("Content-Length"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStatus, Redirect,
                         ::testing::Values(RedirectRow{301, false}, RedirectRow{302, false}, RedirectRow{303, false},
                                           RedirectRow{307, true}, RedirectRow{308, true}),
                         [](const ::testing::TestParamInfo<RedirectRow>& info) {
                             return "Status" + std::to_string(info.param.status);
                         });

// At most 10 requests in one chain: 9 redirects still get an answer, a 10th
// redirect is a transport failure and no 11th request is sent.
TEST_F(ServiceTest, TenRequestsInAChainAtMost) {
    standin::Fault nine;
    nine.redirect = 307;
    nine.redirectHops = 9;
    service.SetFault(standin::kSignInPath, nine);
    auto sign = sign::Sign(Account());
    EXPECT_FALSE(sign.error) << sign.error.text();
    EXPECT_EQ(service.Requests().size(), 10u);

    service.ClearRequests();
    standin::Fault ten = nine;
    ten.redirectHops = 10;
    service.SetFault(standin::kSignInPath, ten);
    sign = sign::Sign(Account());
    ASSERT_TRUE(sign.error);
    EXPECT_TRUE(sign.error.text().starts_with("Post \"" + service.Origin(Endpoint::Information) +
                                              std::string(standin::kSignInPath) + "\": "))
        << sign.error.text();
    EXPECT_EQ(service.Requests().size(), 10u);
}

TEST_F(ServiceTest, RedirectLoopEnds) {
    standin::Fault loop;
    loop.redirect = 302;
    loop.redirectHops = -1;
    service.SetFault(standin::kFeedPath, loop);
    WriteFile("log.json", "before");

    auto feed = sign::GetList();
    ASSERT_TRUE(feed.error);
    EXPECT_NE(feed.error.text().find("redirect"), std::string::npos) << feed.error.text();
    EXPECT_EQ(service.Requests().size(), 10u);
    EXPECT_EQ(ReadFile("log.json"), "before");
}

TEST_F(ServiceTest, UnreachableEndpointSendsNothingAndKeepsTheSnapshot) {
    environment.Set("SIGN_INFO_ENDPOINT", service.RefusedOrigin());
    environment.Set("SIGN_INTERACTION_ENDPOINT", service.RefusedOrigin());
    WriteFile("log.json", "before");
    for (Op op : kAllOps) {
        Outcome outcome = Invoke(op, Account());
        ASSERT_TRUE(outcome.error) << NameOf(op);
        EXPECT_TRUE(outcome.error.text().starts_with("Post \"" + service.RefusedOrigin() + std::string(PathOf(op))))
            << outcome.error.text();
    }
    EXPECT_EQ(ReadFile("log.json"), "before");
}

// An origin is https:// + host + optional :port; anything else fails every
// call with a text that names the setting, and nothing is sent.
TEST_F(ServiceTest, MalformedEndpointSettings) {
    const std::string port = service.Origin(Endpoint::Information).substr(std::string("https://127.0.0.1").size());
    const std::string malformed[] = {
        "http://127.0.0.1" + port,  "https://127.0.0.1" + port + "/", "https://127.0.0.1" + port + "/x",
        "https://u@127.0.0.1" + port, "https://127.0.0.1:0",            "https://127.0.0.1:65536",
        "https://127.0.0.1:",       "https://",                        "https://127.0.0.1?x",
        "https://127.0.0.1#x",      "https://127 0.0.1",              " https://127.0.0.1",
        "https://127.0.0.1\r\n",    "https://[::1",                    "HTTPS://127.0.0.1" + port,
        "127.0.0.1" + port,
    };
    for (const std::string& value : malformed) {
        environment.Set("SIGN_INFO_ENDPOINT", value);
        sign::Error check = sign::CheckEndpoints();
        ASSERT_TRUE(check) << value;
        EXPECT_TRUE(check.text().starts_with("SIGN_INFO_ENDPOINT=")) << check.text();
        EXPECT_EQ(check.text().find('\n'), std::string::npos) << "raw control byte in " << check.text();
        auto feed = sign::GetList();
        EXPECT_EQ(feed.error, check) << value;
        EXPECT_EQ(sign::Sign(Account()).error, check) << value;
        EXPECT_FALSE(sign::Like(Account(), "1").error) << "the other endpoint is unaffected";
    }
    EXPECT_EQ(service.Requests().size(), std::size(malformed));
    for (const auto& request : service.Requests()) EXPECT_EQ(request.endpoint, Endpoint::Interaction);

    environment.Set("SIGN_INFO_ENDPOINT", service.Origin(Endpoint::Information));
    environment.Set("SIGN_INTERACTION_ENDPOINT", "https://127.0.0.1/");
    EXPECT_TRUE(sign::CheckEndpoints().text().starts_with("SIGN_INTERACTION_ENDPOINT="));
    EXPECT_EQ(sign::Like(Account(), "1").error, sign::CheckEndpoints());
}

TEST_F(ServiceTest, WellFormedEndpointSettings) {
    for (const char* value : {"https://host", "https://a-b.example.org:10001", "https://127.0.0.1:1",
                              "https://[::1]:443", "https://[2001:db8::1]", "https://localhost:65535"}) {
        environment.Set("SIGN_INTERACTION_ENDPOINT", value);
        EXPECT_FALSE(sign::CheckEndpoints()) << value;
    }
    environment.Unset("SIGN_INFO_ENDPOINT");
    environment.Set("SIGN_INTERACTION_ENDPOINT", "");
    EXPECT_FALSE(sign::CheckEndpoints()) << "unset or empty: the placeholder origins";

    // The host name in the server certificate is checked too: localhost is in it.
    environment.Set("SIGN_INFO_ENDPOINT",
                    "https://localhost" + service.Origin(Endpoint::Information).substr(std::string("https://127.0.0.1").size()));
    EXPECT_FALSE(sign::GetList().error);
}

// A whole daily run's worth of calls keeps one connection per endpoint open.
TEST_F(ServiceTest, OneConnectionPerEndpoint) {
    const sign::Data account = Account();
    for (int round = 0; round < 2; ++round) {
        ASSERT_FALSE(sign::GetList().error);
        ASSERT_FALSE(sign::SignWithType(account, "1").error);
        ASSERT_FALSE(sign::SignWithType(account, "2").error);
        for (const char* id : {"10000001", "10000002", "10000003"}) {
            ASSERT_FALSE(sign::Like(account, id).error);
            ASSERT_FALSE(sign::Browse(account, id).error);
        }
        ASSERT_FALSE(sign::Sign(account).error);
        for (const char* task : {"1001", "1002"}) ASSERT_FALSE(sign::GetAllGifts(account, task).error);
    }
    std::set<std::uint64_t> information, interaction;
    for (const auto& request : service.Requests())
        (request.endpoint == Endpoint::Information ? information : interaction).insert(request.connection);
    EXPECT_EQ(information.size(), 1u);
    EXPECT_EQ(interaction.size(), 1u);
    EXPECT_EQ(service.Handshakes(), 2u);
}

// A reply that breaks off still lets the connection pool go on: the next
// call opens a fresh connection and succeeds.
TEST_F(ServiceTest, CallAfterACutOffReplySucceeds) {
    standin::Fault cut;
    cut.cutAfter = 100;
    service.SetFault(standin::kFeedPath, cut);
    ASSERT_TRUE(sign::GetList().error);
    service.ClearFaults();
    auto feed = sign::GetList();
    EXPECT_FALSE(feed.error) << feed.error.text();
    EXPECT_EQ(feed.record.Data.List.size(), 10u);
}

// The certificate is checked: without the stand-in's CA the call fails
// before anything is sent.
TEST_F(ServiceTest, UntrustedCertificateIsATransportFailure) {
    environment.Unset("SSL_CERT_FILE");
    auto feed = sign::GetList();
    ASSERT_TRUE(feed.error);
    EXPECT_NE(feed.error.text().find("certificate"), std::string::npos) << feed.error.text();
    EXPECT_TRUE(service.Requests().empty());

    // SSL_CERT_DIR names a folder of CA files under their subject hash.
    const std::filesystem::path folder = directory->path() / "ca";
    std::filesystem::create_directory(folder);
    WriteFile(folder / (SubjectHash(ReadFile(service.CaFile())) + ".0"), ReadFile(service.CaFile()));
    environment.Set("SSL_CERT_DIR", folder.string());
    auto trusted = sign::GetList();
    EXPECT_FALSE(trusted.error) << trusted.error.text();
}

}  // namespace
}  // namespace servicetest
