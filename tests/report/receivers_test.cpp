// Every receiver a notice target can name, against stand-ins that answer as
// each service documents, reached as the real hosts are (through the
// CONNECT proxy of HTTPS_PROXY, the stand-ins' CA in SSL_CERT_FILE): what
// each is sent, how its answer is read, what a line about it says, and what
// it never sees.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/url.h"
#include "json/any.h"
#include "json/decode.h"
#include "report/notice.h"
#include "report/notice_text.h"
#include "report/text_units.h"
#include "tests/support/scoped.h"
#include "tools/standin/push_services.h"

namespace {

using standin::PushAnswer;
using standin::PushServices;
using Waits = std::vector<std::chrono::milliseconds>;

// The text of the member at `path` in a JSON body; "" when there is none.
std::string Member(const std::string& body, std::initializer_list<std::string_view> path) {
    json::Any any;
    if (json::Decode(body, any)) return {};
    const json::Any::Nodes nodes = any.nodes();
    std::size_t at = 0;
    for (std::string_view name : path) {
        if (at >= nodes.size() || nodes[at].type != json::Any::Type::Map) return {};
        const std::size_t end = at + nodes[at].extent;
        std::size_t i = at + 1;
        while (i < end && nodes[i].text != name) i += 1 + nodes[i + 1].extent;
        if (i >= end) return {};
        at = i + 1;
    }
    return at < nodes.size() ? std::string(nodes[at].text) : std::string();
}

// The names of a JSON body's top-level members, in order.
std::vector<std::string> MemberNames(const std::string& body) {
    json::Any any;
    std::vector<std::string> names;
    if (json::Decode(body, any) || any.type() != json::Any::Type::Map) return names;
    const json::Any::Nodes nodes = any.nodes();
    for (std::size_t i = 1; i < nodes.size(); i += 1 + nodes[i + 1].extent) names.emplace_back(nodes[i].text);
    return names;
}

// A form field's value, decoded.
std::string Field(const std::string& form, std::string_view name) {
    for (std::size_t at = 0; at <= form.size();) {
        const std::size_t end = std::min(form.find('&', at), form.size());
        const std::string_view field = std::string_view(form).substr(at, end - at);
        if (field.starts_with(std::string(name) + "=")) return http::PercentDecoded(field.substr(name.size() + 1));
        at = end + 1;
    }
    return {};
}

// The names of a form body's fields, in order.
std::vector<std::string> FieldNames(const std::string& form) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= form.size();) {
        const std::size_t end = std::min(form.find('&', at), form.size());
        names.push_back(form.substr(at, std::min(form.find('=', at), end) - at));
        at = end + 1;
    }
    return names;
}

// A Feishu post as its bot documents it: a title and paragraphs of elements.
struct PostElement {
    std::string tag, text;
};
constexpr auto JsonMembers(const PostElement*) {
    return json::Members<PostElement>("PostElement", json::Member<&PostElement::tag>("tag"),
                                      json::Member<&PostElement::text>("text"));
}
struct PostText {
    std::string title;
    std::vector<std::vector<PostElement>> content;
};
constexpr auto JsonMembers(const PostText*) {
    return json::Members<PostText>("PostText", json::Member<&PostText::title>("title"),
                                   json::Member<&PostText::content>("content"));
}
struct PostLanguages {
    PostText zh_cn;
};
constexpr auto JsonMembers(const PostLanguages*) {
    return json::Members<PostLanguages>("PostLanguages", json::Member<&PostLanguages::zh_cn>("zh_cn"));
}
struct PostContent {
    PostLanguages post;
};
constexpr auto JsonMembers(const PostContent*) {
    return json::Members<PostContent>("PostContent", json::Member<&PostContent::post>("post"));
}
struct PostMessage {
    std::string msg_type;
    PostContent content;
};
constexpr auto JsonMembers(const PostMessage*) {
    return json::Members<PostMessage>("PostMessage", json::Member<&PostMessage::msg_type>("msg_type"),
                                      json::Member<&PostMessage::content>("content"));
}
PostText PostOf(const std::string& body) {
    PostMessage message;
    EXPECT_FALSE(json::Decode(body, message)) << body.substr(0, 200);
    EXPECT_EQ(message.msg_type, "post");
    return message.content.post.zh_cn;
}

