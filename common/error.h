#pragma once
// The error value every fallible step of the program returns: absent on
// success, or present with a kind and its parts. It becomes text only where
// a log line, a notice or an answer is written (text(), shown()); code that
// acts on an error asks its kind, never its wording.
//
// An error made from a text alone (Error::Of(text)) is of kind Other and its
// text is its one part. A present error may read as an empty text (a service
// refusal with an empty message still counts as a failure).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sign {

enum class ErrorKind {
    None,      // no error
    Other,     // known by its text alone
    Syntax,    // input that is not well-formed
    Mismatch,  // a value of another kind than the field it was meant for
    TooLarge,  // input that would take more than its limit
    Request,   // a request that failed: its method, its URL and what went wrong
};

class Error {
public:
    using Parts = std::vector<std::string>;
    // How the parts of one kind of error read; kept beside the code that
    // makes them, so every wording has one place.
    using Wording = std::string (*)(std::span<const std::string> parts);

    Error() = default;  // absent
    static Error Of(std::string text) { return Error(Value{ErrorKind::Other, nullptr, std::move(text), {}}); }
    static Error Of(ErrorKind kind, Wording wording, Parts parts) {
        return Error(Value{kind, wording, {}, std::move(parts)});
    }

    explicit operator bool() const { return value_.has_value(); }
    bool present() const { return value_.has_value(); }
    ErrorKind kind() const { return value_ ? value_->kind : ErrorKind::None; }
    // What the error was made of; none for an absent error.
    std::span<const std::string> parts() const {
        if (!value_) return {};
        if (value_->wording == nullptr) return {&value_->text, 1};
        return value_->parts;
    }
    // The text as it is written out; empty for an absent error.
    std::string text() const {
        if (!value_) return {};
        return value_->wording != nullptr ? value_->wording(value_->parts) : value_->text;
    }
    // How a log line shows the error: "<nil>" when absent, else its text.
    std::string shown() const { return value_ ? text() : std::string("<nil>"); }

    // Two errors are equal when both are absent, or both have one kind and
    // read the same.
    friend bool operator==(const Error& a, const Error& b) {
        return a.kind() == b.kind() && a.present() == b.present() && a.text() == b.text();
    }

private:
    struct Value {
        ErrorKind kind;
        Wording wording;  // null: `text` is the text
        // A text alone is held as it is, so that a short one (the "out of
        // memory" of a failed allocation) needs no allocation of its own.
        std::string text;
        Parts parts;
    };
    explicit Error(Value value) : value_(std::move(value)) {}
    std::optional<Value> value_;
};

}  // namespace sign
