#include "report/mail_target.h"

#include <optional>

#include "http/url.h"

namespace report {
namespace {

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

}  // namespace

MailNotice MailOf(const Target& target, const NoticeText& text) {
    MailNotice notice;
    const std::optional<http::UrlParts> url = http::ReadUrl(target.url);
    mail::Server& server = notice.server;
    server.host = url->host;
    if (server.host.starts_with('[') && server.host.ends_with(']')) server.host = server.host.substr(1, server.host.size() - 2);
    const std::optional<std::string> mode = QueryValue(target.query, "mode");
    server.implicitTls = url->port == kImplicitTlsPort || mode == "ssl";
    server.port = url->port ? url->port : server.implicitTls ? kImplicitTlsPort : kSubmissionPort;
    server.user = target.user;
    server.password = target.password;

    mail::Message& message = notice.message;
    message.from = QueryValue(target.query, "from").value_or(target.user);
    const std::string& recipients = target.parts.front();
    for (std::size_t at = 0; at <= recipients.size();) {
        const std::size_t end = std::min(recipients.find(',', at), recipients.size());
        if (end > at) message.to.push_back(recipients.substr(at, end - at));
        at = end + 1;
    }
    message.subject = text.title;
    message.text = LinesWithin(text.lines, {});
    return notice;
}

}  // namespace report
