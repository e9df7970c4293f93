#pragma once
// Decoding a reply body into a record.
//
// The whole body must be well-formed; on a syntax error nothing is stored.
// An object's members are matched to the record's fields (exact name, else
// the case-insensitive match, unless the record's table is Exact()), values
// of the wrong kind are skipped, and the first such mismatch is reported
// while everything else is stored. Unknown
// members are ignored. One pass checks the syntax and stores values together,
// into a copy of the record that is kept only when the body was well-formed.

#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/bind.h"

namespace json {

// Only the syntax check: absent when the body is exactly one JSON value
// (nested at most 10000 deep), else the syntax error.
sign::Error Validate(std::string_view body);

// A decode error's kind (sign::Error::kind) is Syntax for a body that is not
// well-formed (nesting too deep included), Mismatch for a value of the wrong
// kind, TooLarge for records past the budget.
//
// The kind's name as reports show it: "SyntaxError", "UnmarshalTypeError",
// "DecodeError" for any other; empty for no error.
std::string_view FailureName(const sign::Error& error);

namespace detail {
struct DecodeResult {
    sign::Error error;
    bool syntax = false;  // a syntax error (or the budget spent): drop what was stored
};
DecodeResult DecodeObject(std::string_view body, const TableView& table, void* object);
DecodeResult DecodeAny(std::string_view body, Any& value);
DecodeResult DecodeTextMap(std::string_view body, TextMap& map);
DecodeResult DecodeRawList(std::string_view body, std::vector<RawValue>& list);

// Decodes into a copy of `value`, kept unless the body is not well-formed.
template <class T, class Decoder>
sign::Error Kept(T& value, Decoder decode) {
    T decoded(value);  // a fresh record copies without allocating
    DecodeResult result = decode(decoded);
    if (!result.syntax) value = std::move(decoded);
    return std::move(result.error);
}
}  // namespace detail

template <Record T>
sign::Error Decode(std::string_view body, T& record) {
    static constexpr auto table = JsonMembers(static_cast<const T*>(nullptr));
    return detail::Kept(record, [&](T& r) { return detail::DecodeObject(body, table.View(), &r); });
}

inline sign::Error Decode(std::string_view body, Any& value) {
    return detail::Kept(value, [&](Any& v) { return detail::DecodeAny(body, v); });
}

inline sign::Error Decode(std::string_view body, TextMap& map) {
    return detail::Kept(map, [&](TextMap& m) { return detail::DecodeTextMap(body, m); });
}

// An array's elements, each kept as its JSON text (a JSON-RPC batch).
inline sign::Error Decode(std::string_view body, std::vector<RawValue>& list) {
    return detail::Kept(list, [&](std::vector<RawValue>& l) { return detail::DecodeRawList(body, l); });
}

}  // namespace json
