#include "json/decode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "json/check.h"
#include "json/text.h"

namespace json {

// One decode of one validated body: the cursor, the container index from the
// syntax check, the member path for mismatch texts and the first mismatch.
class Decoding {
public:
    Decoding(std::string_view body, std::string_view record)
        : p_(reinterpret_cast<const unsigned char*>(body.data())), n_(body.size()), record_(record) {}

    sign::Error Check() {
        // Replies hold about one array or object per hundred bytes; room for
        // that up front spares the index most of its regrowth.
        index_.reserve(n_ / 96 + 8);
        return detail::Check({reinterpret_cast<const char*>(p_), n_}, &index_);
    }
    sign::Error TakeMismatch() { return std::move(mismatch_); }

    unsigned char Peek() {
        SkipSpace();
        return p_[pos_];
    }
    void SkipSpace() {
        // Replies rarely hold white space between tokens: one test for that.
        while (pos_ < n_ && p_[pos_] <= ' ' &&
               (p_[pos_] == ' ' || p_[pos_] == '\t' || p_[pos_] == '\n' || p_[pos_] == '\r'))
            ++pos_;
    }
    void Skip();
    // Skips the value at the cursor and records it as a mismatch against a
    // field of the given kind.
    void Mismatch(std::string_view field_kind) {
        NoteMismatch(MetKind(Peek()), field_kind);
        Skip();
    }
    void NoteMismatch(std::string_view met, std::string_view field_kind);

    std::string_view NumberToken();
    void Integer(std::int64_t& field);
    void Text(std::string& field) { pos_ = detail::DecodeString(p_, n_, pos_, field); }
    bool Boolean() {
        const bool value = p_[pos_] == 't';
        pos_ += value ? 4 : 5;
        return value;
    }
    void SkipNull() { pos_ += 4; }
    void BuildAny(Any& field);
    void Texts(TextMap& field);
    void Raw(RawValue& field) {
        const std::size_t start = pos_;
        Skip();
        field.text.assign(reinterpret_cast<const char*>(p_ + start), pos_ - start);
    }
    // At a member's name: reads it and the colon after it. The name stays
    // valid until the next member name is read.
    std::string_view MemberName();
    void Object(std::span<const Field> fields, void* object, Binder& binder);
    std::size_t Enter() {
        ++pos_;
        return index_[cursor_++].count;
    }
    bool NextElement() {
        SkipSpace();
        const unsigned char c = p_[pos_];
        if (c == ']') {
            ++pos_;
            return false;
        }
        if (c == ',') ++pos_;
        return true;
    }

    void PushPath(std::string_view name) {
        if (depth_ < path_.size()) path_[depth_] = name;
        ++depth_;
    }
    void PopPath() { --depth_; }

private:
    static std::string_view MetKind(unsigned char c);
    const Field* Find(std::span<const Field> fields, std::string_view key, std::size_t hint) const;

    const unsigned char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    std::vector<detail::Container> index_;
    std::size_t cursor_ = 0;  // next container of index_ the cursor will meet
    std::string_view record_;
    std::array<std::string_view, 16> path_{};  // records nest only a few levels
    std::size_t depth_ = 0;
    sign::Error mismatch_;
    std::string key_;  // scratch for member names with escapes
};

std::string_view Decoding::MetKind(unsigned char c) {
    switch (c) {
        case '"': return "string";
        case '{': return "object";
        case '[': return "array";
        case 't': case 'f': return "bool";
        case 'n': return "null";
        default: return "number";
    }
}

void Decoding::NoteMismatch(std::string_view met, std::string_view field_kind) {
    if (mismatch_) return;
    std::string text = "json: cannot unmarshal ";
    text += met;
    if (depth_ == 0 && !record_.empty()) {
        text += " into record ";
        text += record_;
    } else if (depth_ == 0) {
        text += " into value of kind ";
        text += field_kind;
    } else {
        text += " into field ";
        text += record_;
        for (std::size_t i = 0; i < depth_ && i < path_.size(); ++i) {
            if (i > 0 || !record_.empty()) text += '.';
            text += path_[i];
        }
        text += " of kind ";
        text += field_kind;
    }
    mismatch_ = sign::Error::Of(std::move(text));
}

void Decoding::Skip() {
    const unsigned char c = Peek();
    switch (c) {
        case '{':
        case '[': {
            const detail::Container& box = index_[cursor_];
            pos_ = box.end;
            cursor_ = box.next;
            return;
        }
        case '"': pos_ = detail::SkipString(p_, n_, pos_); return;
        case 't': case 'n': pos_ += 4; return;
        case 'f': pos_ += 5; return;
        default: NumberToken(); return;
    }
}

std::string_view Decoding::NumberToken() {
    const std::size_t start = pos_;
    while (pos_ < n_) {
        const unsigned char c = p_[pos_];
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
            ++pos_;
        } else {
            break;
        }
    }
    return {reinterpret_cast<const char*>(p_ + start), pos_ - start};
}

