#include "mail/mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/environment.h"
#include "common/mask.h"
#include "common/one_line.h"
#include "http/http.h"
#include "http/libcurl.h"
#include "http/retry.h"
#include "http/trust.h"
#include "mail/ehlo.h"

namespace mail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectLimit{30'000};
// The server's words an error text keeps at most.
constexpr std::size_t kMaxReplyText = 400;
// The commands whose refusal an error text names. Lines libcurl writes that
// start with none of them (the answers of AUTH LOGIN, which carry the user
// and password) are never looked at further.
constexpr std::array<std::string_view, 10> kCommands = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL",
                                                        "RCPT", "DATA", "RSET",     "NOOP", "QUIT"};

// The host as a URL and an error text hold it: an IPv6 address in brackets.
std::string Bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// "host:port" as an error text names the server.
std::string Where(const Relay& server) { return Bracketed(server.host) + ":" + std::to_string(server.port); }

// Later libcurl spells the option without the third L (8.2.0).
#if LIBCURL_VERSION_NUM >= 0x080200
constexpr CURLoption kRecipientsMayFail = CURLOPT_MAIL_RCPT_ALLOWFAILS;
#else
constexpr CURLoption kRecipientsMayFail = CURLOPT_MAIL_RCPT_ALLLOWFAILS;
#endif

// smtp[s]://host:port/EHLO-NAME, put together by libcurl, which refuses a
// host that is no host name or address: empty then. libcurl greets with the
// path's name (percent-decoded), else with the bare host name.
std::string UrlOf(const Relay& server) {
    http::UrlHandle url(curl_url());
    const std::string host = Bracketed(server.host);
    const std::string port = std::to_string(server.port);
    const std::string path = "/" + http::PercentEncoded(EhloName(server.host));
    char* text = nullptr;
    if (!url ||
        curl_url_set(url.get(), CURLUPART_SCHEME, server.implicitTls ? "smtps" : "smtp", CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &text, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK || !text)
        return {};
    const http::CurlText owned(text);
    return text;
}

// A reply of the server: its code and its text, continuation lines joined.
struct SmtpReply {
    int code = 0;
    std::string text;
};

// One attempt's dialogue as libcurl reports it (CURLOPT_DEBUGFUNCTION): the
// command last written, the reply last completed, the reply to each RCPT in
// order, and whether the message began to leave. The message is read from
// `message` once and never rewound.
class Dialogue {
public:
    explicit Dialogue(std::string_view message) : message_(message) {}
    Dialogue(const Dialogue&) = delete;
    Dialogue& operator=(const Dialogue&) = delete;

    std::string_view lastCommand() const { return lastCommand_; }
    const SmtpReply& lastReply() const { return lastReply_; }
    bool messageStarted() const { return sent_ > 0; }
    // A reply that refused what came before it (4xx and 5xx).
    bool refused() const { return lastReply_.code >= 400; }
    // The replies to RCPT, one per recipient in the order given.
    const std::vector<SmtpReply>& recipientReplies() const { return recipientReplies_; }

    static int OnTrace(CURL*, curl_infotype type, char* data, std::size_t size, void* dialogue) {
        try {
            static_cast<Dialogue*>(dialogue)->Trace(type, std::string_view(data, size));
        } catch (...) {
            // Only the error text would lack the server's words.
        }
        return 0;
    }

    static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* dialogue) {
        auto& self = *static_cast<Dialogue*>(dialogue);
        const std::size_t n = std::min(size * count, self.message_.size() - self.sent_);
        std::memcpy(buffer, self.message_.data() + self.sent_, n);
        self.sent_ += n;
        return n;
    }

private:
    void Trace(curl_infotype type, std::string_view line) {
        // QUIT, which libcurl sends as it closes, also after a refusal, and
        // its reply are not what ended the dialogue.
        if (quitting_) return;
        if (type == CURLINFO_HEADER_OUT) {
            const std::string_view verb = line.substr(0, line.find_first_of(" \r\n"));
            for (std::string_view command : kCommands) {
                if (verb.size() != command.size() || !std::equal(verb.begin(), verb.end(), command.begin(),
                                                                 [](char a, char b) { return (a & ~0x20) == b; }))
                    continue;
                quitting_ = command == "QUIT";
                if (!quitting_) lastCommand_ = command;
                if (command == "RCPT") ++recipientsAsked_;
            }
            return;
        }
        if (type != CURLINFO_HEADER_IN) return;
        // "250-first line", "250 last line", "250"
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.size() < 3 ||
            !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
            return;
        std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
        if (!pending_.text.empty() && !text.empty()) pending_.text += ' ';
        const std::size_t room = kMaxReplyText - std::min(kMaxReplyText, pending_.text.size());
        pending_.text += sign::OnOneLine(std::string(text.substr(0, room)));
        if (line.size() > 3 && line[3] == '-') return;
        pending_.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (lastCommand_ == "RCPT" && recipientReplies_.size() < recipientsAsked_) recipientReplies_.push_back(pending_);
        lastReply_ = std::move(pending_);
        pending_ = {};
    }

    std::string_view message_;
    std::size_t sent_ = 0;
    std::string_view lastCommand_;
    bool quitting_ = false;
    SmtpReply pending_;
    SmtpReply lastReply_;
    std::size_t recipientsAsked_ = 0;
    std::vector<SmtpReply> recipientReplies_;
};

