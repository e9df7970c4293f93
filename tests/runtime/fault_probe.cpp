// A program that ends by the fault its argument names, with sign's reports of
// fatal faults shown, as sign's own main shows them: what the tests of those
// reports run. "wait" writes "ready" and waits for a signal from outside.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "runtime/fault.h"

namespace {

volatile int g_zero = 0, g_dividend = 7;
int* volatile g_nowhere = nullptr;
volatile int g_depth_limit = 1 << 30;

// Sanitizers would report these faults themselves, before the signal.
#define SIGN_UNSANITIZED __attribute__((noinline, no_sanitize("address", "undefined")))

[[gnu::noinline]] void ThrowUncaught() { throw std::runtime_error("disk full\nat noon"); }
[[gnu::noinline]] void TerminateWithoutException() { std::terminate(); }
[[gnu::noinline]] void Abort() { std::abort(); }
SIGN_UNSANITIZED int ReadThroughNull() { return *g_nowhere; }
SIGN_UNSANITIZED int DivideByZero() { return g_dividend / g_zero; }
[[gnu::noinline]] void IllegalInstruction() { __builtin_trap(); }
SIGN_UNSANITIZED int Overflow(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == g_depth_limit) return frame[0];
    return Overflow(depth + 1) + frame[0];
}
[[gnu::noinline]] void WaitForSignal() {
    constexpr std::string_view kReady = "ready\n";
    if (::write(STDERR_FILENO, kReady.data(), kReady.size()) < 0) return;
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    runtime::ShowFatalFaults();
    const std::string_view fault = argc > 1 ? argv[1] : "";
    if (fault == "throw") ThrowUncaught();
    if (fault == "terminate") TerminateWithoutException();
    if (fault == "abort") Abort();
    if (fault == "null") return ReadThroughNull();
    if (fault == "divide") return DivideByZero();
    if (fault == "trap") IllegalInstruction();
    if (fault == "overflow") return Overflow(0);
    if (fault == "thread-overflow") {
        // As a run goes in HTTP trigger and serverless mode: on a thread of
        // its own.
        std::thread([] {
            runtime::ShowFatalFaultsOnThisThread();
            Overflow(0);
        }).join();
    }
    if (fault == "wait") WaitForSignal();
    std::fprintf(stderr, "usage: fault-probe throw|terminate|abort|null|divide|trap|overflow|thread-overflow|wait\n");
    return 2;
}
