#include "report/notice.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "http/http.h"
#include "json/write.h"
#include "http/url.h"
#include "report/delivery.h"
#include "report/mask.h"

namespace report {
namespace {

constexpr std::string_view kScheme = "https://";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII without the space: what a URL may hold as it is.
bool IsUrlByte(char c) { return c > 0x20 && c < 0x7F; }

// The host and port part of an https URL, without any user; empty when the
// URL is not one.
std::string_view HostAndPort(std::string_view url) {
    if (!url.starts_with(kScheme)) return {};
    std::string_view rest = url.substr(kScheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

bool IsHostAndPort(std::string_view authority) {
    std::size_t host_end = 0;
    if (authority.starts_with('[')) {
        host_end = authority.find(']');
        if (host_end == std::string_view::npos || host_end < 2) return false;
        ++host_end;
    } else {
        host_end = std::min(authority.find(':'), authority.size());
        if (host_end == 0) return false;
    }
    std::string_view port = authority.substr(host_end);
    if (port.empty()) return true;
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
    long number = 0;
    for (char c : port.substr(1)) {
        if (!IsDigit(c)) return false;
        number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= 65535;
}

bool IsHttpsUrl(std::string_view url) {
    return url.starts_with(kScheme) && std::all_of(url.begin(), url.end(), IsUrlByte) &&
           IsHostAndPort(HostAndPort(url));
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::array<char, 32> text{};
    const std::size_t size = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text.data(), size);
}

}  // namespace

NoticeSetup ReadNoticeSettings(std::string_view url, std::string_view when) {
    NoticeSetup setup;
    bool always = false;
    if (when == "always") {
        always = true;
    } else if (!when.empty()) {
        setup.problems.push_back(sign::Error::Of("SIGN_NOTIFY=" + json::Quote(when) +
                                                 " is neither \"always\" nor empty; a notice goes out only after "
                                                 "a run with a failed step"));
    }
    if (url.empty()) return setup;
    if (!IsHttpsUrl(url)) {
        setup.problems.push_back(
            sign::Error::Of("SIGN_NOTIFY_URL is not an https URL (https://host[:port][/path]); no notice is sent"));
        return setup;
    }
    setup.notice = NoticeSettings{std::string(url), always};
    return setup;
}

bool NoticeDue(const NoticeSettings& settings, const sign::Outcome& outcome) {
    return settings.always || outcome.AnyFailed();
}

std::string AccountHint(std::string_view userId) {
    // Where each UTF-8 character begins: every byte that is not a
    // continuation byte (10xxxxxx).
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < userId.size(); ++i)
        if ((static_cast<unsigned char>(userId[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() <= 4) return std::string(userId);
    const std::size_t kept_from = starts[starts.size() - 4];
    return std::string(starts.size() - 4, '*') + std::string(userId.substr(kept_from));
}

std::string WithoutCredentials(std::string_view text, const sign::Data& account) {
    Masks masks;
    for (const std::string* secret : {&account.Token, &account.MsdkToken, &account.GameRoleId}) masks.Add(*secret);
    masks.Add(account.UserId, AccountHint(account.UserId));
    return masks.Apply(text);
}

std::string NoticeBody(const sign::Outcome& outcome, std::chrono::system_clock::time_point time) {
    const std::string hint = AccountHint(outcome.account.UserId);
    const std::string summary = "sign: " + std::to_string(outcome.failed.size()) + " of " +
                                std::to_string(outcome.steps) + " steps failed for account " + hint;
    json::Writer w;
    w.Raw("{\"text\":");
    w.String(summary);
    w.Raw(",\"account\":");
    w.String(hint);
    w.Raw(",\"time\":");
    w.String(Rfc3339Utc(time));
    w.Raw(",\"steps\":");
    w.Integer(static_cast<std::int64_t>(outcome.steps));
    w.Raw(",\"failed\":");
    w.Integer(static_cast<std::int64_t>(outcome.failed.size()));
    w.Raw(",\"failures\":[");
    for (std::size_t i = 0; i < outcome.failed.size(); ++i) {
        if (i) w.Raw(",");
        w.Raw("{\"step\":");
        w.String(outcome.failed[i].step);
        w.Raw(",\"error\":");
        w.String(WithoutCredentials(outcome.failed[i].error, outcome.account));
        w.Raw("}");
    }
    w.Raw("]}");
    return std::move(w.out());
}

std::string ReceiverOf(std::string_view url) { return http::OriginOf(url); }

sign::Error SendNotice(const NoticeSettings& settings, const std::string& body,
                       const std::function<void(std::chrono::milliseconds)>& wait) {
    http::Request request;
    request.url = settings.url;
    request.body = body;
    request.headers.push_back({"Content-Type", "application/json"});
    const Receiver receiver{.name = "notice", .secrets = {}};
    const http::Reply reply = Deliver(std::move(request), receiver, wait);
    if (reply.error) return NotSent(receiver, reply);
    if (reply.status < 200 || reply.status > 299)
        return NotTaken(receiver, ReceiverOf(settings.url) + " answered HTTP " + std::to_string(reply.status));
    return {};
}

}  // namespace report