// The paragraphs of a post, one line each; every element a text element.
std::string PostLines(const standin::Received& r) {
    std::string lines;
    for (const std::vector<PostElement>& paragraph : PostOf(r.body).content) {
        lines += lines.empty() ? "" : "\n";
        for (const PostElement& element : paragraph) {
            EXPECT_EQ(element.tag, "text");
            lines += element.text;
        }
    }
    return lines;
}

// What a reader sees of a text as a receiver shows it: Discord's Markdown
// escapes, Slack's entities and ServerChan's code fence taken away.
std::string DiscordShown(const std::string& sent) {
    std::string shown;
    for (std::size_t i = 0; i < sent.size(); ++i) shown += sent[i] == '\\' && i + 1 < sent.size() ? sent[++i] : sent[i];
    return shown;
}
std::string SlackShown(const std::string& text) {
    std::string sent = text;
    for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
        for (auto at = sent.find(entity); at != std::string::npos; at = sent.find(entity, at + 1))
            sent.replace(at, std::string_view(entity).size(), c);
    return sent;
}
std::string FenceShown(const std::string& sent) {
    const std::size_t first = sent.find('\n');
    const std::size_t last = sent.rfind('\n');
    if (first == std::string::npos || first == last || sent.find_first_not_of('`') != first ||
        sent.substr(last + 1) != sent.substr(0, first))
        return "(no fence) " + sent;
    return sent.substr(first + 1, last - first - 1);
}

// Where the text arrives, the title where it has a field of its own, and
// how much each may hold, counted as the service counts; what a reader sees
// of the text as sent.
struct Arrival {
    std::function<std::string(const standin::Received&)> text;
    report::Limit textLimit;
    std::function<std::string(const standin::Received&)> title;  // empty: the text holds it
    report::Limit titleLimit;
    std::string (*shown)(const std::string&) = nullptr;  // null: as it is
    bool limitOfBody = false;                            // textLimit is of the whole request body
};

std::function<std::string(const standin::Received&)> Json(std::initializer_list<std::string_view> path) {
    std::vector<std::string_view> kept(path);
    return [kept](const standin::Received& r) {
        if (kept.size() == 1) return Member(r.body, {kept[0]});
        return Member(r.body, {kept[0], kept[1]});
    };
}
std::function<std::string(const standin::Received&)> Form(std::string_view name) {
    return [name](const standin::Received& r) { return Field(r.body, name); };
}

using report::Unit;
struct ReceiverCase {
    const char* name;
    std::function<std::string(const PushServices&)> url;
    const char* service;                                  // the stand-in's
    std::function<std::string(const PushServices&)> host;  // as lines name it
    std::vector<std::string> members;                      // of a JSON or form body, in order
    const char* refusal;                                   // what the line gives as the reason
    Arrival arrival;
};

std::string Fixed(const char* host) { return host; }

