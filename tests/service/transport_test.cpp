// How calls travel: compression, redirects and their limit, unreachable or
// malformed endpoints, connection reuse, time limits, certificate checks,
// proxies.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http/http.h"
#include "tests/http/scripted_server.h"
#include "tests/service/support.h"
#include "tools/standin/connect_proxy.h"
#include "tools/standin/file_descriptor.h"
#include "tools/standin/replies.h"

namespace servicetest {
namespace {

using httptest::JsonReply;
using httptest::ScriptedServer;
using standin::Endpoint;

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

enum class Followed { AsGet, SamePost, No };

struct RedirectRow {
    int status;
    Followed followed;
    friend void PrintTo(const RedirectRow& row, std::ostream* out) { *out << row.status; }
};

class Redirect : public ServiceTest, public ::testing::WithParamInterface<RedirectRow> {};

// 301, 302 and 303 continue as a GET without body; 307 and 308 repeat the
// POST with its body. Any other 3xx, even with a Location, is the reply, and
// its body decides the result.
TEST_P(Redirect, FollowsWithTheRightMethodOrNotAtAll) {
    standin::Fault fault;
    fault.redirect = GetParam().status;
    service.SetFault(standin::kLikePath, fault);

    auto like = sign::Like(Account(), "10000001");
    auto requests = service.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "POST");
    if (GetParam().followed == Followed::No) {
        EXPECT_EQ(requests.size(), 1u);
        // The redirect's own body ("moved"; a 304 has none) is what was decoded.
        EXPECT_EQ(like.error, DecodeErrorOf(Op::Like, GetParam().status == 304 ? "" : "moved")) << like.error.text();
        return;
    }
    EXPECT_FALSE(like.error) << like.error.text();
    EXPECT_EQ(like.record.Data.LikeNum, "1521");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, std::string(standin::kLikePath) + "?hop=1");
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    if (GetParam().followed == Followed::SamePost) {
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
                         ::testing::Values(RedirectRow{301, Followed::AsGet}, RedirectRow{302, Followed::AsGet},
                                           RedirectRow{303, Followed::AsGet}, RedirectRow{307, Followed::SamePost},
                                           RedirectRow{308, Followed::SamePost}, RedirectRow{300, Followed::No},
                                           RedirectRow{304, Followed::No}, RedirectRow{305, Followed::No},
                                           RedirectRow{306, Followed::No}, RedirectRow{399, Followed::No}),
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
        Outcome outcome = Invoke(op, Account(), "1", Recorded());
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
    WriteFile(folder / service.CaHashedName(), ReadFile(service.CaFile()));
    environment.Set("SSL_CERT_DIR", folder.string());
    auto trusted = sign::GetList();
    EXPECT_FALSE(trusted.error) << trusted.error.text();
}

// Both set: a certificate from either is trusted.
TEST_F(ServiceTest, CertificateFileAndFolderTogether) {
    const std::filesystem::path withCa = directory->path() / "with-ca", empty = directory->path() / "empty";
    std::filesystem::create_directory(withCa);
    std::filesystem::create_directory(empty);
    WriteFile(withCa / service.CaHashedName(), ReadFile(service.CaFile()));
    WriteFile("other.pem", ReadFile("/etc/ssl/certs/ca-certificates.crt"));

    environment.Set("SSL_CERT_DIR", empty.string());
    auto fromFile = sign::GetList();
    EXPECT_FALSE(fromFile.error) << fromFile.error.text();

    environment.Set("SSL_CERT_FILE", (directory->path() / "other.pem").string());
    environment.Set("SSL_CERT_DIR", withCa.string());
    auto fromFolder = sign::GetList();
    EXPECT_FALSE(fromFolder.error) << fromFolder.error.text();
}

// Which proxy a call takes: HTTPS_PROXY, else https_proxy, except for the
// hosts of NO_PROXY, else no_proxy. Nothing else: not ALL_PROXY, and not the
// order libcurl reads them in (lower case first).
class ProxyChoice : public ServiceTest {
protected:
    enum class Value { Proxy, DeadProxy, ServiceHost, OtherHost, Empty };

