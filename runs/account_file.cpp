#include "runs/account_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/environment.h"
#include "common/file_descriptor.h"
#include "common/one_line.h"
#include "json/write.h"

namespace runs {
namespace {

constexpr std::string_view kNoRun = "; the run does not start";

std::string Shown(std::string_view path) { return "SIGN_ENV_FILE=" + json::Quote(path); }

sign::Error FileProblem(std::string_view path, std::string_view what) {
    return sign::Error::Of(Shown(path) + " " + std::string(what) + std::string(kNoRun));
}

sign::Error LineProblem(std::string_view path, std::size_t line, std::string_view what) {
    return sign::Error::Of(Shown(path) + " line " + std::to_string(line) + ": " + std::string(what) +
                           std::string(kNoRun));
}

bool IsAccountSetting(std::string_view name) {
    return std::find(kAccountSettings.begin(), kAccountSettings.end(), name) != kAccountSettings.end();
}

std::string AccountSettingNames() {
    std::string names;
    for (const std::string_view name : kAccountSettings) names += (names.empty() ? "" : ", ") + std::string(name);
    return names;
}

// A name as the environment's names go, short enough to be one: shown in a
// problem. Anything else before an '=' may be part of a secret.
bool IsPlainName(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (name.empty() || name.size() > 64 || !letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Skipped lines: blank ones, and comments ('#' after any blanks).
bool Skipped(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#';
}

}  // namespace

AccountFile ParseAccountFile(std::string_view path, std::string_view text) {
    AccountFile file;
    std::vector<std::size_t> lineOf;  // the line each setting came from
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (Skipped(line)) continue;
        const auto fail = [&](std::string_view what) {
            return AccountFile{.settings = {}, .problem = LineProblem(path, number, what)};
        };
        // No part of a line is shown but a known name: whatever else it
        // holds may be a secret.
        if (line.find('\0') != std::string_view::npos) return fail("holds a NUL character");
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return fail("is neither NAME=value nor a comment");
        const std::string_view name = line.substr(0, equals);
        if (!IsAccountSetting(name))
            return fail((IsPlainName(name) ? std::string(name) : std::string("the name before \"=\"")) +
                        " is not an account's setting (only " + AccountSettingNames() + ")");
        for (std::size_t i = 0; i < file.settings.size(); ++i)
            if (file.settings[i].first == name)
                return fail(std::string(name) + " is set again (first on line " + std::to_string(lineOf[i]) + ")");
        file.settings.emplace_back(std::string(name), std::string(line.substr(equals + 1)));
        lineOf.push_back(number);
    }
    return file;
}

AccountFile ReadAccountFile(const std::string& path) {
    const auto fail = [&path](std::string_view what) { return AccountFile{.settings = {}, .problem = FileProblem(path, what)}; };
    // O_NONBLOCK: opening a FIFO waits for a writer otherwise.
    const sign::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return fail("cannot be opened: " + std::string(std::strerror(errno)));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail("cannot be read: " + std::string(std::strerror(errno)));
    if (S_ISDIR(info.st_mode)) return fail("is a directory, not an account file (a key the Secret lacks?)");
    if (!S_ISREG(info.st_mode)) return fail("is not a regular file");
    const std::string over = "is over " + std::to_string(kLongestAccountFile >> 10) + " KiB";
    if (static_cast<std::size_t>(info.st_size) > kLongestAccountFile) return fail(over);
    // One byte more than the limit shows a file that grew since fstat.
    std::string text(kLongestAccountFile + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + length, text.size() - length);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("cannot be read: " + std::string(std::strerror(errno)));
        length += static_cast<std::size_t>(got);
    }
    if (length > kLongestAccountFile) return fail(over);
    text.resize(length);
    return ParseAccountFile(path, text);
}

AccountSettings::AccountSettings(const std::function<bool(const std::string& name)>& keep) {
    const std::string path = sign::GetEnvironment("SIGN_ENV_FILE");
    if (path.empty()) return;
    AccountFile file = ReadAccountFile(path);
    if (file.problem) {
        use_ = Use::Faulty;
        line_ = std::move(file.problem);
        return;
    }
    if (file.vacant()) {
        use_ = Use::Vacant;
        line_ = sign::Error::Of("no account in " + sign::OnOneLine(path));
        return;
    }
    use_ = Use::Applied;
    const std::lock_guard<std::mutex> hold(sign::EnvironmentLock());
    for (const auto& [name, value] : file.settings) {
        if (keep && keep(name)) continue;
        before_.emplace_back(name, sign::FindEnvironmentLocked(name.c_str()));
        // Names and values of a parsed file hold no NUL and names no '=':
        // only a want of memory fails here.
        sign::SetEnvironmentLocked(name, value);
    }
}

AccountSettings::~AccountSettings() {
    if (before_.empty()) return;
    const std::lock_guard<std::mutex> hold(sign::EnvironmentLock());
    for (const auto& [name, value] : before_) {
        if (value)
            sign::SetEnvironmentLocked(name, *value);
        else
            sign::UnsetEnvironmentLocked(name);
    }
}

}  // namespace runs