const std::vector<ReceiverCase>& Cases() {
    static const std::vector<ReceiverCase> cases{
        {"Telegram", [](const PushServices& s) { return "tgram://" + s.Accounts().telegramToken + "/-1001"; },
         "telegram", [](const PushServices&) { return Fixed("api.telegram.org"); }, {"chat_id", "text"},
         "Bad Request: chat not found", {Json({"text"}), {4096, Unit::Utf16}, {}, {}}},
        {"NtfyBasic",
         [](const PushServices& s) { return "ntfys://ntfyUser:ntfy%3APass%40word@" + s.Host() + "/alerts"; }, "ntfy",
         [](const PushServices& s) { return s.Host(); }, {},
         R"(HTTP 429: {"code":42908,"http":429,"error":"limit reached: too many messages"})",
         {[](const standin::Received& r) { return r.body; }, {4096, Unit::Bytes},
          [](const standin::Received& r) { return r.Header("Title"); }, {}}},
        {"NtfyPlainBearer", [](const PushServices& s) { return "ntfy://" + s.Accounts().ntfyToken + "@" + s.PlainHost() + "/alerts"; },
         "ntfy", [](const PushServices& s) { return s.PlainHost(); }, {}, "HTTP 429",
         {[](const standin::Received& r) { return r.body; }, {4096, Unit::Bytes},
          [](const standin::Received& r) { return r.Header("Title"); }, {}}},
        {"Bark", [](const PushServices& s) { return "barks://" + s.Host() + "/" + s.Accounts().barkKey; }, "bark",
         [](const PushServices& s) { return s.Host(); }, {"device_key", "title", "body"},
         // the reply repeats the device key: masked
         R"(HTTP 500: {"code":500,"message":"push failed: [***] BadDeviceToken","timestamp":1700000000})",
         {Json({"body"}), {4000, Unit::Bytes}, Json({"title"}), {}}},
        {"BarkPlain", [](const PushServices& s) { return "bark://" + s.PlainHost() + "/" + s.Accounts().barkKey; },
         "bark", [](const PushServices& s) { return s.PlainHost(); }, {"device_key", "title", "body"}, "[***]",
         {Json({"body"}), {4000, Unit::Bytes}, Json({"title"}), {}}},
        {"Gotify", [](const PushServices& s) { return "gotifys://" + s.Host() + "/" + s.Accounts().gotifyToken; },
         "gotify", [](const PushServices& s) { return s.Host(); }, {"title", "message", "priority"},
         "Field 'message' is required", {Json({"message"}), {}, Json({"title"}), {}}},
        {"GotifyPlainUnderAPath",
         [](const PushServices& s) { return "gotify://" + s.PlainHost() + "/gotify/" + s.Accounts().gotifyToken; },
         "gotify", [](const PushServices& s) { return s.PlainHost(); }, {"title", "message", "priority"},
         "Field 'message' is required", {Json({"message"}), {}, Json({"title"}), {}}},
        {"Discord",
         [](const PushServices& s) { return "discord://" + s.Accounts().discordId + "/" + s.Accounts().discordToken; },
         "discord", [](const PushServices&) { return Fixed("discord.com"); }, {"content", "allowed_mentions"},
         R"(HTTP 429: {"message": "You are being rate limited.", "retry_after": 0.5, "global": false})",
         {Json({"content"}), {2000, Unit::Utf16}, {}, {}, DiscordShown}},
        {"Slack", [](const PushServices& s) { return "slack://" + s.Accounts().slackPath; }, "slack",
         [](const PushServices&) { return Fixed("hooks.slack.com"); }, {"text", "mrkdwn"}, "HTTP 404: no_service",
         {Json({"text"}), {40000, Unit::Characters}, {}, {}, SlackShown}},
        {"Pushover",
         [](const PushServices& s) { return "pover://" + s.Accounts().pushoverUser + "@" + s.Accounts().pushoverToken; },
         "pushover", [](const PushServices&) { return Fixed("api.pushover.net"); }, {"token", "user", "title", "message"},
         "user identifier is not a valid user, group, or subscribed user key",
         {Form("message"), {1024, Unit::Characters}, Form("title"), {250, Unit::Characters}}},
        {"ServerChan", [](const PushServices& s) { return "schan://" + s.Accounts().serverChanKey; }, "serverchan",
         [](const PushServices&) { return Fixed("sctapi.ftqq.com"); }, {"title", "desp"}, "超过当天的发送次数限制[5]，请明天再试",
         {Form("desp"), {32000, Unit::Bytes}, Form("title"), {32, Unit::Characters}, FenceShown}},
        {"PushPlus", [](const PushServices& s) { return "pushplus://" + s.Accounts().pushPlusToken; }, "pushplus",
         [](const PushServices&) { return Fixed("www.pushplus.plus"); }, {"token", "title", "content", "template"},
         "服务端验证错误", {Json({"content"}), {20000, Unit::Characters}, Json({"title"}), {}}},
        {"WeComBot", [](const PushServices& s) { return "wecombot://" + s.Accounts().weComKey; }, "wecom",
         [](const PushServices&) { return Fixed("qyapi.weixin.qq.com"); }, {"msgtype", "text"},
         "api freq out of limit, hint: [1700000000_2]", {Json({"text", "content"}), {2048, Unit::Bytes}, {}, {}}},
        {"DingTalkSigned",
         [](const PushServices& s) { return "dingtalk://" + s.Accounts().dingTalkSecret + "@" + s.Accounts().dingTalkToken; },
         "dingtalk", [](const PushServices&) { return Fixed("oapi.dingtalk.com"); }, {"msgtype", "text"},
         "send too fast, exceed 20 times per minute", {Json({"text", "content"}), {20000, Unit::Bytes}, {}, {}}},
        {"FeishuSigned",
         [](const PushServices& s) { return "feishu://" + s.Accounts().feishuSecret + "@" + s.Accounts().feishuToken; },
         "feishu", [](const PushServices&) { return Fixed("open.feishu.cn"); },
         {"timestamp", "sign", "msg_type", "content"}, "frequency limited psm[lark.oapi.app_platform_runtime]",
         {PostLines, {standin::kFeishuBodyLimit, Unit::Bytes},
          [](const standin::Received& r) { return PostOf(r.body).title; }, {}, nullptr, true}},
        {"LarkSigned",
         [](const PushServices& s) { return "lark://" + s.Accounts().feishuSecret + "@" + s.Accounts().feishuToken; },
         "feishu", [](const PushServices&) { return Fixed("open.larksuite.com"); },
         {"timestamp", "sign", "msg_type", "content"}, "frequency limited",
         {PostLines, {standin::kFeishuBodyLimit, Unit::Bytes},
          [](const standin::Received& r) { return PostOf(r.body).title; }, {}, nullptr, true}},
        {"Apprise", [](const PushServices& s) { return "apprises://" + s.Host() + "/" + s.Accounts().appriseKey; },
         "apprise", [](const PushServices& s) { return s.Host(); }, {"title", "body", "type"},
         "HTTP 424: One or more notification could not be sent.", {Json({"body"}), {}, Json({"title"}), {}}},
        {"ApprisePlain", [](const PushServices& s) { return "apprise://" + s.PlainHost() + "/" + s.Accounts().appriseKey; },
         "apprise", [](const PushServices& s) { return s.PlainHost(); }, {"title", "body", "type"}, "HTTP 424",
         {Json({"body"}), {}, Json({"title"}), {}}},
    };
    return cases;
}