    std::string Text(Value value, const standin::ConnectProxy& proxy) const {
        switch (value) {
            case Value::Proxy: return proxy.Url();
            case Value::DeadProxy: return "http://" + service.RefusedOrigin().substr(std::string_view("https://").size());
            case Value::ServiceHost: return "127.0.0.1";
            case Value::OtherHost: return "elsewhere.invalid";
            case Value::Empty: return "";
        }
        return "";
    }
};

TEST_F(ProxyChoice, FromTheStandardVariablesOnly) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, Value>> settings;
        bool proxied;
    };
    const Case cases[] = {
        {"upper case", {{"HTTPS_PROXY", Value::Proxy}}, true},
        {"lower case", {{"https_proxy", Value::Proxy}}, true},
        {"upper case first", {{"HTTPS_PROXY", Value::Proxy}, {"https_proxy", Value::DeadProxy}}, true},
        {"empty counts as unset", {{"HTTPS_PROXY", Value::Empty}, {"https_proxy", Value::Proxy}}, true},
        {"ALL_PROXY does not apply", {{"ALL_PROXY", Value::DeadProxy}, {"all_proxy", Value::DeadProxy}}, false},
        {"http_proxy does not apply", {{"http_proxy", Value::DeadProxy}, {"HTTP_PROXY", Value::DeadProxy}}, false},
        {"NO_PROXY", {{"HTTPS_PROXY", Value::DeadProxy}, {"NO_PROXY", Value::ServiceHost}}, false},
        {"no_proxy", {{"HTTPS_PROXY", Value::DeadProxy}, {"no_proxy", Value::ServiceHost}}, false},
        {"NO_PROXY first",
         {{"HTTPS_PROXY", Value::Proxy}, {"NO_PROXY", Value::OtherHost}, {"no_proxy", Value::ServiceHost}},
         true},
        {"NO_PROXY empty counts as unset",
         {{"HTTPS_PROXY", Value::DeadProxy}, {"NO_PROXY", Value::Empty}, {"no_proxy", Value::ServiceHost}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A proxy of its own per case: a kept connection through another
        // proxy, or none, is not taken for this one's.
        standin::ConnectProxy proxy;
        ASSERT_FALSE(proxy.Start());
        EnvironmentGuard settings;
        for (const auto& [name, value] : c.settings) settings.Set(name, Text(value, proxy));
        http::ReadProxySettingsAgain();

        auto feed = sign::GetList();
        EXPECT_FALSE(feed.error) << feed.error.text();
        EXPECT_EQ(proxy.Targets().size(), c.proxied ? 1u : 0u);
    }
}

// The settings are read once, at the first request: later changes to the
// environment do not apply (until a test asks for them to be read again).
TEST_F(ProxyChoice, ReadOnceAtTheFirstRequest) {
    standin::ConnectProxy unused;
    ASSERT_FALSE(sign::GetList().error);
    environment.Set("HTTPS_PROXY", Text(Value::DeadProxy, unused));
    auto later = sign::GetList();
    EXPECT_FALSE(later.error) << later.error.text();

    http::ReadProxySettingsAgain();
    EXPECT_TRUE(sign::GetList(Recorded()).error);
}


// ---- Trying again a request that never left ---------------------------------

using std::chrono::milliseconds;
using std::chrono::seconds;
using Waits = std::vector<milliseconds>;

// Where one case sends its call, and what it can tell afterwards.
struct Scene {
    std::string origin;                         // https://host:port of the call
    std::function<std::size_t()> requestsSeen;  // whole requests the service read
    std::function<void()> betweenAttempts = [] {};
    std::function<std::size_t()> tunnels = [] { return std::size_t{0}; };  // CONNECTs the proxy saw
    std::vector<std::shared_ptr<void>> keep = {};  // servers that must outlive the call
};

struct Attempts {
    bool succeeds;
    Waits waits;
    std::size_t requests;  // that the service read
    std::size_t tunnels;   // that a proxy was asked for
    const char* errorHolds = "";
};

struct RetryCase {
    const char* name;
    std::function<Scene(ServiceTest&, EnvironmentGuard&, const std::filesystem::path&, standin::Standin&)> scene;
    Attempts retrying;  // SIGN_RETRY unset
    Attempts once;      // SIGN_RETRY=0
};

const std::string kOk = JsonReply(R"({"returnCode":0})");

// A scripted server that answers every request with a success.
std::shared_ptr<ScriptedServer> Answering(const std::filesystem::path& ca, ScriptedServer::Behaviour behaviour) {
    auto server = std::make_shared<ScriptedServer>();
    EXPECT_FALSE(server->Start(
        [](ScriptedServer::Connection& connection) {
            while (connection.ReadRequest()) connection.Write(kOk);
        },
        ca, behaviour));
    return server;
}

Scene ScriptedScene(std::shared_ptr<ScriptedServer> server, EnvironmentGuard& environment,
                    const std::filesystem::path& ca) {
    environment.Set("SSL_CERT_FILE", ca.string());
    return Scene{server->Origin(), [server] { return server->RequestsRead(); }, [] {},
                 [] { return std::size_t{0}; }, {server}};
}

Scene StandinScene(standin::Standin& service) {
    return Scene{service.Origin(Endpoint::Interaction), [&service] { return service.Requests().size(); }};
}

Scene ThroughProxy(Scene scene, EnvironmentGuard& environment, int refuseWith, int refusals) {
    auto proxy = std::make_shared<standin::ConnectProxy>();
    EXPECT_FALSE(proxy->Start(refuseWith, refusals));
    environment.Set("HTTPS_PROXY", proxy->Url());
    http::ReadProxySettingsAgain();
    scene.tunnels = [proxy] { return proxy->Targets().size(); };
    scene.keep.push_back(proxy);
    return scene;
}

const Waits kBoth = {seconds(1), seconds(3)};
const Waits kFirst = {seconds(1)};

// Which failures a call tries again, and how often: only those before any
// byte of the request left, each after 1 s and then 3 s; SIGN_RETRY=0 makes
// every call one attempt. The service never sees a request twice.
TEST_F(ServiceTest, TriesAgainOnlyARequestThatNeverLeft) {
    const RetryCase cases[] = {
        {"RefusedThenAccepted",
         [](ServiceTest&, EnvironmentGuard& env, const std::filesystem::path& ca, standin::Standin&) {
             auto server = Answering(ca, {.listenLater = true});
             Scene scene = ScriptedScene(server, env, ca);
             scene.betweenAttempts = [server] { server->Listen(); };
             return scene;
         },
         {true, kFirst, 1, 0}, {false, {}, 0, 0, "Couldn't connect to server"}},
        {"NeverAccepted",
         [](ServiceTest&, EnvironmentGuard&, const std::filesystem::path&, standin::Standin& service) {
             return Scene{service.RefusedOrigin(), [] { return std::size_t{0}; }};
         },
         {false, kBoth, 0, 0, "Couldn't connect to server"}, {false, {}, 0, 0, "Couldn't connect to server"}},
        {"NameNotResolved",
         [](ServiceTest&, EnvironmentGuard&, const std::filesystem::path&, standin::Standin&) {
             return Scene{"https://interaction.sign.invalid:10001", [] { return std::size_t{0}; }};
         },
         {false, kBoth, 0, 0, "Could not resolve host"}, {false, {}, 0, 0, "Could not resolve host"}},
        {"HandshakeCut",
         [](ServiceTest&, EnvironmentGuard& env, const std::filesystem::path& ca, standin::Standin&) {
             return ScriptedScene(Answering(ca, {.cutHandshakes = 1}), env, ca);
         },
         // OpenSSL's error or the reset connection, as the timing falls
         {true, kFirst, 1, 0}, {false, {}, 0, 0}},
        {"UntrustedCertificate",
         [](ServiceTest&, EnvironmentGuard& env, const std::filesystem::path&, standin::Standin& service) {
             env.Unset("SSL_CERT_FILE");
             return StandinScene(service);
         },
         {false, {}, 0, 0, "certificate"}, {false, {}, 0, 0, "certificate"}},
        {"TunnelRefused502ThenOpened",
         [](ServiceTest&, EnvironmentGuard& env, const std::filesystem::path&, standin::Standin& service) {
             return ThroughProxy(StandinScene(service), env, 502, 1);
         },
         {true, kFirst, 1, 2}, {false, {}, 0, 1, "CONNECT tunnel failed, response 502"}},
        {"TunnelRefused407",
         [](ServiceTest&, EnvironmentGuard& env, const std::filesystem::path&, standin::Standin& service) {
             return ThroughProxy(StandinScene(service), env, 407, -1);
         },
         {false, {}, 0, 1, "response 407"}, {false, {}, 0, 1, "response 407"}},
        {"BodyCutMidReply",
         [](ServiceTest&, EnvironmentGuard&, const std::filesystem::path&, standin::Standin& service) {
             standin::Fault cut;
             cut.body = R"({"returnCode":0,"returnMsg":"a reply that breaks off"})";
             cut.cutAfter = 10;
             service.SetFault(standin::kLikePath, cut);
             return StandinScene(service);
         },
         {false, {}, 1, 0}, {false, {}, 1, 0}},
        {"ServiceAnswers500",
         [](ServiceTest&, EnvironmentGuard&, const std::filesystem::path&, standin::Standin& service) {
             standin::Fault status;
             status.status = 500;
             status.body = R"({"returnCode":1,"returnMsg":"busy"})";
             service.SetFault(standin::kLikePath, status);
             return StandinScene(service);
         },
         {false, {}, 1, 0, "busy"}, {false, {}, 1, 0, "busy"}},
    };
    for (const RetryCase& c : cases) {
        for (const bool retrying : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (retrying ? "" : ", SIGN_RETRY=0"));
            standin::Standin fresh;  // no request or fault of another case
            ASSERT_FALSE(fresh.Start());
            EnvironmentGuard env;
            env.Set("SSL_CERT_FILE", fresh.CaFile());
            env.Set("SIGN_RETRY", retrying ? nullptr : "0");
            const std::filesystem::path ca = directory->path() / (std::string(c.name) + "-ca.pem");
            Scene scene = c.scene(*this, env, ca, fresh);
            env.Set("SIGN_INTERACTION_ENDPOINT", scene.origin);

            Waits seen;
            const auto start = std::chrono::steady_clock::now();
            const Outcome like = Invoke(Op::Like, Account(), "10000001", [&](milliseconds wait) {
                seen.push_back(wait);
                scene.betweenAttempts();
            });
            const auto took = std::chrono::steady_clock::now() - start;

            const Attempts& expect = retrying ? c.retrying : c.once;
            EXPECT_EQ(!like.error, expect.succeeds) << like.error.text();
            EXPECT_NE(like.error.text().find(expect.errorHolds), std::string::npos) << like.error.text();
            if (like.error && expect.requests == 0) {  // a transport failure
                EXPECT_TRUE(like.error.text().starts_with("Post \"" + scene.origin + std::string(standin::kLikePath)))
                    << like.error.text();
            }
            EXPECT_EQ(seen, expect.waits);
            EXPECT_EQ(scene.requestsSeen(), expect.requests);
            EXPECT_EQ(scene.tunnels(), expect.tunnels);
            EXPECT_LT(took, seconds(60));
            env.Restore();
            http::ReadProxySettingsAgain();
        }
    }
}

