#include "json/write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/hex.h"

namespace json {

void Writer::String(std::string_view text) {
    // Escapes what JSON requires, and for embedding also <, >, & and the two
    // Unicode line separators, so that the text is safe to embed in HTML and
    // JavaScript too: the common convention of JSON encoders.
    const bool embedding = escapes_ == Escapes::ForEmbedding;
    out_ += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool separator = embedding && c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9');
        const bool html = embedding && (c == '<' || c == '>' || c == '&');
        if (c >= 0x20 && c != '"' && c != '\\' && !html && !separator) continue;
        out_.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case 0xe2:
                out_ += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
                plain = i + 3;
                i += 2;
                break;
            default:
                out_ += "\\u00";
                sign::AppendHex(out_, c);
        }
    }
    out_.append(text.substr(plain));
    out_ += '"';
}

void Writer::Number(double v) {
    // The shortest digits that read back as the same double, in plain
    // notation for ordinary magnitudes (padded with zeros, not with the
    // binary value's exact tail) and in exponent notation beyond them.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const double magnitude = std::fabs(v);
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        const std::size_t e = sci.find('e');
        out_.append(sci.substr(0, e + 2));  // mantissa, 'e' and the sign
        std::string_view exponent = sci.substr(e + 2);
        if (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);  // e-07 -> e-7
        out_.append(exponent);
        return;
    }
    // Split "-d.ddde+XX" into sign, digits and exponent, then lay it out.
    std::string_view rest = sci;
    if (rest.front() == '-') {
        out_ += '-';
        rest.remove_prefix(1);
    }
    const std::size_t e = rest.find('e');
    std::string digits(rest.substr(0, 1));
    if (e > 1) digits.append(rest.substr(2, e - 2));
    int exponent = 0;
    std::from_chars(rest.data() + e + (rest[e + 1] == '+' ? 2 : 1), rest.data() + rest.size(), exponent);
    const int count = static_cast<int>(digits.size());
    if (exponent < 0) {
        out_ += "0.";
        out_.append(static_cast<std::size_t>(-exponent - 1), '0');
        out_ += digits;
    } else if (exponent + 1 >= count) {
        out_ += digits;
        out_.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    } else {
        out_.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out_ += '.';
        out_.append(digits, static_cast<std::size_t>(exponent + 1));
    }
}

void Writer::Integer(std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
}

void Writer::Fields(std::span<const Field> fields, const void* record) {
    out_ += '{';
    bool first = true;
    for (const Field& f : fields) {
        if (!first) out_ += ',';
        first = false;
        String(f.name);
        out_ += ':';
        f.write(*this, record);
    }
    out_ += '}';
}

void write(Writer& w, std::int64_t v) { w.Integer(v); }
void write(Writer& w, const std::string& v) { w.String(v); }
void write(Writer& w, bool v) { w.Raw(v ? "true" : "false"); }
void write(Writer& w, const EmptyObject&) { w.Raw("{}"); }
void write(Writer& w, const RawValue& v) { w.Raw(v.absent() ? "null" : v.text); }

void write(Writer& w, const TextMap& v) {
    w.Raw("{");
    bool first = true;
    for (const auto& [name, text] : v) {
        if (!first) w.Raw(",");
        first = false;
        w.String(name);
        w.Raw(":");
        w.String(text);
    }
    w.Raw("}");
}

void write(Writer& w, const Any& v) {
    const auto nodes = v.nodes();
    if (nodes.empty()) {
        w.Raw("null");
        return;
    }
    // Iterative, like the decoder: a value may nest ten thousand deep.
    struct Open {
        std::vector<std::size_t> children;  // in output order; of a map, its members' Key nodes
        std::size_t next = 0;
        bool map = false;
    };
    std::vector<Open> stack;
    auto emit = [&](std::size_t i) {
        const Any::Node& node = nodes[i];
        switch (node.type) {
            case Any::Type::Absent: w.Raw("null"); return;
            case Any::Type::Boolean: w.Raw(node.boolean ? "true" : "false"); return;
            case Any::Type::Number: w.Number(node.number); return;
            case Any::Type::Text: w.String(node.text); return;
            case Any::Type::List:
            case Any::Type::Map: break;
            case Any::Type::Key: return;  // never a value
        }
        Open open;
        open.map = node.type == Any::Type::Map;
        // A member is its Key node and its value's subtree.
        for (std::size_t c = i + 1; c < i + node.extent; c += (open.map ? 1 + nodes[c + 1].extent : nodes[c].extent))
            open.children.push_back(c);
        if (open.map) {
            // Keys in byte order; of a repeated key only the later value.
            std::stable_sort(open.children.begin(), open.children.end(),
                             [&](std::size_t a, std::size_t b) { return nodes[a].text < nodes[b].text; });
            std::vector<std::size_t> kept;
            for (std::size_t k = 0; k < open.children.size(); ++k) {
                const bool shadowed = k + 1 < open.children.size() &&
                                      nodes[open.children[k]].text == nodes[open.children[k + 1]].text;
                if (!shadowed) kept.push_back(open.children[k]);
            }
            open.children = std::move(kept);
        }
        w.Raw(open.map ? "{" : "[");
        stack.push_back(std::move(open));
    };
    emit(0);
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next == top.children.size()) {
            w.Raw(top.map ? "}" : "]");
            stack.pop_back();
            continue;
        }
        std::size_t child = top.children[top.next];
        if (top.next++) w.Raw(",");
        if (top.map) {
            w.String(nodes[child].text);
            w.Raw(":");
            ++child;
        }
        emit(child);  // may push: `top` is not used after this
    }
}

std::string Quote(std::string_view text) {
    Writer w;
    w.String(text);
    return std::move(w.out());
}

}  // namespace json