sign::Outcome FailedRun(std::size_t failures, const std::string& error) {
    sign::Outcome outcome;
    outcome.steps = 24;
    outcome.account.UserId = "u-12345678";
    outcome.account.Token = "tok-SECRET";
    outcome.account.MsdkToken = "msdk-SECRET";
    outcome.account.GameRoleId = "role-SECRET";
    for (std::size_t i = 0; i < failures; ++i)
        outcome.failed.push_back({"like " + std::to_string(i + 1), error});
    return outcome;
}

class Receivers : public testing::Test {
protected:
    void SetUp() override { Restart(); }
    void TearDown() override { http::ReadProxySettingsAgain(); }

    // A fresh set of stand-ins, reached as the real hosts would be.
    void Restart() {
        services = std::make_unique<PushServices>();
        ASSERT_FALSE(services->Start());
        environment.Set("HTTPS_PROXY", services->ProxyUrl());
        environment.Set("NO_PROXY", "127.0.0.1");
        environment.Set("SSL_CERT_FILE", services->CaFile());
        environment.Unset("SIGN_RETRY");
        http::ReadProxySettingsAgain();
    }

    std::vector<sign::Error> Notify(const std::string& setting, const sign::Outcome& outcome) {
        const report::NoticeSetup setup = report::ReadNoticeSettings(setting, "always");
        EXPECT_TRUE(setup.problems.empty()) << setup.problems.front().text();
        if (!setup.notice) return {{sign::Error::Of("no notice")}};
        return report::SendNotice(*setup.notice, outcome, R"({"text":"document"})", std::chrono::system_clock::now(),
                                  [&](std::chrono::milliseconds wait) { waits.push_back(wait); });
    }

    std::vector<standin::Pushed> RequestsTo(std::string_view service) const {
        std::vector<standin::Pushed> to;
        for (const standin::Pushed& pushed : services->Requests())
            if (pushed.service == service) to.push_back(pushed);
        return to;
    }

    testsupport::EnvironmentGuard environment;
    std::unique_ptr<PushServices> services;
    Waits waits;
};

