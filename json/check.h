#pragma once
// The syntax check of a whole body: Validate, and the wording of the syntax
// error a decode met.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace json::detail {

inline constexpr std::size_t kMaxDepth = 10000;

// Absent when the body is exactly one JSON value, else the syntax error.
sign::Error Check(std::string_view body);

// How a syntax error shows an offending byte: between single quotes,
// escaped where it cannot be shown as it is.
std::string QuoteChar(unsigned char c);

}  // namespace json::detail
