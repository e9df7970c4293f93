#include "report/mail_target.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "http/url.h"

namespace report {
namespace {

// The mail domains whose submission server Apprise knows, so that
// mailto://USER:PASS@gmail.com works without an SMTP host: each provider's
// server, port and TLS mode as it documents them for mail programs.
struct Provider {
    std::initializer_list<std::string_view> domains;
    std::string_view server;
    int port;
    bool implicitTls;
};
const std::array<Provider, 11>& Providers() {
    static const std::array<Provider, 11> providers{{
        {{"gmail.com", "googlemail.com"}, "smtp.gmail.com", kSubmissionPort, false},
        {{"outlook.com", "hotmail.com", "live.com", "msn.com"}, "smtp-mail.outlook.com", kSubmissionPort, false},
        {{"yahoo.com", "ymail.com", "rocketmail.com"}, "smtp.mail.yahoo.com", kImplicitTlsPort, true},
        {{"qq.com", "foxmail.com"}, "smtp.qq.com", kImplicitTlsPort, true},
        {{"163.com"}, "smtp.163.com", kImplicitTlsPort, true},
        {{"126.com"}, "smtp.126.com", kImplicitTlsPort, true},
        {{"icloud.com", "me.com", "mac.com"}, "smtp.mail.me.com", kSubmissionPort, false},
        {{"fastmail.com"}, "smtp.fastmail.com", kImplicitTlsPort, true},
        {{"zoho.com"}, "smtp.zoho.com", kImplicitTlsPort, true},
        {{"yandex.com", "yandex.ru"}, "smtp.yandex.com", kImplicitTlsPort, true},
        {{"gmx.net", "gmx.com", "gmx.de"}, "mail.gmx.net", kSubmissionPort, false},
    }};
    return providers;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

const Provider* ProviderOf(std::string_view host) {
    const std::string domain = Lower(host);
    for (const Provider& provider : Providers())
        for (std::string_view known : provider.domains)
            if (domain == known) return &provider;
    return nullptr;
}

// The percent-decoded value of `name` in a query "a=1&b=2"; nothing when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    for (std::size_t at = 0; at <= query.size();) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view field = query.substr(at, end - at);
        if (field.starts_with(name) && field.size() > name.size() && field[name.size()] == '=')
            return http::PercentDecoded(field.substr(name.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

// The host as the URL holds it, an IPv6 address without its brackets.
std::string HostOf(const Target& target) {
    std::string host = http::ReadUrl(target.url)->host;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return host;
}

// The login: at a provider, a user without a domain is the provider's
// address ("me" at gmail.com logs in as me@gmail.com), as Apprise reads it.
std::string LoginOf(const Target& target, const Provider* provider) {
    if (provider && !target.user.empty() && target.user.find('@') == std::string::npos)
        return target.user + "@" + Lower(HostOf(target));
    return target.user;
}

// Every recipient of the path: Apprise's parts (/a@x/b@y), each also a
// comma-separated list (/a@x,b@y).
std::vector<std::string> RecipientsOf(const Target& target) {
    std::vector<std::string> to;
    for (const std::string& part : target.parts) {
        for (std::size_t at = 0; at <= part.size();) {
            const std::size_t end = std::min(part.find(',', at), part.size());
            if (end > at) to.push_back(part.substr(at, end - at));
            at = end + 1;
        }
    }
    return to;
}

}  // namespace

MailNotice MailOf(const Target& target, const NoticeText& text) {
    MailNotice notice;
    const std::optional<http::UrlParts> url = http::ReadUrl(target.url);
    const Provider* provider = ProviderOf(HostOf(target));
    mail::Relay& server = notice.server;
    server.host = provider ? std::string(provider->server) : HostOf(target);
    const std::optional<std::string> mode = QueryValue(target.query, "mode");
    server.implicitTls = url->port == kImplicitTlsPort || mode == "ssl" ||
                         (provider && url->port == 0 && !mode && provider->implicitTls);
    server.port = url->port ? url->port : server.implicitTls ? kImplicitTlsPort : kSubmissionPort;
    server.user = LoginOf(target, provider);
    server.password = target.password;

    mail::Message& message = notice.message;
    message.from = QueryValue(target.query, "from").value_or(server.user);
    message.to = RecipientsOf(target);
    // No recipient: the notice goes to the sender, as Apprise sends it.
    if (message.to.empty()) message.to.push_back(message.from);
    message.subject = text.title;
    message.text = LinesWithin(text.lines, {});
    return notice;
}

bool HasMailRecipient(const Target& target) {
    if (!RecipientsOf(target).empty()) return true;
    const MailNotice notice = MailOf(target, {});
    return notice.message.from.find('@') != std::string::npos;
}

}  // namespace report