// Each receiver x (taken, refused, unreachable): taken is no line and the one
// request the service accepted (path, method, fields, auth and signature
// checked by the stand-in); refused is one line with the service's own
// reason; unreachable is one line, after the attempts a request that never
// left gets.
TEST_F(Receivers, TakenRefusedOrUnreachable) {
    const sign::Outcome outcome = FailedRun(2, "已点赞");
    for (const ReceiverCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string url = c.url(*services);
        const std::string name = "notice 1 (" + url.substr(0, url.find(':')) + ", " + c.host(*services) + ")";

        services->ClearRequests();
        services->SetAnswer(c.service, PushAnswer::Take);
        EXPECT_TRUE(Notify(url, outcome).empty());
        const std::vector<standin::Pushed> taken = RequestsTo(c.service);
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].request.method, "POST");
        if (!c.members.empty()) {
            const bool form = taken[0].request.Header("Content-Type").starts_with("application/x-www-form-urlencoded");
            EXPECT_EQ(form ? FieldNames(taken[0].request.body) : MemberNames(taken[0].request.body), c.members)
                << taken[0].request.body;
        }

        services->SetAnswer(c.service, PushAnswer::Refuse);
        std::vector<sign::Error> lines = Notify(url, outcome);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].text().starts_with(name + " not taken: ")) << lines[0].text();
        EXPECT_NE(lines[0].text().find(c.refusal), std::string::npos) << lines[0].text();
    }

    for (const ReceiverCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        waits.clear();
        const std::string host = c.host(*services);
        std::string url = c.url(*services);
        if (host.starts_with("127.0.0.1")) {
            url.replace(url.find(host), host.size(), services->UnreachableHost());
        } else {
            services->MakeUnreachable(host);
        }
        const std::vector<sign::Error> lines = Notify(url, outcome);
        ASSERT_EQ(lines.size(), 1u);
        const std::string shown = host.starts_with("127.0.0.1") ? services->UnreachableHost() : host;
        EXPECT_TRUE(lines[0].text().starts_with("notice 1 (" + url.substr(0, url.find(':')) + ", " + shown +
                                                ") not sent: "))
            << lines[0].text();
        if (host.starts_with("127.0.0.1")) {
            EXPECT_EQ(waits, (Waits{std::chrono::seconds(1), std::chrono::seconds(3)}));
        }
    }
}

// A wrong token, key or signature is the service's own refusal, also when
// it answers 200: Telegram's "ok":false, DingTalk's errcode 310000 for a
// signature that does not match, Feishu's non-zero code.
TEST_F(Receivers, AWrongCredentialIsRefusedAsTheServiceSays) {
    const sign::Outcome outcome = FailedRun(1, "x");
    const PushServices& s = *services;
    const struct {
        std::string url;
        const char* reason;
    } cases[] = {
        {"tgram://123:wrong/-1001", "Unauthorized"},
        {"dingtalk://" + s.Accounts().dingTalkToken, "sign not match"},
        {"dingtalk://SECwrong@" + s.Accounts().dingTalkToken, "sign not match"},
        {"feishu://wrong@" + s.Accounts().feishuToken, "sign match fail"},
        {"feishu://" + s.Accounts().feishuToken, "sign match fail"},
        {"wecombot://wrong-key", "invalid webhook url"},
        {"pushplus://wrong", "无效的用户token"},
        {"schan://SCTwrong", "bad pushtoken"},
        {"pover://uWrong@" + s.Accounts().pushoverToken, "is invalid"},
        {"gotifys://" + s.Host() + "/wrong", "you need to provide a valid access token"},
        {"ntfys://ntfyUser:wrong@" + s.Host() + "/alerts", "HTTP 401"},
        // Apprise's 204 for a key it has no configuration for is no delivery
        {"apprises://" + s.Host() + "/wrong", "HTTP 204"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::vector<sign::Error> lines = Notify(c.url, outcome);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].text().find(" not taken: "), std::string::npos) << lines[0].text();
        EXPECT_NE(lines[0].text().find(c.reason), std::string::npos) << lines[0].text();
    }
}

// Error texts long and full of Markdown and HTML: each receiver gets plain
// text within its limit, counted as it counts, whole lines and then the
// count of the rest; its title within the title's limit.
TEST_F(Receivers, LongMarkupTextStaysWithinEachLimit) {
    std::string error = "*bold* _it_ `code` [link](http://x) <b>&amp;</b> # 标题 😀 ";
    while (error.size() < 900) error += error;
    constexpr std::size_t kFailures = 60;
    const sign::Outcome outcome = FailedRun(kFailures, error);
    for (const ReceiverCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        services->ClearRequests();
        services->SetAnswer(c.service, PushAnswer::Take);
        const std::vector<sign::Error> refused = Notify(c.url(*services), outcome);
        ASSERT_TRUE(refused.empty()) << refused[0].text();
        const std::vector<standin::Pushed> taken = RequestsTo(c.service);
        ASSERT_EQ(taken.size(), 1u);
        const std::string sent = c.arrival.text(taken[0].request);
        const report::Limit limit = c.arrival.textLimit;
        if (limit.size) {
            EXPECT_LE(report::LengthIn(c.arrival.limitOfBody ? taken[0].request.body : sent, limit.unit), limit.size);
        }
        const std::string text = c.arrival.shown ? c.arrival.shown(sent) : sent;
        if (c.arrival.title) {
            const std::string title = c.arrival.title(taken[0].request);
            EXPECT_TRUE(std::string_view("sign: 60 of 24 steps failed for account ******5678").starts_with(title))
                << title << " in " << taken[0].request.body.substr(0, 200);
            if (c.arrival.titleLimit.size) {
                EXPECT_LE(report::LengthIn(title, c.arrival.titleLimit.unit), c.arrival.titleLimit.size);
            }
        } else {
            EXPECT_TRUE(text.starts_with("sign: 60 of 24 steps failed for account ******5678\n")) << text.substr(0, 80);
        }
        // Whole lines as the reader sees them, then the count of the rest.
        std::vector<std::string> lines;
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        if (!c.arrival.title) lines.erase(lines.begin());
        if (!limit.size) {
            EXPECT_EQ(lines.size(), kFailures);
            continue;
        }
        ASSERT_GE(lines.size(), 2u) << text;
        const std::size_t shown = lines.size() - 1;
        for (std::size_t i = 0; i < shown; ++i)
            EXPECT_EQ(lines[i], "like " + std::to_string(i + 1) + ": " + error.substr(0, error.size())) << i;
        EXPECT_EQ(lines.back(), "… " + std::to_string(kFailures - shown) + " more");
    }
}

