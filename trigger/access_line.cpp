#include "trigger/access_line.h"

#include <cstdio>

namespace trigger {

std::string Printable(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            shown += escaped;
        }
    }
    return shown.empty() ? "-" : shown;
}

void LogAccess(const logline::Logger& log, std::string_view method, std::string_view target, int status,
               std::chrono::steady_clock::duration took) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3fs", std::chrono::duration<double>(took).count());
    log.Println(Printable(method), Printable(target.substr(0, target.find('?'))), status, std::string_view(seconds));
}

}  // namespace trigger