// What one attempt came to.
struct Attempt {
    CURLcode result = CURLE_OK;
    long tunnelStatus = 0;
    std::string details;  // libcurl's error text
};

// What every attempt of one delivery sends, and how.
struct Delivery {
    const Relay& server;
    const std::string& url;
    const std::string& from;  // "<address>"
    curl_slist* recipients;   // "<address>" each
    const http::TrustRoots& roots;
    const http::ProxySetting& proxy;
};

Attempt Perform(const Delivery& delivery, Dialogue& dialogue, std::chrono::milliseconds left) {
    Attempt attempt;
    http::EasyHandle easy(curl_easy_init());
    if (!easy) {
        attempt.result = CURLE_FAILED_INIT;
        return attempt;
    }
    std::array<char, CURL_ERROR_SIZE> details{};
    http::EasyOptions options(easy.get());
    options.Set(CURLOPT_ERRORBUFFER, details.data());
    options.Set(CURLOPT_NOSIGNAL, 1L);
    options.Set(CURLOPT_URL, delivery.url.c_str());
    options.Set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    options.Set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!delivery.server.user.empty()) {
        options.Set(CURLOPT_USERNAME, delivery.server.user.c_str());
        options.Set(CURLOPT_PASSWORD, delivery.server.password.c_str());
        options.Set(CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    }
    options.Set(CURLOPT_MAIL_FROM, delivery.from.c_str());
    options.Set(CURLOPT_MAIL_RCPT, delivery.recipients);
    // A refused recipient does not stop the message to the others.
    options.Set(kRecipientsMayFail, 1L);
    options.Set(CURLOPT_UPLOAD, 1L);
    options.Set(CURLOPT_READFUNCTION, &Dialogue::OnRead);
    options.Set(CURLOPT_READDATA, &dialogue);
    // One connection per message, closed (QUIT) when it is done.
    options.Set(CURLOPT_FORBID_REUSE, 1L);
    options.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(kConnectLimit, left).count()));
    options.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // The trace goes to Dialogue::OnTrace alone.
    options.Set(CURLOPT_DEBUGFUNCTION, &Dialogue::OnTrace);
    options.Set(CURLOPT_DEBUGDATA, &dialogue);
    options.Set(CURLOPT_VERBOSE, 1L);
    http::SetTrustAndProxy(options, delivery.roots, delivery.proxy, true);
    attempt.result = options.result();
    if (attempt.result == CURLE_OK) attempt.result = curl_easy_perform(easy.get());
    if (attempt.result != CURLE_OK) {
        attempt.details = details[0] ? details.data() : curl_easy_strerror(attempt.result);
        if (curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &attempt.tunnelStatus) != CURLE_OK)
            attempt.tunnelStatus = 0;
    }
    return attempt;
}

// The values no error text shows: the login and every address.
sign::Masks SecretsOf(const Relay& server, const Message& message) {
    sign::Masks secrets;
    for (const std::string* secret : {&server.user, &server.password, &message.from}) secrets.Add(*secret);
    for (const std::string& to : message.to) secrets.Add(to);
    return secrets;
}

// "550 5.1.1 <***>: Recipient address rejected: ...": a reply in the
// server's words, the secrets masked.
std::string WordsOf(const SmtpReply& reply, const sign::Masks& secrets) {
    return secrets.Apply(std::to_string(reply.code) + (reply.text.empty() ? "" : " " + reply.text));
}