// What the receivers and the lines see: the account's credentials nowhere;
// a target's secrets only in the requests to that target; in the lines no
// secret at all.
TEST_F(Receivers, NoSecretReachesAnotherReceiverOrALine) {
    const sign::Outcome outcome =
        FailedRun(3, "token tok-SECRET and msdk-SECRET for role-SECRET of u-12345678 refused");
    std::string setting;
    std::vector<std::pair<std::string, std::vector<std::string>>> secrets;  // service, its secrets
    const standin::PushAccounts& a = services->Accounts();
    for (const ReceiverCase& c : Cases()) setting += c.url(*services) + " ";
    // Bark's refusal repeats its device key; ntfy's holds nothing of it.
    services->SetAnswer("bark", PushAnswer::Refuse);
    services->SetAnswer("ntfy", PushAnswer::Refuse);
    secrets = {
        {"telegram", {a.telegramToken}},
        {"ntfy", {a.ntfyPassword, a.ntfyToken}},
        {"bark", {a.barkKey}},
        {"gotify", {a.gotifyToken}},
        {"discord", {a.discordToken}},
        {"slack", {a.slackPath}},
        {"pushover", {a.pushoverToken, a.pushoverUser}},
        {"serverchan", {a.serverChanKey}},
        {"pushplus", {a.pushPlusToken}},
        {"wecom", {a.weComKey}},
        {"dingtalk", {a.dingTalkToken, a.dingTalkSecret}},
        {"feishu", {a.feishuToken, a.feishuSecret}},
        {"apprise", {a.appriseKey}},
    };
    // More than eight: in two settings.
    const std::vector<std::string_view> written = report::SplitTargets(setting);
    std::vector<sign::Error> lines;
    for (std::size_t from = 0; from < written.size(); from += report::kMaxTargets) {
        std::string part;
        for (std::size_t i = from; i < written.size() && i < from + report::kMaxTargets; ++i)
            part += std::string(written[i]) + " ";
        for (sign::Error& line : Notify(part, outcome)) lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines.size(), 4u);  // two targets each
    const std::vector<standin::Pushed> requests = services->Requests();
    EXPECT_EQ(requests.size(), Cases().size());
    for (const standin::Pushed& pushed : requests) {
        const std::string seen = pushed.request.target + " " + pushed.request.body + " " +
                                 [&] {
                                     std::string headers;
                                     for (const auto& [name, value] : pushed.request.headers) headers += value + " ";
                                     return headers;
                                 }();
        for (const char* credential : {"tok-SECRET", "msdk-SECRET", "role-SECRET", "u-12345678"})
            EXPECT_EQ(seen.find(credential), std::string::npos) << credential << " sent to " << pushed.service;
        for (const auto& [service, theirs] : secrets) {
            if (service == pushed.service) continue;
            for (const std::string& secret : theirs)
                EXPECT_EQ(seen.find(secret), std::string::npos) << service << "'s " << secret << " sent to " << pushed.service;
        }
    }
    for (const sign::Error& line : lines)
        for (const auto& [service, theirs] : secrets)
            for (const std::string& secret : theirs)
                EXPECT_EQ(line.text().find(secret), std::string::npos) << line.text();
}

