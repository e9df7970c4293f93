#pragma once
// The outcome document a run's notice and HTTP trigger mode's answers carry,
// read back into records so that tests compare its members rather than its
// text.

#include <cstdint>
#include <string>
#include <vector>

#include "json/bind.h"

namespace testsupport {

struct FailedStepDocument {
    std::string step;
    std::string error;
};
constexpr auto JsonMembers(const FailedStepDocument*) {
    using F = FailedStepDocument;
    return json::Members<F>("FailedStepDocument", json::Member<&F::step>("step"), json::Member<&F::error>("error"));
}

struct OutcomeDocument {
    std::string account;
    std::int64_t steps = 0;
    std::int64_t failed = 0;
    std::vector<FailedStepDocument> failures;
};
constexpr auto JsonMembers(const OutcomeDocument*) {
    using O = OutcomeDocument;
    return json::Members<O>("OutcomeDocument", json::Member<&O::account>("account"),
                            json::Member<&O::steps>("steps"), json::Member<&O::failed>("failed"),
                            json::Member<&O::failures>("failures"));
}

}  // namespace testsupport
