/*
 * Imitates thirteen push services on loopback, so that a client can be run against their request
 * formats and replies. Start makes a certificate for the fixed host names, runs one HTTPS and one
 * plain HTTP server, and sets up a CONNECT proxy that routes those names to the HTTPS port. For
 * each request, Serve finds the service's row in a static table, records the request, lets the
 * row's function judge it and sends one of the row's prepared answers. Server threads and callers
 * share the recorded requests and the chosen answers under one mutex.
 */
#include "tools/standin/push_services.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "json/decode.h"
#include "tools/standin/ca_file.h"
#include "tools/standin/certificates.h"
#include "tools/standin/connect_proxy.h"
#include "tools/standin/file_descriptor.h"

namespace standin {
namespace {

using json::Member;

// ---- The bodies the services take ---------------------------------------------

struct TelegramSend {
    // TelegramAccepts tests only that the member is present, so its value is not compared with
    // anything.
    json::RawValue chat_id;
    std::string text;
};
// Ties JSON names to fields for json::Decode. The parameter is unnamed and only its type matters:
// it selects the overload for this record, as in the functions like it below.
constexpr auto JsonMembers(const TelegramSend*) {
    return json::Members<TelegramSend>("TelegramSend", Member<&TelegramSend::chat_id>("chat_id"),
                                       Member<&TelegramSend::text>("text"));
}

struct BarkPush {
    std::string device_key, title, body;
};
constexpr auto JsonMembers(const BarkPush*) {
    return json::Members<BarkPush>("BarkPush", Member<&BarkPush::device_key>("device_key"),
                                   Member<&BarkPush::title>("title"), Member<&BarkPush::body>("body"));
}

struct GotifyMessage {
    std::string title, message;
    std::int64_t priority = -1;
};
constexpr auto JsonMembers(const GotifyMessage*) {
    return json::Members<GotifyMessage>("GotifyMessage", Member<&GotifyMessage::title>("title"),
                                        Member<&GotifyMessage::message>("message"),
                                        Member<&GotifyMessage::priority>("priority"));
}

struct AllowedMentions {
    std::vector<std::string> parse;
};
constexpr auto JsonMembers(const AllowedMentions*) {
    return json::Members<AllowedMentions>("AllowedMentions", Member<&AllowedMentions::parse>("parse"));
}
// DiscordAccepts judges `content` alone; allowed_mentions gives that member a shape to be decoded
// into.
struct DiscordPost {
    std::string content;
    AllowedMentions allowed_mentions;
};
constexpr auto JsonMembers(const DiscordPost*) {
    return json::Members<DiscordPost>("DiscordPost", Member<&DiscordPost::content>("content"),
                                      Member<&DiscordPost::allowed_mentions>("allowed_mentions"));
}

struct SlackPost {
    std::string text;
    bool mrkdwn = true;
};
constexpr auto JsonMembers(const SlackPost*) {
    return json::Members<SlackPost>("SlackPost", Member<&SlackPost::text>("text"), Member<&SlackPost::mrkdwn>("mrkdwn"));
}

struct PushPlusSend {
    // The underscore is there because `template` is a C++ keyword; the member list below maps the
    // field to the JSON name "template".
    std::string token, title, content, template_;
};
constexpr auto JsonMembers(const PushPlusSend*) {
    return json::Members<PushPlusSend>("PushPlusSend", Member<&PushPlusSend::token>("token"),
                                       Member<&PushPlusSend::title>("title"), Member<&PushPlusSend::content>("content"),
                                       Member<&PushPlusSend::template_>("template"));
}

struct Content {
    std::string content;
};
constexpr auto JsonMembers(const Content*) {
    return json::Members<Content>("Content", Member<&Content::content>("content"));
}
// WeCom's and DingTalk's bots.
struct BotText {
    std::string msgtype;
    Content text;
};
constexpr auto JsonMembers(const BotText*) {
    return json::Members<BotText>("BotText", Member<&BotText::msgtype>("msgtype"), Member<&BotText::text>("text"));
}

// A post's element: "text" (with its text), "a", "at", "img", ...
struct FeishuElement {
    std::string tag, text;
};
constexpr auto JsonMembers(const FeishuElement*) {
    return json::Members<FeishuElement>("FeishuElement", Member<&FeishuElement::tag>("tag"),
                                        Member<&FeishuElement::text>("text"));
}
// One language of a post: its title and paragraphs, each a list of elements.
struct FeishuPostText {
    std::string title;
    std::vector<std::vector<FeishuElement>> content;
};
constexpr auto JsonMembers(const FeishuPostText*) {
    return json::Members<FeishuPostText>("FeishuPostText", Member<&FeishuPostText::title>("title"),
                                         Member<&FeishuPostText::content>("content"));
}
// A language the client leaves out keeps its empty paragraph list, and IsFeishuPost passes over
// it.
struct FeishuPost {
    FeishuPostText zh_cn, en_us;
};
constexpr auto JsonMembers(const FeishuPost*) {
    return json::Members<FeishuPost>("FeishuPost", Member<&FeishuPost::zh_cn>("zh_cn"),
                                     Member<&FeishuPost::en_us>("en_us"));
}
// A text message's content, or a post message's.
struct FeishuContent {
    std::string text;
    FeishuPost post;
};
constexpr auto JsonMembers(const FeishuContent*) {
    return json::Members<FeishuContent>("FeishuContent", Member<&FeishuContent::text>("text"),
                                        Member<&FeishuContent::post>("post"));
}
// The timestamp and signature travel inside this body, whereas DingTalk's come in the query.
struct FeishuText {
    std::string timestamp, sign, msg_type;
    FeishuContent content;
};
constexpr auto JsonMembers(const FeishuText*) {
    return json::Members<FeishuText>("FeishuText", Member<&FeishuText::timestamp>("timestamp"),
                                     Member<&FeishuText::sign>("sign"), Member<&FeishuText::msg_type>("msg_type"),
                                     Member<&FeishuText::content>("content"));
}

struct AppriseNotify {
    std::string title, body, type;
};
constexpr auto JsonMembers(const AppriseNotify*) {
    return json::Members<AppriseNotify>("AppriseNotify", Member<&AppriseNotify::title>("title"),
                                        Member<&AppriseNotify::body>("body"), Member<&AppriseNotify::type>("type"));
}

// The body decoded exactly (no member of another kind) into a record.
template <class Record>
bool Read(const httplib::Request& request, Record& record) {
    // The header is matched by its start, so "application/json; charset=utf-8" passes too. Decode
    // returns an error that is true on failure, hence the negation.
    return request.get_header_value("Content-Type").starts_with("application/json") && !json::Decode(request.body, record);
}

bool IsPost(const httplib::Request& request) { return request.method == "POST"; }

// base64(HMAC-SHA256(key, message)), as the DingTalk and Feishu bots check a signature.
std::string Signature(std::string_view key, std::string_view message) {
    // EVP_MAX_MD_SIZE has room for any digest OpenSSL makes; HMAC reports in `size` how much it
    // used, 32 bytes for SHA-256, and only those are encoded.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &size);
    return sign::Base64(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Both bots refuse a timestamp more than an hour away from their clock.
bool WithinAnHour(std::string_view digits, long long perSecond) {
    // A missing timestamp arrives as an empty string and fails here, before stoll, which would
    // throw on it. Signs and spaces, which stoll would take, are refused as well.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const long long then = std::stoll(std::string(digits)) / perSecond;
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    // The distance counts in both directions: 3600 seconds early or late still passes, 3601 does
    // not.
    return std::llabs(now - then) <= 3600;
}

// ---- Whether a request is right ---------------------------------------------------

using Accepts = bool (*)(const httplib::Request&, const PushAccounts&);

// The token is part of the path, so a wrong one shows up as a path that does not match.
bool TelegramAccepts(const httplib::Request& r, const PushAccounts& a) {
    TelegramSend send;
    return IsPost(r) && r.path == "/bot" + a.telegramToken + "/sendMessage" && Read(r, send) &&
           !send.chat_id.absent() && !send.text.empty();
}

// A request without an Authorization header is taken as anonymous, but a header that is present
// must match the token or the user and password. The path must be a single segment: "/alerts"
// passes, "/" and "/a/b" do not. That also turns away stray requests, since RowFor falls back to
// this service.
bool NtfyAccepts(const httplib::Request& r, const PushAccounts& a) {
    const std::string auth = r.get_header_value("Authorization");
    const std::string basic = a.ntfyUser + ":" + a.ntfyPassword;
    const bool authorised =
        auth.empty() || auth == "Bearer " + a.ntfyToken ||
        auth == "Basic " + sign::Base64(basic);
    return IsPost(r) && authorised && r.path.size() > 1 && r.path.find('/', 1) == std::string::npos &&
           r.get_header_value("Content-Type").starts_with("text/plain") && !r.body.empty();
}

bool BarkAccepts(const httplib::Request& r, const PushAccounts& a) {
    BarkPush push;
    return IsPost(r) && r.path == "/push" && Read(r, push) && push.device_key == a.barkKey && !push.body.empty();
}

// The path is not tested here because RowFor picks this row by the ending "/message"; a server
// below a prefix, as in "/gotify/message", works too.
bool GotifyAccepts(const httplib::Request& r, const PushAccounts& a) {
    GotifyMessage message;
    return IsPost(r) && r.get_header_value("X-Gotify-Key") == a.gotifyToken && Read(r, message) &&
           !message.message.empty();
}

bool DiscordAccepts(const httplib::Request& r, const PushAccounts& a) {
    DiscordPost post;
    return IsPost(r) && r.path == "/api/webhooks/" + a.discordId + "/" + a.discordToken && Read(r, post) &&
           !post.content.empty();
}

bool SlackAccepts(const httplib::Request& r, const PushAccounts& a) {
    SlackPost post;
    return IsPost(r) && r.path == "/services/" + a.slackPath && Read(r, post) && !post.text.empty();
}

// httplib puts the fields of the query and of a form body into the same parameters, so the
// Content-Type test is what asks for a form.
bool PushoverAccepts(const httplib::Request& r, const PushAccounts& a) {
    return IsPost(r) && r.path == "/1/messages.json" &&
           r.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded") &&
           r.get_param_value("token") == a.pushoverToken && r.get_param_value("user") == a.pushoverUser &&
           !r.get_param_value("message").empty();
}

// The key is the path itself, with ".send" after it; the form needs no more than a title.
bool ServerChanAccepts(const httplib::Request& r, const PushAccounts& a) {
    return IsPost(r) && r.path == "/" + a.serverChanKey + ".send" &&
           r.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded") &&
           !r.get_param_value("title").empty();
}

bool PushPlusAccepts(const httplib::Request& r, const PushAccounts& a) {
    PushPlusSend send;
    return IsPost(r) && r.path == "/send" && Read(r, send) && send.token == a.pushPlusToken && !send.content.empty();
}

// The key is taken from the query while the message is JSON in the body, so both places have to be
// right.
bool WeComAccepts(const httplib::Request& r, const PushAccounts& a) {
    BotText text;
    return IsPost(r) && r.path == "/cgi-bin/webhook/send" && r.get_param_value("key") == a.weComKey &&
           Read(r, text) && text.msgtype == "text" && !text.text.content.empty();
}

// Signs the timestamp, a newline and the secret, with the secret as the HMAC key. The text of the
// timestamp is used exactly as received, so the client must sign the same digits that it sends.
// httplib has already undone the query's percent-encoding when `sign` is compared.
bool DingTalkAccepts(const httplib::Request& r, const PushAccounts& a) {
    BotText text;
    const std::string timestamp = r.get_param_value("timestamp");
    return IsPost(r) && r.path == "/robot/send" && r.get_param_value("access_token") == a.dingTalkToken &&
           WithinAnHour(timestamp, 1000) &&
           r.get_param_value("sign") == Signature(a.dingTalkSecret, timestamp + "\n" + a.dingTalkSecret) &&
           Read(r, text) && text.msgtype == "text" && !text.text.content.empty();
}

// IsFeishuPost refuses the whole post when an element has a tag that is not listed here.
constexpr std::string_view kFeishuTags[] = {"text", "a", "at", "img", "media", "emotion"};

// A post with at least one paragraph in a language, every element of a
// documented kind and every text element with its text.
bool IsFeishuPost(const FeishuPost& post) {
    // The first language that has paragraphs decides: when zh_cn has content, en_us is not looked
    // at. A paragraph without elements passes, since there is nothing in it to refuse.
    for (const FeishuPostText* language : {&post.zh_cn, &post.en_us}) {
        if (language->content.empty()) continue;
        for (const std::vector<FeishuElement>& paragraph : language->content)
            for (const FeishuElement& element : paragraph)
                if (std::find(std::begin(kFeishuTags), std::end(kFeishuTags), element.tag) == std::end(kFeishuTags) ||
                    (element.tag == "text" && element.text.empty()))
                    return false;
        return true;
    }
    return false;
}

// Read must come before the timestamp and signature tests, which use the fields it fills. Unlike
// DingTalk's, the signature has the timestamp, a newline and the secret as its HMAC key, over an
// empty message.
bool FeishuAccepts(const httplib::Request& r, const PushAccounts& a) {
    FeishuText text;
    return IsPost(r) && r.path == "/open-apis/bot/v2/hook/" + a.feishuToken && Read(r, text) &&
           WithinAnHour(text.timestamp, 1) && text.sign == Signature(text.timestamp + "\n" + a.feishuSecret, "") &&
           ((text.msg_type == "text" && !text.content.text.empty()) ||
            (text.msg_type == "post" && IsFeishuPost(text.content.post)));
}

// The type must be one of two words; a notification without a type, or with another one, is
// denied.
bool AppriseAccepts(const httplib::Request& r, const PushAccounts& a) {
    AppriseNotify notify;
    return IsPost(r) && r.path == "/notify/" + a.appriseKey && Read(r, notify) && !notify.body.empty() &&
           (notify.type == "failure" || notify.type == "success");
}

// ---- What each service answers ------------------------------------------------------

struct Answer {
    int status;
    std::string_view body;
    std::string_view contentType = "application/json; charset=utf-8";
};

// One service: how to recognise it, how to judge a request and what to reply. The rows are filled
// by position, so the order of the fields matters; the last two have defaults, and a row without a
// size limit leaves them out.
struct ServiceRow {
    std::string_view name;
    std::vector<std::string_view> hosts;  // empty: self-hosted, told apart by path
    Accepts accepts;
    Answer taken;
    Answer denied;   // a wrong token, key or signature
    Answer refused;  // asked for
    std::size_t maxBody = 0;  // bytes of a request body it takes; 0: any
    Answer tooLarge = {};     // to a longer one
};

// Built on the first call, which C++ makes safe when several server threads arrive at once. The
// vector is const, so the row pointers that RowFor gives out stay valid until the program ends.
const std::vector<ServiceRow>& Rows() {
    // Each row gives its answers in the order taken, denied, refused. Several services report a
    // failure with status 200 and an error code in the body, as Telegram's refusal does with
    // "ok":false, so a client that looks only at the status would take it for a success.
    static const std::vector<ServiceRow> rows{
        {"telegram", {"api.telegram.org"}, TelegramAccepts,
         {200, R"({"ok":true,"result":{"message_id":7,"chat":{"id":-1001,"type":"group"},"date":1700000000}})"},
         {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
         {200, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"}},
        {"ntfy", {"ntfy.sh"}, NtfyAccepts,
         {200, R"({"id":"sPs71M8A2T","time":1700000000,"expires":1700043200,"event":"message","topic":"t"})"},
         {401, R"({"code":40101,"http":401,"error":"unauthorized"})"},
         {429, R"({"code":42908,"http":429,"error":"limit reached: too many messages"})"}},
        {"bark", {}, BarkAccepts,
         {200, R"({"code":200,"message":"success","timestamp":1700000000})"},
         {400, R"({"code":400,"message":"failed to get device token: failed to get [{device_key}] device token from database","timestamp":1700000000})"},
         {500, R"({"code":500,"message":"push failed: [{device_key}] BadDeviceToken","timestamp":1700000000})"}},
        {"gotify", {}, GotifyAccepts,
         {200, R"({"id":25,"appid":5,"message":"m","title":"t","priority":5,"date":"2024-03-05T07:08:09Z"})"},
         {401, R"({"error":"Unauthorized","errorCode":401,"errorDescription":"you need to provide a valid access token or user credentials to access this api"})"},
         {400, R"({"error":"Bad Request","errorCode":400,"errorDescription":"Field 'message' is required"})"}},
        {"discord", {"discord.com"}, DiscordAccepts,
         {204, ""},
         {401, R"({"message": "Invalid Webhook Token", "code": 50027})"},
         {429, R"({"message": "You are being rate limited.", "retry_after": 0.5, "global": false})"}},
        {"slack", {"hooks.slack.com"}, SlackAccepts,
         {200, "ok", "text/html"},
         {403, "invalid_token", "text/html"},
         {404, "no_service", "text/html"}},
        {"pushover", {"api.pushover.net"}, PushoverAccepts,
         {200, R"({"status":1,"request":"647d2300-702c-4b38-8b2f-d56326ae460b"})"},
         {400, R"({"token":"invalid","errors":["application token is invalid"],"status":0,"request":"5042853c"})"},
         {400, R"({"user":"invalid","errors":["user identifier is not a valid user, group, or subscribed user key"],"status":0,"request":"5042853c"})"}},
        {"serverchan", {"sctapi.ftqq.com"}, ServerChanAccepts,
         {200, R"({"code":0,"message":"","data":{"pushid":"1","readkey":"r","error":"SUCCESS","errno":0}})"},
         {200, R"({"code":40001,"message":"bad pushtoken","data":null})"},
         {200, R"({"code":40001,"message":"超过当天的发送次数限制[5]，请明天再试","data":null})"}},
        {"pushplus", {"www.pushplus.plus"}, PushPlusAccepts,
         {200, R"({"code":200,"msg":"请求成功","data":"3f1e2d","count":null})"},
         {200, R"({"code":903,"msg":"无效的用户token","data":null,"count":null})"},
         {200, R"({"code":999,"msg":"服务端验证错误","data":null,"count":null})"}},
        {"wecom", {"qyapi.weixin.qq.com"}, WeComAccepts,
         {200, R"({"errcode":0,"errmsg":"ok"})"},
         {200, R"({"errcode":93000,"errmsg":"invalid webhook url, hint: [1700000000_1], from ip: 127.0.0.1"})"},
         {200, R"({"errcode":45009,"errmsg":"api freq out of limit, hint: [1700000000_2]"})"}},
        {"dingtalk", {"oapi.dingtalk.com"}, DingTalkAccepts,
         {200, R"({"errcode":0,"errmsg":"ok"})"},
         {200, R"({"errcode":310000,"errmsg":"sign not match, more: [https://ding-doc.dingtalk.com/doc#/serverapi2/qf2nxq]"})"},
         {200, R"({"errcode":130101,"errmsg":"send too fast, exceed 20 times per minute"})"}},
        {"feishu", {"open.feishu.cn", "open.larksuite.com"}, FeishuAccepts,
         {200, R"({"StatusCode":0,"StatusMessage":"success","code":0,"data":{},"msg":"success"})"},
         {200, R"({"code":19021,"data":{},"msg":"sign match fail or timestamp is not within one hour from current time"})"},
         {200, R"({"code":11232,"data":{},"msg":"frequency limited psm[lark.oapi.app_platform_runtime]"})"},
         // "请求体的数据大小不能超过 20 KB": the whole body, as sent
         kFeishuBodyLimit, {400, R"({"code":9499,"data":{},"msg":"request body too large"})"}},
        {"apprise", {}, AppriseAccepts,
         {200, "Notification(s) sent.", "text/html; charset=utf-8"},
         {204, "", "text/html; charset=utf-8"},
         {424, "One or more notification could not be sent.", "text/html; charset=utf-8"}},
    };
    return rows;
}

// The eleven host names of the ten services that have one. Start uses the same list for the
// certificate and for the proxy's routes, so a host added to a row gets both.
const std::vector<std::string>& FixedHosts() {
    static const std::vector<std::string> hosts = [] {
        std::vector<std::string> all;
        for (const ServiceRow& row : Rows())
            for (std::string_view host : row.hosts) all.emplace_back(host);
        return all;
    }();
    return hosts;
}

// The service a request is for: by its host when that is fixed, else by path.
const ServiceRow* RowFor(const httplib::Request& request) {
    std::string host = request.get_header_value("Host");
    host = host.substr(0, host.find(':'));
    const std::vector<ServiceRow>& rows = Rows();
    // The host is tried before any path, so "/push" sent to api.telegram.org is judged, and
    // denied, as a Telegram request.
    for (const ServiceRow& row : rows)
        for (std::string_view fixed : row.hosts)
            if (host == fixed) return &row;
    // The result of find_if is dereferenced without a test for the end, so each name passed below
    // has to be that of a row; renaming a row means changing it here too.
    const auto named = [&](std::string_view name) {
        return &*std::find_if(rows.begin(), rows.end(), [&](const ServiceRow& row) { return row.name == name; });
    };
    if (request.path == "/push") return named("bark");
    if (request.path.ends_with("/message")) return named("gotify");
    if (request.path.starts_with("/notify/")) return named("apprise");
    // The fallback means that a row is found for every request, which Serve relies on when it
    // dereferences the pointer.
    return named("ntfy");
}

// Replaces the first occurrence only; a body without the placeholder comes back unchanged.
std::string Replaced(std::string_view body, std::string_view placeholder, std::string_view value) {
    std::string out(body);
    if (const std::size_t at = out.find(placeholder); at != std::string::npos) out.replace(at, placeholder.size(), value);
    return out;
}

}  // namespace

class PushServices::Services {
public:
    // The server threads use the members below, so they have to be joined before any of those is
    // destroyed.
    ~Services() { Stop(); }

    sign::Error Start(std::string_view alsoTrusted) {
        ServerIdentity identity;
        // The client connects through the proxy under the services' real names and checks them
        // against the certificate, so it must list each of them.
        if (auto error = MakeServerIdentity(identity, FixedHosts())) return error;
        std::string pem = identity.caPem;
        // PEM blocks can simply follow one another, so a client given this one file trusts this CA
        // and the certificates of the other file.
        if (!alsoTrusted.empty()) {
            std::ifstream other{std::string(alsoTrusted)};
            std::stringstream text;
            text << other.rdbuf();
            if (!other) return sign::Error::Of("cannot read " + std::string(alsoTrusted));
            pem += text.str();
        }
        if (auto error = caFile_.Write(pem)) return error;
        // Bound but not listening, and kept in a member so that the port goes on refusing
        // connections for as long as this object lives.
        unreachable_ = BindLoopback(unreachablePort_);
        if (unreachable_.get() < 0) return sign::Error::Of("cannot reserve a loopback port");

        // The server's TLS context holds its own references to the certificate and key, so the
        // local identity may go when Start returns.
        secure_ = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
        if (!secure_->is_valid()) return sign::Error::Of("cannot set up TLS for the push services");
        plain_ = std::make_unique<httplib::Server>();
        // The cast gives both entries the one pointer type that the list needs. Both servers share
        // Serve, so a service behaves the same over HTTPS and plain HTTP.
        for (httplib::Server* server : {static_cast<httplib::Server*>(secure_.get()), plain_.get()}) {
            auto handler = [this](const httplib::Request& request, httplib::Response& response) {
                Serve(request, response);
            };
            // One request per connection: a delivery made unreachable does
            // not find a connection of an earlier one still open, and
            // stopping waits for no idle connection.
            server->set_keep_alive_max_count(1);
            server->Post(".*", handler);
            // GET is taken as well so that a request with the wrong method reaches Serve, where it
            // is recorded and then denied by IsPost, instead of getting httplib's own 404.
            server->Get(".*", handler);
        }
        // Binding is separate from listening, so the ports are known, and a failure can be
        // returned, before any thread starts.
        securePort_ = secure_->bind_to_any_port("127.0.0.1");
        plainPort_ = plain_->bind_to_any_port("127.0.0.1");
        if (securePort_ <= 0 || plainPort_ <= 0) return sign::Error::Of("cannot listen on a loopback port");
        threads_.emplace_back([this] { secure_->listen_after_bind(); });
        threads_.emplace_back([this] { plain_->listen_after_bind(); });
        // Waits up to 5000 steps of at least 1 ms, about five seconds. httplib's stop acts only on
        // a server that is running, so without this wait a Stop right after Start could be missed
        // and the join would not return.
        for (int i = 0; i < 5000 && !(secure_->is_running() && plain_->is_running()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        if (auto error = proxy_.Start()) return error;
        // Last, because the routes need the HTTPS port. A client that uses the proxy reaches this
        // server under each fixed host name, whatever port it asks for.
        for (const std::string& host : FixedHosts()) proxy_.Route(host, static_cast<std::uint16_t>(securePort_));
        return {};
    }

    // The order matters: handlers held back by a Silent answer are released first, then the
    // servers are told to stop, then their threads are joined. Joining earlier would wait for a
    // handler that nobody wakes. Clearing the list lets a second call pass without joining again.
    void Stop() {
        {
            // The flag is set under the lock so that a handler between testing it and going to
            // sleep cannot miss the notification.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (secure_) secure_->stop();
        if (plain_) plain_->stop();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    const PushAccounts& Accounts() const { return accounts_; }
    std::string ProxyUrl() const { return proxy_.Url(); }
    const std::string& CaFile() const { return caFile_.path(); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(securePort_); }
    std::string PlainHost() const { return "127.0.0.1:" + std::to_string(plainPort_); }
    std::string UnreachableHost() const { return "127.0.0.1:" + std::to_string(unreachablePort_); }

    // `service` is a row's name, such as "telegram". The choice holds for later requests until
    // another replaces it; a service without an entry gets PushAnswer::Take.
    void SetAnswer(std::string_view service, PushAnswer answer) {
        std::lock_guard lock(mutex_);
        answers_[std::string(service)] = answer;
    }
    // Points the host's route at the reserved port, so the proxy's connect fails and it closes the
    // client's connection without a reply. `host` goes without a port, as the proxy looks it up.
    // Requests sent straight to Host() or PlainHost() are not affected.
    void MakeUnreachable(const std::string& host) { proxy_.Route(host, unreachablePort_); }

    // Returns a copy, so the caller can go through it while the servers keep adding requests.
    std::vector<Pushed> Requests() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    void ClearRequests() {
        std::lock_guard lock(mutex_);
        received_.clear();
    }

private:
    void Serve(const httplib::Request& request, httplib::Response& response) {
        const ServiceRow& row = *RowFor(request);
        Pushed pushed{.service = std::string(row.name), .host = request.get_header_value("Host"), .request = {}};
        pushed.request.method = request.method;
        pushed.request.target = request.target;
        // httplib adds these four entries to the headers itself; they are left out so that the
        // record holds what the client sent.
        for (const auto& [name, value] : request.headers)
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
                pushed.request.headers.emplace_back(name, value);
        pushed.request.body = request.body;
        PushAnswer answer = PushAnswer::Take;
        {
            std::unique_lock lock(mutex_);
            // Recorded before any reply goes out, so a client that has its answer will find its
            // request in Requests; silent and denied ones are recorded too.
            received_.push_back(pushed);
            if (const auto found = answers_.find(pushed.service); found != answers_.end()) answer = found->second;
            if (answer == PushAnswer::Silent) {
                // The wait gives up the mutex while it sleeps, so other requests and callers go
                // on. Only Stop ends it, and the client gets no answer from the table.
                wake_.wait(lock, [this] { return stopping_; });
                return;
            }
        }
        // Size is judged first, then correctness, and only then the answer asked for: a request
        // with a wrong token gets `denied` even when Refuse is set. A body of exactly maxBody
        // bytes is still taken, and 0 switches the test off.
        const Answer& reply = row.maxBody && request.body.size() > row.maxBody ? row.tooLarge
                              : !row.accepts(request, accounts_)                 ? row.denied
                              : answer == PushAnswer::Refuse   ? row.refused
                                                               : row.taken;
        // Decoded for every service and with the result ignored, because only Bark's failure
        // answers contain the placeholder; other bodies pass through Replaced unchanged.
        BarkPush push;
        (void)json::Decode(request.body, push);
        response.status = reply.status;
        // An empty body, as in Discord's 204, sets neither content nor a Content-Type.
        if (!reply.body.empty()) response.set_content(Replaced(reply.body, "{device_key}", push.device_key),
                                                      std::string(reply.contentType));
    }

    // Not changed after construction, so the handlers and Accounts read it without the lock.
    PushAccounts accounts_;
    standin::CaFile caFile_;
    FileDescriptor unreachable_;
    std::uint16_t unreachablePort_ = 0;
    std::unique_ptr<httplib::SSLServer> secure_;
    std::unique_ptr<httplib::Server> plain_;
    int securePort_ = 0;
    int plainPort_ = 0;
    std::vector<std::thread> threads_;
    ConnectProxy proxy_;

    // Guards stopping_, answers_ and received_. The ports and servers are set in Start before the
    // threads that use them begin, so they do without it.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, PushAnswer> answers_;
    std::vector<Pushed> received_;
};

PushServices::PushServices() : services_(std::make_unique<Services>()) {}
// Defined here, where Services is a complete type, as unique_ptr needs; deleting it runs Stop.
PushServices::~PushServices() = default;
sign::Error PushServices::Start(std::string_view alsoTrusted) { return services_->Start(alsoTrusted); }
const PushAccounts& PushServices::Accounts() const { return services_->Accounts(); }
std::string PushServices::ProxyUrl() const { return services_->ProxyUrl(); }
const std::string& PushServices::CaFile() const { return services_->CaFile(); }
std::string PushServices::Host() const { return services_->Host(); }
std::string PushServices::PlainHost() const { return services_->PlainHost(); }
std::string PushServices::UnreachableHost() const { return services_->UnreachableHost(); }
void PushServices::SetAnswer(std::string_view service, PushAnswer answer) { services_->SetAnswer(service, answer); }
void PushServices::MakeUnreachable(const std::string& host) { services_->MakeUnreachable(host); }
std::vector<Pushed> PushServices::Requests() const { return services_->Requests(); }
void PushServices::ClearRequests() { services_->ClearRequests(); }

}  // namespace standin
