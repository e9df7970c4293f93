#pragma once
// The syntax check that runs over a whole body before anything is stored.
// Besides the verdict it can record, for every array and object in opening
// order, where it ends and how many elements it holds: the binder uses that
// to size lists exactly and to skip unwanted values in one step.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace json::detail {

inline constexpr std::size_t kMaxDepth = 10000;

struct Container {
    std::size_t end = 0;    // offset just past the closing bracket
    std::size_t count = 0;  // elements or members
    std::size_t next = 0;    // index of the first container after this one's subtree
    std::size_t values = 0;  // values inside, at every depth (itself not counted)
    std::size_t parent = 0;  // index of the enclosing container (while checking)
};

// Absent when the body is exactly one JSON value, else the syntax error.
// With `index`, records the containers as described above.
sign::Error Check(std::string_view body, std::vector<Container>* index);

// How a syntax error shows an offending byte: between single quotes,
// escaped where it cannot be shown as it is.
std::string QuoteChar(unsigned char c);

}  // namespace json::detail
