#pragma once
// Stand-ins for the push services a notice goes to, for tests and
// benchmarks, each answering as its API documents: its path, method, body
// fields and authentication checked, the reply that means "taken", and the
// ones that mean refusal (a wrong token or signature, or a refusal asked for).
//
// The services with a fixed host (api.telegram.org, oapi.dingtalk.com, ...)
// are reached as the real ones are: through HTTPS_PROXY = ProxyUrl(), a
// CONNECT proxy that routes those names to the stand-in on loopback, whose
// certificate holds them, with CaFile() in SSL_CERT_FILE. The self-hosted
// ones (ntfy, Bark, Gotify, an Apprise API server) are served on Host() over
// HTTPS and on PlainHost() over plain HTTP, told apart by path.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tools/standin/standin.h"

namespace standin {

// The credentials the stand-ins take; a request with others is refused as
// each service refuses it.
struct PushAccounts {
    std::string telegramToken = "123456789:AAHk-bot_Token";
    std::string discordId = "1122334455";
    std::string discordToken = "dscrd-Webhook_Token";
    std::string slackPath = "T0SLACK/B0SLACK/slackSecret";
    std::string pushoverUser = "uPushoverUserKey";
    std::string pushoverToken = "aPushoverAppToken";
    std::string serverChanKey = "SCT9serverChanKey";
    std::string pushPlusToken = "pushPlusToken0";
    std::string weComKey = "wecom-0000-key";
    std::string dingTalkToken = "dingAccessToken";
    std::string dingTalkSecret = "SECdingSecret";  // the bot signs: a request without a good signature is refused
    std::string feishuToken = "feishu-hook-token";
    std::string feishuSecret = "feishuSignSecret";  // likewise
    std::string ntfyUser = "ntfyUser";
    std::string ntfyPassword = "ntfy:Pass@word";
    std::string ntfyToken = "tk_ntfyAccessToken";
    std::string barkKey = "barkDeviceKey";
    std::string gotifyToken = "AgotifyAppToken";
    std::string appriseKey = "appriseConfigKey";
};

// What the Feishu and Lark bots take of a request body, in bytes, escapes
// and all ("请求体的数据大小不能超过 20 KB"); a longer one is refused.
inline constexpr std::size_t kFeishuBodyLimit = 20'000;

// Each service by the name Requests() and SetAnswer() use.
inline constexpr std::string_view kPushServiceNames[] = {
    "telegram", "ntfy", "bark", "gotify", "discord", "slack", "pushover",
    "serverchan", "pushplus", "wecom", "dingtalk", "feishu", "apprise",
};

enum class PushAnswer {
    Take,    // the documented success, when the request is right
    Refuse,  // the documented refusal even so
    Silent,  // no answer until the stand-in stops
};

struct Pushed {
    std::string service;  // "telegram", "ntfy", ...
    std::string host;     // the Host header: "api.telegram.org", "127.0.0.1:PORT"
    Received request;
};

class PushServices {
public:
    PushServices();
    ~PushServices();  // stops serving; a silent answer ends
    PushServices(const PushServices&) = delete;
    PushServices& operator=(const PushServices&) = delete;

    // `alsoTrusted`: a PEM file whose certificates CaFile() holds as well
    // (another stand-in's CA), since SSL_CERT_FILE names one file.
    sign::Error Start(std::string_view alsoTrusted = {});

    const PushAccounts& Accounts() const;
    std::string ProxyUrl() const;          // "http://127.0.0.1:PORT"
    const std::string& CaFile() const;
    std::string Host() const;              // "127.0.0.1:PORT", HTTPS
    std::string PlainHost() const;         // "127.0.0.1:PORT", plain HTTP
    std::string UnreachableHost() const;   // "127.0.0.1:PORT" where connections are refused

    void SetAnswer(std::string_view service, PushAnswer answer);
    // The fixed host is routed to UnreachableHost() from now on.
    void MakeUnreachable(const std::string& host);

    std::vector<Pushed> Requests() const;
    void ClearRequests();

private:
    class Services;
    std::unique_ptr<Services> services_;
};

}  // namespace standin