// One request per chat, each its own delivery; a chat after the first is
// named in the line about it.
TEST_F(Receivers, TelegramSendsEachChatItsOwnMessage) {
    services->SetAnswer("telegram", PushAnswer::Refuse);
    const std::vector<sign::Error> lines =
        Notify("tgram://" + services->Accounts().telegramToken + "/-1001/@channel/42", FailedRun(1, "x"));
    const std::vector<standin::Pushed> sent = RequestsTo("telegram");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Member(sent[0].request.body, {"chat_id"}), "-1001");
    EXPECT_EQ(Member(sent[1].request.body, {"chat_id"}), "@channel");
    EXPECT_EQ(Member(sent[2].request.body, {"chat_id"}), "42");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].text().starts_with("notice 1 (tgram, api.telegram.org) not taken: ")) << lines[0].text();
    EXPECT_TRUE(lines[1].text().starts_with("notice 1 (tgram, api.telegram.org) chat 2 not taken: ")) << lines[1].text();
    EXPECT_TRUE(lines[2].text().starts_with("notice 1 (tgram, api.telegram.org) chat 3 not taken: ")) << lines[2].text();
}

// A run without a failed step (SIGN_NOTIFY=always) says so; Apprise is told
// its type.
TEST_F(Receivers, ARunWithoutFailureSaysAllStepsDone) {
    sign::Outcome fine = FailedRun(0, "");
    ASSERT_TRUE(Notify("apprises://" + services->Host() + "/" + services->Accounts().appriseKey + " wecombot://" +
                           services->Accounts().weComKey,
                       fine)
                    .empty());
    const std::vector<standin::Pushed> apprise = RequestsTo("apprise");
    ASSERT_EQ(apprise.size(), 1u);
    EXPECT_EQ(Member(apprise[0].request.body, {"title"}), "sign: all 24 steps done for account ******5678");
    EXPECT_EQ(Member(apprise[0].request.body, {"body"}), "no step failed");
    EXPECT_EQ(Member(apprise[0].request.body, {"type"}), "success");
    const std::vector<standin::Pushed> wecom = RequestsTo("wecom");
    ASSERT_EQ(wecom.size(), 1u);
    EXPECT_EQ(Member(wecom[0].request.body, {"text", "content"}),
              "sign: all 24 steps done for account ******5678\nno step failed");
}

// An error text is the service's words: at no receiver does it mention,
// link or format. Each receiver gets it in its plain mode, or neutralised
// where it has none, and a reader sees it as it was written.
TEST_F(Receivers, OutsideTextNeverMentionsLinksOrFormats) {
    const std::string error =
        "@everyone @here <!channel> <@U024BE7LH> <at user_id=\"all\">所有人</at> @all [link](https://x.example) "
        "*x* _y_ `z` ~s~ # h > q &amp; &";
    const sign::Outcome outcome = FailedRun(1, error);
    // What each request must hold, or must not, beyond the members the cases list.
    const std::map<std::string, std::function<void(const standin::Received&)>> checks{
        {"Discord", [](const standin::Received& r) { EXPECT_NE(r.body.find(R"("allowed_mentions":{"parse":[]})"), std::string::npos) << r.body; }},
        {"Slack", [](const standin::Received& r) {
             EXPECT_NE(r.body.find(R"("mrkdwn":false)"), std::string::npos) << r.body;
             EXPECT_EQ(Member(r.body, {"text"}).find_first_of("<>"), std::string::npos) << r.body;
         }},
        {"ServerChan", [](const standin::Received& r) { EXPECT_TRUE(Field(r.body, "desp").starts_with("```\n")) << r.body; }},
        {"Telegram", [](const standin::Received& r) { EXPECT_EQ(r.body.find("parse_mode"), std::string::npos) << r.body; }},
        {"NtfyBasic", [](const standin::Received& r) {
             for (const auto& [name, value] : r.headers) {
                 std::string lower = name;
                 for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                 EXPECT_EQ(lower.find("markdown"), std::string::npos) << name << ": " << value;
             }
         }},
    };
    for (const ReceiverCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        services->ClearRequests();
        services->SetAnswer(c.service, PushAnswer::Take);
        const std::vector<sign::Error> lines = Notify(c.url(*services), outcome);
        ASSERT_TRUE(lines.empty()) << lines[0].text();
        const std::vector<standin::Pushed> taken = RequestsTo(c.service);
        ASSERT_EQ(taken.size(), 1u);
        const standin::Received& request = taken[0].request;
        const std::string sent = c.arrival.text(request);
        const std::string shown = c.arrival.shown ? c.arrival.shown(sent) : sent;
        EXPECT_NE(shown.find("like 1: " + error), std::string::npos) << shown;
        // The text is nowhere a member of a markup mode or a mention list.
        for (const char* member : {"mentioned_list", "mentioned_mobile_list", "\"at\"", "isAtAll", "\"html\"", "markdown"})
            EXPECT_EQ(request.body.find(member), std::string::npos) << member << " in " << request.body;
        if (const auto check = checks.find(c.name); check != checks.end()) check->second(request);
    }
}

