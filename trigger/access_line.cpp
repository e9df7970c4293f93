#include "trigger/access_line.h"

#include <cstdio>

#include "common/one_line.h"

namespace trigger {

std::string Printable(std::string_view text) {
    std::string shown = sign::Printable(text, sign::Escape::Percent);
    return shown.empty() ? "-" : shown;
}

void LogAccess(const logline::Logger& log, std::string_view method, std::string_view target, int status,
               std::chrono::steady_clock::duration took) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3fs", std::chrono::duration<double>(took).count());
    log.Println(Printable(method), Printable(target.substr(0, target.find('?'))), status, std::string_view(seconds));
}

}  // namespace trigger
