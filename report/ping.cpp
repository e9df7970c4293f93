#include "report/ping.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "http/url.h"
#include "report/delivery.h"
#include "report/notice_text.h"
#include "report/text_units.h"

namespace report {
namespace {

constexpr std::string_view kPushPath = "/api/push/";
constexpr std::string_view kBodyLimitHeader = "Ping-Body-Limit";

// The URL up to its query or fragment: scheme, authority and path. ReadUrl
// has accepted it, so the first '?' or '#' after "://" ends the path.
std::string_view WithoutQuery(std::string_view url) {
    const std::size_t authority = url.find("://") + 3;
    return url.substr(0, url.find_first_of("?#", authority));
}

// The URL with `suffix` added to its path, its query kept: a trailing '/'
// of the path is dropped first, so that ".../UUID/" gets ".../UUID/start".
std::string WithSuffix(std::string_view url, std::string_view suffix) {
    std::string_view base = WithoutQuery(url);
    const std::string_view rest = url.substr(base.size());
    while (base.ends_with('/')) base.remove_suffix(1);
    const std::string_view query = rest.substr(0, rest.find('#'));
    return std::string(base) + std::string(suffix) + std::string(query);
}

// The check as a log line names it, and everything of its URL that is
// secret (AddUrlSecrets): a healthchecks UUID or ping key, an Uptime Kuma
// push token, the query, the user and the password.
Receiver CheckOf(std::string_view url) {
    const std::optional<http::UrlParts> parts = http::ReadUrl(url);
    Receiver receiver{.name = "ping (" + (parts ? parts->host : std::string()) + ")", .secrets = {}};
    AddUrlSecrets(receiver.secrets, url);
    return receiver;
}

// The reply's Ping-Body-Limit where it is a number of bytes below
// kPingBodyBytes; kPingBodyBytes otherwise.
std::size_t BodyLimitOf(const http::Response& reply) {
    for (const http::Header& header : reply.headers) {
        if (header.name.size() != kBodyLimitHeader.size() ||
            !std::equal(header.name.begin(), header.name.end(), kBodyLimitHeader.begin(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                    std::tolower(static_cast<unsigned char>(b)); }))
            continue;
        std::size_t limit = 0;
        const char* end = header.value.data() + header.value.size();
        const auto [stop, error] = std::from_chars(header.value.data(), end, limit);
        if (error == std::errc() && stop == end && limit > 0) return std::min(limit, kPingBodyBytes);
    }
    return kPingBodyBytes;
}

PingStarted Send(const PingSettings& settings, http::Request request, const sign::Wait& wait) {
    const Receiver check = CheckOf(settings.url);
    const http::Response reply = Deliver(std::move(request), check, wait);
    if (reply.error) return {.error = NotSent(check, reply)};
    if (reply.status < 200 || reply.status > 299) return {.error = NotTaken(check, StatusAndBody(reply))};
    return {.error = {}, .bodyLimit = BodyLimitOf(reply)};
}

http::Request Get(std::string url) {
    http::Request request;
    request.url = std::move(url);
    request.method = http::Method::Get;
    return request;
}

}  // namespace

PingSetup ReadPingSettings(std::string_view url) {
    PingSetup setup;
    if (url.empty()) return setup;
    const std::optional<http::UrlParts> parts = http::ReadUrl(url);
    if (!parts || parts->scheme != "https") {
        setup.problems.push_back(
            sign::Error::Of("SIGN_PING_URL is not an https URL (https://host[:port][/path]); no ping is sent"));
        return setup;
    }
    const CheckKind kind =
        parts->path.find(kPushPath) != std::string::npos ? CheckKind::UptimeKumaPush : CheckKind::Healthchecks;
    setup.ping = PingSettings{.url = std::string(url), .kind = kind};
    return setup;
}

PingStarted PingStart(const PingSettings& settings, const sign::Wait& wait) {
    if (settings.kind == CheckKind::UptimeKumaPush) return {};
    return Send(settings, Get(WithSuffix(settings.url, "/start")), wait);
}

sign::Error PingEnd(const PingSettings& settings, const sign::Outcome& outcome, const sign::Wait& wait,
                    std::size_t bodyLimit) {
    if (settings.kind == CheckKind::UptimeKumaPush) {
        const std::string query = outcome.AnyFailed() ? "?status=down&msg=" + http::PercentEncoded(TextOf(outcome).title)
                                                      : std::string("?status=up&msg=OK");
        return Send(settings, Get(std::string(WithoutQuery(settings.url)) + query), wait).error;
    }
    http::Request request;
    request.url = outcome.AnyFailed() ? WithSuffix(settings.url, "/fail") : settings.url;
    request.body = MessageWithin(TextOf(outcome), {std::min(bodyLimit, kPingBodyBytes), Unit::Bytes});
    request.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    return Send(settings, std::move(request), wait).error;
}

}  // namespace report
