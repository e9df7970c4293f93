#pragma once
// The process environment, read and written under one lock. getenv and
// setenv are not safe against each other: a setenv may move the table that
// a getenv on another thread is walking. Every read or write of a variable
// that can overlap an invocation's writes goes through here.

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace sign {

// The one process-wide lock that guards the environment.
inline std::mutex& EnvironmentLock() {
    static std::mutex lock;
    return lock;
}

// The variable's value; empty when it is unset.
inline std::string GetEnvironment(const char* name) {
    const std::lock_guard<std::mutex> hold(EnvironmentLock());
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The variable's value, or none when it is unset (not the same as empty).
// The caller holds EnvironmentLock().
inline std::optional<std::string> FindEnvironmentLocked(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Sets the variable, replacing an earlier value. False when the environment
// refuses the pair (an empty name, a name holding '=' or a NUL character, a
// value holding a NUL character); nothing is changed then. The caller holds
// EnvironmentLock().
inline bool SetEnvironmentLocked(const std::string& name, const std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
        return false;
    }
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

// Removes the variable. The caller holds EnvironmentLock().
inline void UnsetEnvironmentLocked(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace sign
