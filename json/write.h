#pragma once
// A small JSON writer: one line, no white space. Records are written with
// every field in declaration order under its JSON member name; lists as
// arrays ([] when empty), absent any values as null, maps with their keys in
// byte order (a repeated key written once, with its later value).

#include <string>
#include <string_view>

#include "json/bind.h"

namespace json {

class Writer {
public:
    // What a string escapes beyond what JSON requires.
    enum class Escapes {
        // Also <, >, & and the two Unicode line separators, so that the text
        // is safe to embed in HTML and JavaScript: every request to the
        // service and the outcome document, whose bytes stay as they are.
        ForEmbedding,
        // Only what JSON requires: a body read by a JSON decoder alone (a
        // notice to a push service), where each of those would cost 6 bytes
        // of a limit the receiver counts on the body.
        JsonOnly,
    };
    Writer() = default;
    explicit Writer(Escapes escapes) : escapes_(escapes) {}

    void Raw(std::string_view text) { out_.append(text); }
    void String(std::string_view text);  // quoted and escaped
    void Number(double v);
    void Integer(std::int64_t v);
    void Fields(std::span<const Field> fields, const void* record);
    std::string& out() { return out_; }

private:
    std::string out_;
    Escapes escapes_ = Escapes::ForEmbedding;
};

template <Record T>
void write(Writer& w, const T& v) {
    static constexpr auto table = JsonMembers(static_cast<const T*>(nullptr));
    w.Fields(table.fields, &v);
}

template <class T>
void write(Writer& w, const std::vector<T>& list) {
    w.Raw("[");
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) w.Raw(",");
        write(w, list[i]);
    }
    w.Raw("]");
}

template <class T>
std::string ToJson(const T& value) {
    Writer w;
    write(w, value);
    return std::move(w.out());
}

// The text as a JSON string literal, quotes included.
std::string Quote(std::string_view text);

}  // namespace json
