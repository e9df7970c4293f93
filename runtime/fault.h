#pragma once
// How a caught fault is described in an error report: its message, the
// unqualified name of its type, and the stack frames of the catching thread.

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

}  // namespace runtime
