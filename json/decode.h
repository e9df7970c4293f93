#pragma once
// Decoding a reply body into a record.
//
// The whole body is validated first; on a syntax error nothing is stored.
// Then an object's members are matched to the record's fields (exact name,
// else the first case-insensitive match), values of the wrong kind are
// skipped, and the first such mismatch is reported while everything else is
// stored. Unknown members are ignored.

#include <string_view>

#include "common/error.h"
#include "json/bind.h"

namespace json {

// Only the syntax check: absent when the body is exactly one JSON value
// (nested at most 10000 deep), else the syntax error.
sign::Error Validate(std::string_view body);

// What kind of failure a decode error is. The decoder's error texts are
// fixed, so the kind is told from the text.
enum class Failure { None, Syntax, Mismatch, Other };
Failure FailureOf(const sign::Error& error);
// The kind's name as reports show it: "SyntaxError", "UnmarshalTypeError",
// "DecodeError"; empty for None.
std::string_view FailureName(Failure kind);

namespace detail {
sign::Error DecodeObject(std::string_view body, std::string_view record, std::span<const Field> fields,
                         void* object);
sign::Error DecodeAny(std::string_view body, Any& value);
sign::Error DecodeTextMap(std::string_view body, TextMap& map);
}  // namespace detail

template <Record T>
sign::Error Decode(std::string_view body, T& record) {
    static constexpr auto table = JsonMembers(static_cast<const T*>(nullptr));
    return detail::DecodeObject(body, table.record, table.fields, &record);
}

inline sign::Error Decode(std::string_view body, Any& value) { return detail::DecodeAny(body, value); }
inline sign::Error Decode(std::string_view body, TextMap& map) { return detail::DecodeTextMap(body, map); }

}  // namespace json