// A first line that alone does not fit is cut where a reader sees a whole
// character: never inside what escaping made of one (a Discord backslash left
// escaping the line break or nothing, a Slack "&am"). The error is padded
// so that the cut falls at each place within an escape in turn.
TEST_F(Receivers, ACutNeverSplitsAnEscape) {
    // Every backslash of Discord's content escapes the character after it.
    const auto discordWhole = [](const std::string& sent) {
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (sent[i] != '\\') continue;
            if (i + 1 == sent.size() || sent[i + 1] == '\n') return false;
            ++i;
        }
        return true;
    };
    // Every '&' of Slack's text starts one of the three entities.
    const auto slackWhole = [](const std::string& sent) {
        for (std::size_t at = sent.find('&'); at != std::string::npos; at = sent.find('&', at + 1)) {
            const std::string_view rest = std::string_view(sent).substr(at);
            if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;")) return false;
        }
        return true;
    };
    const struct {
        const char* name;
        std::function<std::string(const PushServices&)> url;
        const char* service;
        const char* member;
        std::string unit;  // repeated past the limit
        std::size_t repeats;
        std::function<bool(const std::string&)> whole;
    } cases[] = {
        {"Discord", [](const PushServices& s) { return "discord://" + s.Accounts().discordId + "/" + s.Accounts().discordToken; },
         "discord", "content", "\\*_", 1000, discordWhole},
        {"Slack", [](const PushServices& s) { return "slack://" + s.Accounts().slackPath; }, "slack", "text", "&<>",
         15000, slackWhole},
    };
    for (const auto& c : cases) {
        for (const std::size_t failures : {1u, 2u}) {
            for (std::size_t pad = 0; pad < 6; ++pad) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(failures) + " failures, pad " + std::to_string(pad));
                std::string error(pad, 'x');
                for (std::size_t i = 0; i < c.repeats; ++i) error += c.unit;
                services->ClearRequests();
                const std::vector<sign::Error> lines = Notify(c.url(*services), FailedRun(failures, error));
                ASSERT_TRUE(lines.empty()) << lines[0].text();
                const std::vector<standin::Pushed> taken = RequestsTo(c.service);
                ASSERT_EQ(taken.size(), 1u);
                const std::string sent = Member(taken[0].request.body, {c.member});
                EXPECT_TRUE(c.whole(sent)) << sent.substr(sent.size() > 40 ? sent.size() - 40 : 0);
            }
        }
    }
}

// Feishu and Lark take 20 KB of request body, escapes and all: on the day
// when most steps fail with long error texts full of '<', '>' and '&', the
// body sent stays within it and is taken, and holds as much as fits.
TEST_F(Receivers, FeishuBodyStaysWithinItsLimitOnTheWorstDay) {
    std::string error;
    while (error.size() < 2000) error += "<b>&amp;\"引号\"</b>\\ ";
    const sign::Outcome outcome = FailedRun(20, error);
    for (const std::string scheme : {"feishu", "lark"}) {
        SCOPED_TRACE(scheme);
        services->ClearRequests();
        const std::vector<sign::Error> lines =
            Notify(scheme + "://" + services->Accounts().feishuSecret + "@" + services->Accounts().feishuToken, outcome);
        EXPECT_TRUE(lines.empty()) << lines[0].text();
        const std::vector<standin::Pushed> taken = RequestsTo("feishu");
        ASSERT_EQ(taken.size(), 1u);
        const std::string& body = taken[0].request.body;
        EXPECT_LE(body.size(), standin::kFeishuBodyLimit);
        // Nothing more than one line and the count would have fitted.
        EXPECT_GT(body.size() + 2 * error.size(), standin::kFeishuBodyLimit) << body.size();
        EXPECT_TRUE(PostLines(taken[0].request).ends_with(" more")) << PostLines(taken[0].request).substr(0, 80);
        RecordProperty(scheme + "_body_bytes", static_cast<int>(body.size()));
    }
}

}  // namespace
