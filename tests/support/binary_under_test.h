#pragma once
// The sign binary a suite of tests runs: this build's (SIGN_BINARY, which the
// suite's target defines), or another variant of it (the static build) named
// by SIGN_BINARY_UNDER_TEST: every variant must pass the same tests.

#include <cstdlib>
#include <string>

namespace testsupport {

inline std::string BinaryUnderTest() {
    const char* other = std::getenv("SIGN_BINARY_UNDER_TEST");
    return (other && *other) ? other : SIGN_BINARY;
}

}  // namespace testsupport