// A proxy setting libcurl cannot parse (a space, # or / in the password, a
// scheme it does not speak) is said once, masked, by SettingProblems; each
// call fails at once with a short text that holds none of it, and is not
// tried again. A setting that parses shows no user info either, whatever
// fails behind it.
TEST_F(ServiceTest, ProxyPasswordStaysOutOfEveryText) {
    const std::string refused = service.RefusedOrigin().substr(std::string_view("https://").size());
    struct Case {
        std::string setting;
        bool parsable;
        const char* secret;  // must not show anywhere
    };
    const Case cases[] = {
        {"http://user:PASS WORD@127.0.0.1:3128", false, "PASS"},
        {"http://user:PA#SS@127.0.0.1:3128", false, "PA#SS"},
        {"http://user:PA/SS@127.0.0.1:3128", false, "PA/SS"},
        {"ftp://user:SECRET@127.0.0.1:3128", false, "SECRET"},
        {"http://user:SE%20CRET@" + refused, true, "SE"},
        {"user:SECRET@" + refused, true, "SECRET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        EnvironmentGuard settings;
        settings.Set("https_proxy", c.setting);
        http::ReadProxySettingsAgain();
        waits.clear();

        const std::vector<sign::Error> problems = http::SettingProblems();
        if (c.parsable) {
            EXPECT_TRUE(problems.empty());
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].text(), "https_proxy=\"" + http::MaskedProxy(c.setting) +
                                              "\" cannot be parsed as a proxy URL (a space, # or / in a user name "
                                              "or password must be percent-encoded, e.g. %20, %23, %2F); every "
                                              "call through it fails");
        }
        for (Op op : {Op::GetList, Op::Like}) {
            const Outcome outcome = Invoke(op, Account(), "1", Recorded());
            ASSERT_TRUE(outcome.error) << NameOf(op);
            EXPECT_EQ(outcome.error.text().find(c.secret), std::string::npos) << outcome.error.text();
            EXPECT_EQ(outcome.error.text().find("user:"), std::string::npos) << outcome.error.text();
            if (!c.parsable) {
                EXPECT_TRUE(outcome.error.text().ends_with(": proxy setting https_proxy cannot be parsed; request "
                                                           "not sent"))
                    << outcome.error.text();
            }
        }
        EXPECT_EQ(waits.size(), c.parsable ? 4u : 0u) << "a proxy that refuses connections is tried again";
    }
    http::ReadProxySettingsAgain();
    EXPECT_TRUE(service.Requests().empty());
}

}  // namespace
}  // namespace servicetest
