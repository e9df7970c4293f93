#pragma once
// How a fault is shown. A caught one: in an error report, with its message,
// the unqualified name of its type and the stack frames of the catching
// thread; or as one line's text. One that ends the process (an exception
// nothing catches, a fatal signal): on standard error, with the frames of the
// thread it struck, before the process ends as it would have.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/invocation.h"

namespace runtime {

// Return addresses taken for a report.
inline constexpr std::size_t kMaxFrames = 32;

// The value an exception carries, as text: what() for a std::exception, the
// text itself for a thrown string, a fixed text for anything else.
std::string MessageOf(std::exception_ptr fault);

// The name of the type of the exception being handled, demangled and without
// namespaces: "runtime_error". Only inside a catch block.
std::string CurrentFaultType();

// A demangled function name as a label: without namespaces, enclosing
// classes, parameters, qualifiers and return type.
//   "void sign::(anonymous namespace)::Run<int>(int) const" -> "Run<int>"
std::string LabelOf(std::string_view function);

// A source path relative to `root` (which ends in '/'); a path outside it
// stays whole.
std::string PathFrom(std::string_view file, std::string_view root);

// The report of the fault being handled, with the frames of `addresses`
// (innermost first). Only inside a catch block.
ErrorReport FaultReport(const std::vector<const void*>& addresses);

// The fault being handled on one line: its type, demangled in full, and its
// message ("std::runtime_error: disk full"). Only inside a catch block.
std::string CurrentFaultText();

// Shows the faults that end the process, from here on. std::terminate (an
// exception nothing catches) writes
//
//   sign: terminate: std::runtime_error: disk full
//     at __terminate
//     at terminate
//     at __cxa_throw
//     at Save (path/of/the/thrower.cpp:24)
//     ...
//
// and ends with SIGABRT; SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT write
//
//   sign: fatal signal SIGSEGV (segmentation fault) at address 0x0
//     at Read (path/of/the/faulting.cpp:27)
//     ...
//
// and end the process by the same signal, as its default action would have.
// The frames are those of the thread it struck, innermost first, with the
// source file and line where the debug information has them. A signal is
// handled with async-signal-safe calls only, on an alternate stack of the
// thread it struck (so that a stack overflow there is shown too). Call it
// once, first thing in main; it gives the main thread its alternate stack.
void ShowFatalFaults();

// Gives the calling thread an alternate stack for the fault reports, kept
// until the thread ends, unless it has one with as much room: a signal's
// alternate stack is the thread's own, so a stack overflow on a thread
// without one ends the process with no report at all. Call it first thing on
// every thread a run goes on.
void ShowFatalFaultsOnThisThread();

}  // namespace runtime
