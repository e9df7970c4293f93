#pragma once
// SIGN_ENV_FILE: the account a run signs in, from a file of its own rather
// than the process environment. One engine runs many accounts this way: a
// Kubernetes Indexed Job mounts one key of a shard's Secret per pod, systemd
// hands a unit its credential file (LoadCredential=), Docker and Podman a
// secret under /run/secrets. The secrets then stay out of `systemctl show`
// and /proc/PID/environ.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace runs {

// The names an account file may set: what differs from one account to the
// next. Endpoints, proxies and the run's own switches are the engine's.
inline constexpr std::array<std::string_view, 7> kAccountSettings = {
    "userid", "token", "msdktoken", "gameroleid", "SIGN_NOTIFY_URL", "SIGN_NOTIFY", "SIGN_PING_URL",
};

// A run whose account file cannot be used ends with this status, whatever
// SIGN_FAILURE_EXIT says: the run did not take place at all.
inline constexpr int kFaultyAccountFileExit = 2;

// A larger file is a mistake (an account is a few hundred bytes), and the
// read stays bounded whatever the path names.
inline constexpr std::size_t kLongestAccountFile = std::size_t{64} << 10;

// An account file's content, or why it cannot be used. The form is the env
// files' one: one NAME=value a line, everything after the first '=' the
// value as it is (no quotes taken off), '#' lines and blank lines skipped,
// a CR before the line's end dropped. A problem names the file and the line,
// never a value; nothing of the file counts then.
struct AccountFile {
    std::vector<std::pair<std::string, std::string>> settings;  // in file order
    sign::Error problem;
    // No problem, and no setting: a vacant place (a shard's index with no
    // account yet).
    bool vacant() const { return !problem && settings.empty(); }
};
AccountFile ParseAccountFile(std::string_view path, std::string_view text);

// Reads the file at `path`: a regular file (a symbolic link to one, as
// Kubernetes mounts Secret keys, is followed) of at most kLongestAccountFile
// bytes. Never blocks on a FIFO or a device; a directory (what Kubernetes
// mounts for a key the Secret lacks), a missing or unreadable file is a
// problem.
AccountFile ReadAccountFile(const std::string& path);

// SIGN_ENV_FILE for one run, read when made: its settings win over the
// process environment until it goes, when the environment is as it was, so
// that a process serving many runs never carries one account into the next.
// Names for which `keep` holds (an invocation's own variables, which come
// last) are left as they are.
class AccountSettings {
public:
    enum class Use { None, Applied, Vacant, Faulty };
    explicit AccountSettings(const std::function<bool(const std::string& name)>& keep = {});
    ~AccountSettings();
    AccountSettings(const AccountSettings&) = delete;
    AccountSettings& operator=(const AccountSettings&) = delete;

    // None: SIGN_ENV_FILE is unset or empty.
    Use use() const { return use_; }
    // Whether the run is not to happen: a vacant or a faulty file.
    bool stopsTheRun() const { return use_ == Use::Vacant || use_ == Use::Faulty; }
    // Why not, as one log line: the file's problem, or "no account in FILE".
    const sign::Error& line() const { return line_; }

private:
    Use use_ = Use::None;
    sign::Error line_;
    // Each name set, and what it was before: absent when it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

}  // namespace runs
