#include "report/receivers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "common/base64.h"
#include "http/http.h"
#include "json/decode.h"
#include "json/write.h"
#include "report/delivery.h"
#include "report/mail_target.h"
#include "report/markup.h"
#include "report/signing.h"
#include "report/targets.h"

namespace report {
namespace {

using json::Member;
constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// ---- What each receiver is sent ---------------------------------------------

const ReceiverRow& RowOf(const Target& target) { return *target.row; }
std::string TitleFor(const Target& t, const Notice& n) { return Within(n.text.title, RowOf(t).title); }
std::string BodyFor(const Target& t, const Notice& n) { return LinesWithin(n.text.lines, RowOf(t).text); }
std::string MessageFor(const Target& t, const Notice& n) { return MessageWithin(n.text, RowOf(t).text); }

// "https://host[:port]" of a host-based target, http:// for a plain one.
std::string OriginFor(const Target& target) { return (target.plain ? "http://" : "https://") + target.host; }

// The path parts joined by '/', each percent-encoded.
std::string PathOf(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string path;
    for (std::size_t i = from; i < to; ++i) path += "/" + http::PercentEncoded(parts[i]);
    return path;
}

Delivery Post(const Target& target, std::string url, std::string_view contentType, std::string body) {
    Delivery delivery;
    delivery.request.url = std::move(url);
    delivery.request.body = std::move(body);
    delivery.request.headers.push_back({"Content-Type", std::string(contentType)});
    delivery.request.plainHttpAllowed = target.plain;
    return delivery;
}

// A notice body is read by the receiver's JSON decoder alone: its strings
// escape only what JSON requires (a '<' as "\u003c" would cost 6 bytes of
// a limit Feishu counts on the body).
json::Writer BodyWriter() { return json::Writer(json::Writer::Escapes::JsonOnly); }

// {"name":"value",...}, every value a JSON string.
std::string JsonTexts(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    json::Writer w = BodyWriter();
    w.Raw("{");
    bool first = true;
    for (const auto& [name, value] : members) {
        w.Raw(first ? "" : ",");
        first = false;
        w.String(name);
        w.Raw(":");
        w.String(value);
    }
    w.Raw("}");
    return std::move(w.out());
}

// JSON members of our own after the text ones: `members` is JsonTexts'
// output, `more` starts with ','.
std::string WithMembers(std::string members, std::string_view more) {
    members.pop_back();
    return members + std::string(more) + "}";
}

// name=value&..., every value percent-encoded.
std::string FormOf(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string form;
    for (const auto& [name, value] : fields)
        form += (form.empty() ? "" : "&") + std::string(name) + "=" + http::PercentEncoded(value);
    return form;
}

// {"msgtype":"text","text":{"content":...}}, as WeCom's and DingTalk's bots take text.
std::string TextMessage(std::string_view content) {
    return R"({"msgtype":"text","text":)" + JsonTexts({{"content", content}}) + "}";
}

std::vector<Delivery> ToWebhook(const Target& target, const Notice& notice) {
    return {Post(target, target.url, kJson, notice.document)};
}

std::vector<Delivery> ToTelegram(const Target& target, const Notice& notice) {
    const std::string url = "https://" + target.host + "/bot" + target.parts[0] + "/sendMessage";
    const std::string text = MessageFor(target, notice);
    std::vector<Delivery> deliveries;
    for (std::size_t chat = 1; chat < target.parts.size(); ++chat) {
        deliveries.push_back(Post(target, url, kJson, JsonTexts({{"chat_id", target.parts[chat]}, {"text", text}})));
        if (chat > 1) deliveries.back().suffix = " chat " + std::to_string(chat);
    }
    return deliveries;
}

std::vector<Delivery> ToNtfy(const Target& target, const Notice& notice) {
    Delivery delivery = Post(target, OriginFor(target) + PathOf(target.parts, 0, 1), kPlainText, BodyFor(target, notice));
    delivery.request.headers.push_back({"Title", TitleFor(target, notice)});
    if (!target.password.empty()) {
        delivery.request.headers.push_back({"Authorization", "Basic " + sign::Base64(target.user + ":" + target.password)});
    } else if (!target.user.empty()) {
        delivery.request.headers.push_back({"Authorization", "Bearer " + target.user});
    }
    return {std::move(delivery)};
}

std::vector<Delivery> ToBark(const Target& target, const Notice& notice) {
    return {Post(target, OriginFor(target) + "/push", kJson,
                 JsonTexts({{"device_key", target.parts[0]},
                            {"title", TitleFor(target, notice)},
                            {"body", BodyFor(target, notice)}}))};
}

std::vector<Delivery> ToGotify(const Target& target, const Notice& notice) {
    const std::size_t token = target.parts.size() - 1;
    const std::string body = WithMembers(
        JsonTexts({{"title", TitleFor(target, notice)}, {"message", BodyFor(target, notice)}}), R"(,"priority":5)");
    Delivery delivery = Post(target, OriginFor(target) + PathOf(target.parts, 0, token) + "/message", kJson, body);
    delivery.request.headers.push_back({"X-Gotify-Key", target.parts[token]});
    return {std::move(delivery)};
}

// Discord has no plain mode: its Markdown escaped (the escape of its text
// limit), and no mention parsed from the content ("parse":[]), @everyone
// included.
std::vector<Delivery> ToDiscord(const Target& target, const Notice& notice) {
    return {Post(target, "https://" + target.host + "/api/webhooks" + PathOf(target.parts, 0, 2), kJson,
                 WithMembers(JsonTexts({{"content", MessageFor(target, notice)}}), R"(,"allowed_mentions":{"parse":[]})"))};
}

// Slack has no plain mode: its control characters as entities (the escape
// of its text limit), and its mrkdwn off.
std::vector<Delivery> ToSlack(const Target& target, const Notice& notice) {
    return {Post(target, "https://" + target.host + "/services" + PathOf(target.parts, 0, 3), kJson,
                 WithMembers(JsonTexts({{"text", MessageFor(target, notice)}}), R"(,"mrkdwn":false)"))};
}

std::vector<Delivery> ToPushover(const Target& target, const Notice& notice) {
    return {Post(target, "https://" + target.host + "/1/messages.json", kForm,
                 FormOf({{"token", target.parts[0]},
                         {"user", target.user},
                         {"title", TitleFor(target, notice)},
                         {"message", BodyFor(target, notice)}}))};
}

// A key "sctp{N}t…" belongs to ServerChan's newer service, at {N}.push.ft07.com.
std::string ServerChanHost(const std::vector<std::string>& parts) {
    const std::string_view key = parts.empty() ? std::string_view() : std::string_view(parts[0]);
    if (key.starts_with("sctp")) {
        const std::size_t end = key.find_first_not_of("0123456789", 4);
        if (end != std::string_view::npos && end > 4 && key[end] == 't')
            return std::string(key.substr(4, end - 4)) + ".push.ft07.com";
    }
    return "sctapi.ftqq.com";
}

std::vector<Delivery> ToServerChan(const Target& target, const Notice& notice) {
    const std::string key = http::PercentEncoded(target.parts[0]);
    const std::string path = target.host == "sctapi.ftqq.com" ? "/" + key + ".send" : "/send/" + key + ".send";
    // desp is Markdown: the lines go in a fenced code block, shown as they are.
    const std::string desp = FencedLinesWithin(notice.text.lines, RowOf(target).text.size);
    return {Post(target, "https://" + target.host + path, kForm,
                 FormOf({{"title", TitleFor(target, notice)}, {"desp", desp}}))};
}

std::vector<Delivery> ToPushPlus(const Target& target, const Notice& notice) {
    return {Post(target, "https://" + target.host + "/send", kJson,
                 JsonTexts({{"token", target.parts[0]},
                            {"title", TitleFor(target, notice)},
                            {"content", BodyFor(target, notice)},
                            {"template", "txt"}}))};
}

std::vector<Delivery> ToWeCom(const Target& target, const Notice& notice) {
    return {Post(target, "https://" + target.host + "/cgi-bin/webhook/send?key=" + http::PercentEncoded(target.parts[0]),
                 kJson, TextMessage(MessageFor(target, notice)))};
}

std::int64_t SinceEpoch(const Notice& notice, auto unit) {
    return std::chrono::duration_cast<decltype(unit)>(notice.time.time_since_epoch()).count();
}

std::vector<Delivery> ToDingTalk(const Target& target, const Notice& notice) {
    std::string url = "https://" + target.host + "/robot/send?access_token=" + http::PercentEncoded(target.parts[0]);
    if (!target.user.empty()) {
        const std::string ms = std::to_string(SinceEpoch(notice, std::chrono::milliseconds()));
        url += "&timestamp=" + ms + "&sign=" + http::PercentEncoded(sign::Base64(HmacSha256(target.user, ms + "\n" + target.user)));
    }
    return {Post(target, std::move(url), kJson, TextMessage(MessageFor(target, notice)))};
}

// A post message of the title and one paragraph per line, each a single
// text element, which the bot shows as it is: a text message would parse
// <at user_id="all"> in an error text, and mentions in a post come from at
// elements alone, which this never sends.
std::string FeishuPost(std::string_view start, std::string_view title, std::string_view lines) {
    json::Writer w = BodyWriter();
    w.Raw(start);
    w.Raw(R"("msg_type":"post","content":{"post":{"zh_cn":{"title":)");
    w.String(title);
    w.Raw(R"(,"content":[)");
    for (std::size_t at = 0; at <= lines.size();) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        w.Raw(at ? "," : "");
        w.Raw(R"([{"tag":"text","text":)");
        w.String(lines.substr(at, end - at));
        w.Raw("}]");
        at = end + 1;
    }
    w.Raw("]}}}}");
    return std::move(w.out());
}

// Feishu and Lark count their limit on the whole request body: the lines
// are cut to the most that keeps the body within it.
std::vector<Delivery> ToFeishu(const Target& target, const Notice& notice) {
    std::string start = "{";
    if (!target.user.empty()) {
        const std::string s = std::to_string(SinceEpoch(notice, std::chrono::seconds()));
        start = JsonTexts({{"timestamp", s}, {"sign", sign::Base64(HmacSha256(s + "\n" + target.user, ""))}});
        start.back() = ',';
    }
    const std::size_t bodyLimit = RowOf(target).text.size;
    const std::string title = Within(notice.text.title, {bodyLimit / 2, Unit::Bytes});
    std::string body;
    for (std::size_t textLimit = bodyLimit;;) {
        body = FeishuPost(start, title, LinesWithin(notice.text.lines, {textLimit, Unit::Bytes}));
        if (body.size() <= bodyLimit || textLimit <= 1) break;
        textLimit -= std::min(textLimit - 1, body.size() - bodyLimit);
    }
    return {Post(target, "https://" + target.host + "/open-apis/bot/v2/hook/" + http::PercentEncoded(target.parts[0]),
                 kJson, std::move(body))};
}

std::vector<Delivery> ToApprise(const Target& target, const Notice& notice) {
    return {Post(target, OriginFor(target) + "/notify" + PathOf(target.parts, 0, 1), kJson,
                 JsonTexts({{"title", TitleFor(target, notice)},
                            {"body", BodyFor(target, notice)},
                            {"type", notice.failed ? "failure" : "success"}}))};
}

// ---- How each receiver's reply says "taken" ----------------------------------

bool Is2xx(const http::Response& reply) { return reply.status >= 200 && reply.status <= 299; }

std::optional<std::string> Unless2xx(const http::Response& reply) {
    if (Is2xx(reply)) return std::nullopt;
    return StatusAndBody(reply);
}

std::optional<std::string> Unless200(const http::Response& reply) {
    if (reply.status == 200) return std::nullopt;
    return StatusAndBody(reply);
}

// A 2xx whose body, decoded into Record, says taken; else the body's reason,
// or the status and body where it gives none. A body that is no JSON leaves
// the record as it starts, which is never taken.
template <class Record, bool (*Taken)(const Record&), std::string (*Reason)(const Record&)>
std::optional<std::string> ByBody(const http::Response& reply) {
    Record record;
    (void)json::Decode(reply.body, record);  // a mismatch leaves its field as it starts
    if (Is2xx(reply) && Taken(record)) return std::nullopt;
    std::string reason = Reason(record);
    if (reason.empty()) return StatusAndBody(reply);
    return reason;
}

struct TelegramReply {
    bool ok = false;
    std::string description;
};
constexpr auto JsonMembers(const TelegramReply*) {
    return json::Members<TelegramReply>("TelegramReply", Member<&TelegramReply::ok>("ok"),
                                        Member<&TelegramReply::description>("description"));
}
bool TelegramTaken(const TelegramReply& r) { return r.ok; }
std::string TelegramReason(const TelegramReply& r) { return r.description; }

// WeCom's and DingTalk's bots.
struct ErrcodeReply {
    std::int64_t errcode = -1;
    std::string errmsg;
};
constexpr auto JsonMembers(const ErrcodeReply*) {
    return json::Members<ErrcodeReply>("ErrcodeReply", Member<&ErrcodeReply::errcode>("errcode"),
                                       Member<&ErrcodeReply::errmsg>("errmsg"));
}
bool ErrcodeTaken(const ErrcodeReply& r) { return r.errcode == 0; }
std::string ErrcodeReason(const ErrcodeReply& r) { return r.errmsg; }

// Feishu's and Lark's bots, Bark, ServerChan and PushPlus: a "code", and
// the reason in "msg" or "message".
struct CodeReply {
    std::int64_t code = -1;
    std::string msg;
    std::string message;
};
constexpr auto JsonMembers(const CodeReply*) {
    return json::Members<CodeReply>("CodeReply", Member<&CodeReply::code>("code"), Member<&CodeReply::msg>("msg"),
                                    Member<&CodeReply::message>("message"));
}
bool CodeIs0(const CodeReply& r) { return r.code == 0; }
bool CodeIs200(const CodeReply& r) { return r.code == 200; }
std::string CodeReason(const CodeReply& r) { return r.msg.empty() ? r.message : r.msg; }
std::string NoReason(const CodeReply&) { return {}; }

struct PushoverReply {
    std::int64_t status = 0;
    std::vector<std::string> errors;
};
constexpr auto JsonMembers(const PushoverReply*) {
    return json::Members<PushoverReply>("PushoverReply", Member<&PushoverReply::status>("status"),
                                        Member<&PushoverReply::errors>("errors"));
}
bool PushoverTaken(const PushoverReply& r) { return r.status == 1; }
std::string PushoverReason(const PushoverReply& r) {
    std::string reason;
    for (const std::string& error : r.errors) reason += (reason.empty() ? "" : "; ") + error;
    return reason;
}

struct GotifyReply {
    std::string errorDescription;
};
constexpr auto JsonMembers(const GotifyReply*) {
    return json::Members<GotifyReply>("GotifyReply", Member<&GotifyReply::errorDescription>("errorDescription"));
}
bool NeverByBody(const GotifyReply&) { return false; }
std::string GotifyReason(const GotifyReply& r) { return r.errorDescription; }

std::optional<std::string> GotifyRefusal(const http::Response& reply) {
    if (Is2xx(reply)) return std::nullopt;
    return ByBody<GotifyReply, NeverByBody, GotifyReason>(reply);
}

// ---- The receivers -----------------------------------------------------------

constexpr Limit kNone{};
constexpr Limit Bytes(std::size_t size) { return {size, Unit::Bytes}; }
constexpr Limit Characters(std::size_t size) { return {size, Unit::Characters}; }
constexpr Limit Utf16(std::size_t size) { return {size, Unit::Utf16}; }
constexpr Limit Escaped(Limit limit, Escape escape) { return {limit.size, limit.unit, escape}; }

constexpr auto kTelegram = ByBody<TelegramReply, TelegramTaken, TelegramReason>;
constexpr auto kErrcode = ByBody<ErrcodeReply, ErrcodeTaken, ErrcodeReason>;
constexpr auto kBark = ByBody<CodeReply, CodeIs200, NoReason>;
constexpr auto kFeishu = ByBody<CodeReply, CodeIs0, CodeReason>;
constexpr auto kServerChan = ByBody<CodeReply, CodeIs0, CodeReason>;
constexpr auto kPushPlus = ByBody<CodeReply, CodeIs200, CodeReason>;
constexpr auto kPushover = ByBody<PushoverReply, PushoverTaken, PushoverReason>;

using R = Reading;
// clang-format off
constexpr std::array kReceivers{
    //          scheme       reading   plain  host (token-based)       form, for a line about one that cannot be read
    //          parts     user   title limit        text limit     requests      taken
    ReceiverRow{"https",     R::Host,  false, "",                      "https://host[:port][/path]",
                0, kAny,  false, kNone,             kNone,         ToWebhook,    Unless2xx},
    ReceiverRow{"tgram",     R::Token, false, "api.telegram.org",      "tgram://BOT_TOKEN/CHAT_ID[/CHAT_ID...]",
                2, kAny,  false, kNone,             Utf16(4096),   ToTelegram,   kTelegram},
    ReceiverRow{"ntfys",     R::Host,  false, "ntfy.sh",               "ntfys://[USER:PASS@|TOKEN@]host[:port]/TOPIC",
                1, 1,     false, kNone,             Bytes(4096),   ToNtfy,       Unless2xx},
    ReceiverRow{"ntfy",      R::Host,  true,  "ntfy.sh",               "ntfy://[USER:PASS@|TOKEN@]host[:port]/TOPIC or ntfy://TOPIC",
                1, 1,     false, kNone,             Bytes(4096),   ToNtfy,       Unless2xx},
    ReceiverRow{"barks",     R::Host,  false, "",                      "barks://host[:port]/DEVICE_KEY",
                1, 1,     false, kNone,             Bytes(4000),   ToBark,       kBark},
    ReceiverRow{"bark",      R::Host,  true,  "",                      "bark://host[:port]/DEVICE_KEY",
                1, 1,     false, kNone,             Bytes(4000),   ToBark,       kBark},
    ReceiverRow{"gotifys",   R::Host,  false, "",                      "gotifys://host[:port][/path]/TOKEN",
                1, kAny,  false, kNone,             kNone,         ToGotify,     GotifyRefusal},
    ReceiverRow{"gotify",    R::Host,  true,  "",                      "gotify://host[:port][/path]/TOKEN",
                1, kAny,  false, kNone,             kNone,         ToGotify,     GotifyRefusal},
    ReceiverRow{"discord",   R::Token, false, "discord.com",           "discord://WEBHOOK_ID/WEBHOOK_TOKEN",
                2, 2,     false, kNone,             Escaped(Utf16(2000), DiscordEscaped), ToDiscord, Unless2xx},
    ReceiverRow{"slack",     R::Token, false, "hooks.slack.com",       "slack://A/B/C",
                3, 3,     false, kNone,             Escaped(Characters(40000), SlackEscaped), ToSlack, Unless200},
    ReceiverRow{"pover",     R::Token, false, "api.pushover.net",      "pover://USER_KEY@APP_TOKEN",
                1, 1,     true,  Characters(250),   Characters(1024), ToPushover, kPushover},
    ReceiverRow{"schan",     R::Token, false, "sctapi.ftqq.com",       "schan://SENDKEY",
                1, 1,     false, Characters(32),    Bytes(32000),  ToServerChan, kServerChan, ServerChanHost},
    ReceiverRow{"pushplus",  R::Token, false, "www.pushplus.plus",     "pushplus://TOKEN",
                1, 1,     false, kNone,             Characters(20000), ToPushPlus, kPushPlus},
    ReceiverRow{"wecombot",  R::Token, false, "qyapi.weixin.qq.com",   "wecombot://KEY",
                1, 1,     false, kNone,             Bytes(2048),   ToWeCom,      kErrcode},
    ReceiverRow{"dingtalk",  R::Token, false, "oapi.dingtalk.com",     "dingtalk://[SECRET@]TOKEN",
                1, 1,     false, kNone,             Bytes(20000),  ToDingTalk,   kErrcode},
    // Feishu's and Lark's limit is of the whole request body (20 KB).
    ReceiverRow{"feishu",    R::Token, false, "open.feishu.cn",        "feishu://[SECRET@]TOKEN",
                1, 1,     false, kNone,             Bytes(20000),  ToFeishu,     kFeishu},
    ReceiverRow{"lark",      R::Token, false, "open.larksuite.com",    "lark://[SECRET@]TOKEN",
                1, 1,     false, kNone,             Bytes(20000),  ToFeishu,     kFeishu},
    ReceiverRow{"mailtos",   R::Host,  false, "",                      "mailtos://USER:PASS@SMTP_HOST[:PORT]/TO[,TO...][/TO...][?from=ADDR][&mode=ssl]",
                0, kAny,  true,  kNone,             kNone,         nullptr,      nullptr,     nullptr, HasMailRecipient},
    ReceiverRow{"mailto",    R::Host,  false, "",                      "mailto://USER:PASS@SMTP_HOST[:PORT]/TO[,TO...][/TO...][?from=ADDR][&mode=ssl]",
                0, kAny,  true,  kNone,             kNone,         nullptr,      nullptr,     nullptr, HasMailRecipient},
    ReceiverRow{"apprises",  R::Host,  false, "",                      "apprises://host[:port]/KEY",
                1, 1,     false, kNone,             kNone,         ToApprise,    Unless200},
    ReceiverRow{"apprise",   R::Host,  true,  "",                      "apprise://host[:port]/KEY",
                1, 1,     false, kNone,             kNone,         ToApprise,    Unless200},
};
// clang-format on

}  // namespace

const ReceiverRow* RowFor(std::string_view scheme) {
    const auto row = std::find_if(kReceivers.begin(), kReceivers.end(),
                                  [&](const ReceiverRow& r) { return r.scheme == scheme; });
    return row == kReceivers.end() ? nullptr : &*row;
}

}  // namespace report