void Decoding::Integer(std::int64_t& field) {
    const std::string_view token = NumberToken();
    const bool negative = token[0] == '-';
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (std::size_t i = negative ? 1 : 0; i < token.size() && fits; ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') {
            fits = false;  // a fraction or an exponent
        } else if (magnitude > (UINT64_MAX - 9) / 10) {
            fits = false;
        } else {
            magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        }
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (!fits || magnitude > limit) {
        std::string met = "number ";
        met += token;
        NoteMismatch(met, "integer");
        return;
    }
    field = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

const Field* Decoding::Find(std::span<const Field> fields, std::string_view key, std::size_t hint) const {
    // Replies mostly list their members in declaration order: try the field
    // after the last match first, then all of them.
    if (hint < fields.size() && fields[hint].name == key) return &fields[hint];
    for (const Field& f : fields) {
        if (f.name == key) return &f;
    }
    // Ignoring case: ASCII letters match their other case, the Kelvin sign
    // matches k and the long s matches s. Field names are plain ASCII, so an
    // all-ASCII key can only match a name of its own length.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; };
    const bool ascii = detail::AsciiRun(reinterpret_cast<const unsigned char*>(key.data()), key.size()) == key.size();
    for (const Field& f : fields) {
        if (ascii && f.name.size() != key.size()) continue;
        std::size_t i = 0, j = 0;
        for (; i < key.size() && j < f.name.size(); ++j) {
            const unsigned char k = static_cast<unsigned char>(key[i]);
            const unsigned char want = lower(static_cast<unsigned char>(f.name[j]));
            if (k < 0x80 && lower(k) == want) {
                i += 1;
            } else if (want == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
                i += 3;
            } else if (want == 's' && key.substr(i, 2) == "\xc5\xbf") {
                i += 2;
            } else {
                break;
            }
        }
        if (i == key.size() && j == f.name.size()) return &f;
    }
    return nullptr;
}

void Decoding::Object(std::span<const Field> fields, void* object, Binder& binder) {
    Enter();
    std::size_t hint = 0;
    for (;;) {
        SkipSpace();
        if (p_[pos_] == '}') {
            ++pos_;
            return;
        }
        if (p_[pos_] == ',') {
            ++pos_;
            SkipSpace();
        }
        const std::string_view key = MemberName();
        const Field* field = Find(fields, key, hint);
        if (!field) {
            Skip();
            continue;
        }
        hint = static_cast<std::size_t>(field - fields.data()) + 1;
        PushPath(field->name);
        field->bind(binder, object);
        PopPath();
    }
}

std::string_view Decoding::MemberName() {
    // Used in place unless it holds escapes or non-ASCII bytes that need
    // decoding first.
    std::string_view key;
    const std::size_t start = pos_ + 1;
    const std::size_t run = detail::AsciiRun(p_ + start, n_ - start);
    if (p_[start + run] == '"') {
        key = {reinterpret_cast<const char*>(p_ + start), run};
        pos_ = start + run + 1;
    } else {
        pos_ = detail::DecodeString(p_, n_, pos_, key_);
        key = key_;
    }
    SkipSpace();
    ++pos_;  // colon
    return key;
}

void Decoding::Texts(TextMap& field) {
    Enter();
    for (;;) {
        SkipSpace();
        if (p_[pos_] == '}') {
            ++pos_;
            return;
        }
        if (p_[pos_] == ',') {
            ++pos_;
            SkipSpace();
        }
        const std::string_view key = MemberName();
        const unsigned char c = Peek();
        if (c == '"') {
            Text(field[std::string(key)]);
        } else if (c == 'n') {
            SkipNull();
        } else {
            PushPath(key);
            Mismatch("text");
            PopPath();
        }
    }
}

void Decoding::BuildAny(Any& field) {
    std::vector<Any::Node> nodes;
    const unsigned char first = Peek();
    nodes.reserve(first == '[' || first == '{' ? index_[cursor_].values + 1 : 1);
    std::vector<std::size_t> open;  // indices of the lists and maps being filled
    std::string key;
    bool has_key = false;
    for (;;) {
        // One value at the cursor.
        const unsigned char c = Peek();
        Any::Node& node = nodes.emplace_back();
        if (has_key) {
            node.key = std::move(key);
            has_key = false;
        }
        switch (c) {
            case '"':
                node.type = Any::Type::Text;
                pos_ = detail::DecodeString(p_, n_, pos_, node.text);
                break;
            case 't':
            case 'f':
                node.type = Any::Type::Boolean;
                node.boolean = Boolean();
                break;
            case 'n':
                SkipNull();
                break;
            case '[':
            case '{':
                node.type = c == '[' ? Any::Type::List : Any::Type::Map;
                Enter();
                open.push_back(nodes.size() - 1);
                break;
            default: {
                const std::string_view token = NumberToken();
                double value = 0;
                const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
                if (ec == std::errc::result_out_of_range) {
                    // Too small rounds to zero (or a subnormal), as it
                    // should; too large is a mismatch.
                    value = std::strtod(std::string(token).c_str(), nullptr);
                }
                if (std::isinf(value)) {
                    NoteMismatch("number " + std::string(token), "any");
                    // A mismatch leaves a field as it was; inside a list
                    // or map the element stays absent.
                    if (open.empty()) return;
                } else {
                    node.type = Any::Type::Number;
                    node.number = value;
                }
            }
        }
        // Close every container that ends here, then find the next value.
        for (;;) {
            if (open.empty()) {
                field = Any(std::move(nodes));
                return;
            }
            const std::size_t top = open.back();
            SkipSpace();
            const unsigned char next = p_[pos_];
            if (next == ']' || next == '}') {
                ++pos_;
                nodes[top].extent = static_cast<std::uint32_t>(nodes.size() - top);
                open.pop_back();
                continue;
            }
            if (next == ',') {
                ++pos_;
                SkipSpace();
            }
            if (nodes[top].type == Any::Type::Map) {
                pos_ = detail::DecodeString(p_, n_, pos_, key);
                has_key = true;
                SkipSpace();
                ++pos_;  // colon
            }
            break;
        }
    }
}

// The binder's operations, as the bind functions in bind.h use them.

void Binder::Bind(std::int64_t& field) {
    const unsigned char c = d_.Peek();
    if (c == 'n') return d_.SkipNull();
    if (c == '-' || (c >= '0' && c <= '9')) return d_.Integer(field);
    d_.Mismatch("integer");
}

void Binder::Bind(std::string& field) {
    const unsigned char c = d_.Peek();
    if (c == 'n') return d_.SkipNull();
    if (c == '"') return d_.Text(field);
    d_.Mismatch("text");
}

void Binder::Bind(bool& field) {
    const unsigned char c = d_.Peek();
    if (c == 'n') return d_.SkipNull();
    if (c == 't' || c == 'f') {
        field = d_.Boolean();
        return;
    }
    d_.Mismatch("boolean");
}

void Binder::Bind(Any& field) {
    if (d_.Peek() == 'n') {
        d_.SkipNull();
        field = Any();
        return;
    }
    d_.BuildAny(field);
}

void Binder::Bind(EmptyObject&) {
    const unsigned char c = d_.Peek();
    if (c == 'n') return d_.SkipNull();
    if (c == '{') return d_.Skip();
    d_.Mismatch("object");
}

void Binder::Bind(TextMap& field) {
    const unsigned char c = d_.Peek();
    if (c == 'n') {
        d_.SkipNull();
        field.clear();
        return;
    }
    if (c == '{') return d_.Texts(field);
    d_.Mismatch("object");
}

void Binder::Bind(RawValue& field) {
    d_.Peek();
    d_.Raw(field);
}

void Binder::BindObject(std::string_view, std::span<const Field> fields, void* object) {
    const unsigned char c = d_.Peek();
    if (c == 'n') return d_.SkipNull();
    if (c == '{') return d_.Object(fields, object, *this);
    d_.Mismatch("object");
}

Binder::ListStart Binder::BeginList(std::size_t& size) {
    const unsigned char c = d_.Peek();
    if (c == 'n') {
        d_.SkipNull();
        return ListStart::Null;
    }
    if (c == '[') {
        size = d_.Enter();
        return ListStart::Array;
    }
    d_.Mismatch("list");
    return ListStart::Mismatch;
}

bool Binder::NextElement() { return d_.NextElement(); }

sign::Error Validate(std::string_view body) { return detail::Check(body, nullptr); }

Failure FailureOf(const sign::Error& error) {
    if (!error) return Failure::None;
    const std::string& text = error.text();
    if (text.starts_with("invalid character ") || text == "unexpected end of JSON input") return Failure::Syntax;
    if (text.starts_with("json: cannot unmarshal ")) return Failure::Mismatch;
    return Failure::Other;
}

std::string_view FailureName(Failure kind) {
    switch (kind) {
        case Failure::None: return "";
        case Failure::Syntax: return "SyntaxError";
        case Failure::Mismatch: return "UnmarshalTypeError";
        case Failure::Other: break;
    }
    return "DecodeError";
}

namespace detail {

sign::Error DecodeObject(std::string_view body, std::string_view record, std::span<const Field> fields,
                         void* object) {
    Decoding d(body, record);
    if (sign::Error e = d.Check()) return e;
    Binder binder(d);
    const unsigned char c = d.Peek();
    if (c == '{') {
        d.Object(fields, object, binder);
    } else if (c != 'n') {
        d.Mismatch("object");
    }
    return d.TakeMismatch();
}

sign::Error DecodeAny(std::string_view body, Any& value) {
    Decoding d(body, {});
    if (sign::Error e = d.Check()) return e;
    Binder binder(d);
    binder.Bind(value);
    return d.TakeMismatch();
}

sign::Error DecodeTextMap(std::string_view body, TextMap& map) {
    Decoding d(body, {});
    if (sign::Error e = d.Check()) return e;
    Binder binder(d);
    binder.Bind(map);
    return d.TakeMismatch();
}

}  // namespace detail
}  // namespace json
