#pragma once
// The error value every fallible step of the program returns: absent on
// success, or present with a message text. A present error may carry an empty
// text (a service refusal with an empty message still counts as a failure).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sign {

class Error {
public:
    Error() = default;  // absent
    static Error Of(std::string text) { return Error(std::move(text)); }

    explicit operator bool() const { return text_.has_value(); }
    bool present() const { return text_.has_value(); }
    // The message text; empty for an absent error.
    const std::string& text() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }
    // How a log line shows the error: "<nil>" when absent, else its text.
    std::string_view shown() const { return text_ ? std::string_view(*text_) : std::string_view("<nil>"); }

    friend bool operator==(const Error&, const Error&) = default;

private:
    explicit Error(std::string text) : text_(std::move(text)) {}
    std::optional<std::string> text_;
};

}  // namespace sign
