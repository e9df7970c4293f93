#include "report/targets.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "http/url.h"
#include "report/delivery.h"
#include "report/receivers.h"

namespace report {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsSchemeCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The scheme at the start of `text` when a "://" follows it; empty otherwise.
std::string_view SchemeAt(std::string_view text) {
    const std::size_t end = text.find("://");
    if (end == std::string_view::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), IsSchemeCharacter))
        return {};
    return text.substr(0, end);
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The scheme as a line about the target may show it: a scheme's characters,
// at most 16 of them; anything else could be a pasted secret.
std::string ShownScheme(std::string_view target) {
    const std::string_view scheme = SchemeAt(target);
    if (scheme.empty() || scheme.size() > 16) return "no scheme";
    return Lower(scheme);
}

std::vector<std::string> DecodedParts(std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) parts.push_back(http::PercentDecoded(path.substr(at, end - at)));
        at = end + 1;
    }
    return parts;
}

// The part of a target between "://" and the first '/', '?' or '#'.
std::string_view AuthorityOf(std::string_view url) {
    std::string_view rest = url.substr(url.find("://") + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

bool ReadByHost(std::string_view url, Target& target) {
    const std::optional<http::UrlParts> read = http::ReadUrl(url);
    if (!read) return false;
    target.user = read->user;
    target.password = read->password;
    target.parts = DecodedParts(read->path);
    target.query = read->query;
    target.host = read->host + (read->port ? ":" + std::to_string(read->port) : "");
    target.plain = target.row->plain;
    if (target.parts.empty() && !target.row->host.empty() && read->port == 0 && read->user.empty()) {
        // "ntfy://TOPIC": the receiver's own host, and the part where a host
        // would be is the first part, with its case.
        target.parts.push_back(http::PercentDecoded(AuthorityOf(url)));
        target.host = std::string(target.row->host);
        target.plain = false;
    }
    return true;
}

bool ReadByToken(std::string_view url, Target& target) {
    std::string_view rest = url.substr(url.find("://") + 3);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return false;
    if (const std::size_t query = rest.find('?'); query != std::string_view::npos) {
        target.query = std::string(rest.substr(query + 1));
        rest = rest.substr(0, query);
    }
    const std::size_t first_end = std::min(rest.find('/'), rest.size());
    if (const std::size_t at = rest.substr(0, first_end).rfind('@'); at != std::string_view::npos) {
        target.user = http::PercentDecoded(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    target.parts = DecodedParts(rest);
    target.host = target.row->hostOf ? target.row->hostOf(target.parts) : std::string(target.row->host);
    return true;
}

// The URL's own secrets (report/delivery.h), and what this reading made of
// them: the decoded user info and parts, and a token-based target's first
// part, which stands where a host would.
void AddSecrets(Target& target, std::string_view url) {
    AddUrlSecrets(target.secrets, url);
    target.secrets.Add(target.user);
    target.secrets.Add(target.password);
    for (const std::string& part : target.parts)
        if (part.size() >= kShortestSecretPiece) target.secrets.Add(part);
    if (target.row->reading == Reading::Token) {
        const std::string_view authority = AuthorityOf(url);
        const std::size_t at = authority.rfind('@');
        target.secrets.Add(at == std::string_view::npos ? authority : authority.substr(at + 1));
    }
    target.secrets.Add(target.query);
}

std::optional<sign::Error> Read(std::string_view text, std::size_t position, Target& target) {
    const std::string scheme = ShownScheme(text);
    const std::string name = "notice " + std::to_string(position) + " (" + scheme + ")";
    target.position = position;
    target.row = RowFor(scheme);
    if (!target.row)
        return sign::Error::Of("SIGN_NOTIFY_URL: " + name + " names no receiver this program knows; it gets no notice");
    target.url = std::string(text);
    const bool read = target.row->reading == Reading::Host ? ReadByHost(text, target) : ReadByToken(text, target);
    const bool complete = read && target.parts.size() >= target.row->minParts &&
                          target.parts.size() <= target.row->maxParts && (!target.row->needsUser || !target.user.empty()) &&
                          (!target.row->complete || target.row->complete(target));
    if (!complete)
        return sign::Error::Of("SIGN_NOTIFY_URL: " + name + " cannot be read as " + std::string(target.row->form) +
                               "; it gets no notice");
    AddSecrets(target, text);
    return std::nullopt;
}

}  // namespace

std::string Target::Name() const {
    return "notice " + std::to_string(position) + " (" + std::string(row ? row->scheme : "?") + ", " + host + ")";
}

std::vector<std::string_view> SplitTargets(std::string_view setting) {
    std::vector<std::string_view> targets;
    std::size_t start = 0;
    const auto end_here = [&](std::size_t end) {
        if (end > start) targets.push_back(setting.substr(start, end - start));
        start = end + 1;
    };
    for (std::size_t at = 0; at < setting.size(); ++at) {
        if (IsSpace(setting[at])) {
            end_here(at);
        } else if (setting[at] == ',') {
            std::size_t next = at + 1;
            while (next < setting.size() && IsSpace(setting[next])) ++next;
            if (!SchemeAt(setting.substr(next)).empty()) end_here(at);
        }
    }
    end_here(setting.size());
    return targets;
}

TargetList ReadTargets(std::string_view setting) {
    TargetList list;
    const std::vector<std::string_view> written = SplitTargets(setting);
    if (written.size() > kMaxTargets)
        list.problems.push_back(sign::Error::Of(
            "SIGN_NOTIFY_URL names " + std::to_string(written.size()) + " targets; the first " +
            std::to_string(kMaxTargets) + " get the notice, " + std::to_string(written.size() - kMaxTargets) +
            " are left out"));
    for (std::size_t i = 0; i < written.size() && i < kMaxTargets; ++i) {
        Target target;
        if (std::optional<sign::Error> problem = Read(written[i], i + 1, target)) {
            list.problems.push_back(std::move(*problem));
        } else {
            list.targets.push_back(std::move(target));
        }
    }
    return list;
}

}  // namespace report
