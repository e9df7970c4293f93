#pragma once
// What a daily run did: how many steps it ran and which of them failed, each
// with its error text. A step failed when its call returned an error value;
// the feed fetch and the sign-in count like every other step here, although
// their errors are never logged.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "signListJson/records.h"

namespace sign {

struct FailedStep {
    std::string step;   // "feed", "share", "start-game", "like 3", "browse 3", "sign-in", "reward 2019071900007"
    std::string error;  // the error value's text, possibly empty
    friend bool operator==(const FailedStep&, const FailedStep&) = default;
};

struct Outcome {
    std::size_t steps = 0;
    std::vector<FailedStep> failed;
    // The credentials the run used, so that whatever leaves the process can
    // be checked for them.
    Data account;

    bool AnyFailed() const { return !failed.empty(); }

    // Counts the step, keeps it when it failed, and hands the error on to
    // the step's log line.
    const Error& Step(std::string_view step, const Error& error) {
        ++steps;
        if (error) failed.push_back({std::string(step), error.text()});
        return error;
    }
    template <class Item>
    const Error& Step(std::string_view step, const Item& item, const Error& error) {
        ++steps;
        if (error) failed.push_back({std::string(step) + " " + ItemText(item), error.text()});
        return error;
    }

private:
    static std::string ItemText(std::string_view text) { return std::string(text); }
    static std::string ItemText(std::size_t position) { return std::to_string(position); }
};

}  // namespace sign