// "recipient 2 refused: 550 ..." for each recipient the server refused,
// named by position: its address is masked everywhere.
std::vector<std::string> RefusedRecipients(const Dialogue& dialogue, const sign::Masks& secrets) {
    std::vector<std::string> refused;
    const std::vector<SmtpReply>& replies = dialogue.recipientReplies();
    for (std::size_t i = 0; i < replies.size(); ++i)
        if (replies[i].code >= 400)
            refused.push_back("recipient " + std::to_string(i + 1) + " refused: " + WordsOf(replies[i], secrets));
    return refused;
}

// What went wrong in the last attempt, in words that name the server by host
// and port alone.
std::string Failure(const Relay& server, const Message& message, const Attempt& attempt, const Dialogue& dialogue,
                    const http::ProxySetting& proxy) {
    const sign::Masks secrets = SecretsOf(server, message);
    const std::string where = Where(server);
    const std::string_view notSent = dialogue.messageStarted() ? "" : "; not sent";
    if (dialogue.refused()) {
        const std::string words = WordsOf(dialogue.lastReply(), secrets);
        if (dialogue.messageStarted()) return where + " refused the message: " + words;
        if (dialogue.lastCommand().empty()) return where + " turned the connection away: " + words + "; not sent";
        const std::vector<std::string> refused = RefusedRecipients(dialogue, secrets);
        std::string all;
        for (const std::string& one : refused) all += (all.empty() ? "" : "; ") + one;
        const bool atRecipients = dialogue.lastCommand() == "RCPT";
        if (atRecipients && refused.size() > 1 && refused.size() == message.to.size())
            return where + " refused every recipient: " + all + "; not sent";
        std::string command(dialogue.lastCommand());
        if (command == "MAIL") command = "MAIL FROM";
        if (command == "RCPT") command = "RCPT TO";
        // Recipients refused before a later command failed are named after it.
        const std::string before = atRecipients || all.empty() ? "" : "; before it " + all;
        return where + " refused " + command + ": " + words + "; not sent" + before;
    }
    if (attempt.result == CURLE_USE_SSL_FAILED) return where + " offers no STARTTLS; not sent";
    return where + ": " + secrets.Apply(http::WithoutProxyUserInfo(attempt.details, proxy.proxy)) +
           std::string(notSent);
}

}  // namespace

Sent Send(const Relay& server, const Message& message, std::chrono::milliseconds timeLimit, const sign::Wait& wait) {
    const auto deadline = Clock::now() + timeLimit;
    if (server.port < 1 || server.port > 65535)
        return {sign::Error::Of("the mail server's port is not between 1 and 65535; not sent"), {}};
    // Checked before it is named anywhere: it might hold a line break.
    const std::string url = UrlOf(server);
    if (url.empty()) return {sign::Error::Of("the mail server's host is not a host name or address; not sent"), {}};
    const std::string where = Where(server);
    auto refuse = [&where](const std::string& what) {
        return Sent{sign::Error::Of(where + ": " + what + "; not sent"), {}};
    };
    if (sign::Error unsendable = Unsendable(message)) return refuse(unsendable.text());
    if (!http::LibcurlReady()) return refuse("cannot set up libcurl");
    const http::ProxySetting proxy = http::CurrentProxy();
    if (!proxy.parsable) return refuse("proxy setting " + std::string(proxy.variable) + " cannot be parsed");

    const std::string from = "<" + message.from + ">";
    http::StringList recipients;
    for (const std::string& to : message.to)
        if (!http::Append(recipients, "<" + to + ">")) return refuse("out of memory");
    const std::string composed = Composed(message, std::time(nullptr), NewMessageId(message.from));
    const http::TrustRoots roots = http::FindTrustRoots();
    const Delivery delivery{server, url, from, recipients.get(), roots, proxy};
    http::Retries retries(deadline, wait);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return refuse("timed out after " + std::to_string(timeLimit.count()) + " ms");
        Dialogue dialogue(composed);
        const Attempt attempt = Perform(delivery, dialogue, left);
        if (attempt.result == CURLE_OK) return {{}, RefusedRecipients(dialogue, SecretsOf(server, message))};
        // A server accepts a message only once it has all of it: one that
        // refused nothing and got no byte of the message has none of it.
        if (retries.Again(!dialogue.refused() && !dialogue.messageStarted() &&
                          http::SetupFailureMayPass(attempt.result, attempt.tunnelStatus, proxy)))
            continue;
        return {sign::Error::Of(Failure(server, message, attempt, dialogue, proxy)), {}};
    }
}

}  // namespace mail
