#include "trigger/access_line.h"

#include <algorithm>
#include <cstdio>

#include "common/one_line.h"

namespace trigger {

std::string Printable(std::string_view text) {
    std::string shown = sign::Printable(text, sign::Escape::Percent);
    return shown.empty() ? "-" : shown;
}

namespace {

// The target without its query, and without the user information of an
// absolute form ("http://user:password@host/"): the caller's credentials,
// which no line shows.
std::string Shown(std::string_view target) {
    target = target.substr(0, target.find('?'));
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::string(target);
    const std::size_t authority = scheme + 3;
    const std::size_t end = std::min(target.find('/', authority), target.size());
    const std::size_t at = target.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos) return std::string(target);
    return std::string(target.substr(0, authority)) + std::string(target.substr(authority + at + 1));
}

}  // namespace

void LogAccess(const logline::Logger& log, std::string_view method, std::string_view target, int status,
               std::chrono::steady_clock::duration took) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3fs", std::chrono::duration<double>(took).count());
    log.Println(Printable(method), Printable(Shown(target)), status, std::string_view(seconds));
}

}  // namespace trigger
