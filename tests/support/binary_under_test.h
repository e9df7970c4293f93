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

// Whether the binary under test is this build's own and this build runs under
// a sanitizer. UndefinedBehaviorSanitizer's vptr check reads memory through a
// pipe of its own: with every descriptor taken it cannot, and reports a sound
// virtual call as "invalid vptr", so a test that drives sign to its
// descriptor limit tells nothing under it.
inline bool SanitizedBinaryUnderTest() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const char* other = std::getenv("SIGN_BINARY_UNDER_TEST");
    return !(other && *other);
#else
    return false;
#endif
}

}  // namespace testsupport
