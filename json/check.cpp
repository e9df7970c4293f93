/*
 * Walks a whole body through the JSON grammar without storing any value, and words the first
 * syntax error it meets. Check builds a Checker for one body; its Scan is a loop over grammar
 * positions that hands strings, numbers and literals to a scanner of their own. They share one
 * cursor, pos_, and one error slot: whoever meets the fault fills error_ and returns false, and
 * each caller passes that false up to Run, which hands the error out. The decoder calls Check only
 * once its own pass has stopped, to get the wording, while Validate calls it directly.
 */
#include "json/check.h"

#include <bitset>
#include <span>

#include "common/hex.h"
#include "json/text.h"

namespace json::detail {
namespace {

// JSON's white space is just these four bytes; isspace would also let \v and \f through.
constexpr bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHex(unsigned char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// At the end of the body the check acts as if one more space followed: most
// states take it as white space and report the truncation as such, but a
// space is an offending character inside an escape, a number or a literal.
constexpr unsigned char kEndMarker = ' ';

// A syntax error's parts: the offending byte as QuoteChar shows it, and what
// the check was reading there.
std::string InvalidCharacter(std::span<const std::string> parts) {
    // Parts "'x'" and "in numeric literal" give "invalid character 'x' in numeric literal".
    return "invalid character " + parts[0] + ' ' + parts[1];
}
std::string Truncation(std::span<const std::string>) { return "unexpected end of JSON input"; }

class Checker {
public:
    // Keeps a view of the body, which must outlive the checker. Bytes are read as unsigned so that
    // those from 0x80 up do not compare as negative, below 0x20.
    explicit Checker(std::string_view body)
        : p_(reinterpret_cast<const unsigned char*>(body.data())), n_(body.size()) {}

    sign::Error Run();

private:
    // A real space and the end look alike here, so code that must tell them apart asks AtEnd
    // first.
    unsigned char At() const { return pos_ < n_ ? p_[pos_] : kEndMarker; }
    bool AtEnd() const { return pos_ >= n_; }
    void SkipSpace() {
        while (pos_ < n_ && p_[pos_] <= ' ' && IsSpace(p_[pos_])) ++pos_;
    }
    // The failure paths: they keep the error and tell the caller to stop.
    bool Fail(unsigned char c, std::string_view context) {
        error_ = sign::Error::Of(sign::ErrorKind::Syntax, InvalidCharacter, {QuoteChar(c), std::string(context)});
        return false;
    }
    bool Truncated() {
        error_ = sign::Error::Of(sign::ErrorKind::Syntax, Truncation, {});
        return false;
    }

    bool Scan();
    // False at the depth limit, and unlike the scanners it leaves error_ unset: the caller has to
    // word that failure.
    bool Push(bool object);
    void Pop();
    // Each scans one token and returns false on a syntax error.
    bool String();
    bool Number();
    bool Literal();

    const unsigned char* p_;
    std::size_t n_;
    // Never passes n_, so n_ - pos_ cannot wrap: the cursor moves only past a byte known to be
    // there, and the end marker matches nothing that would advance it.
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    // Bits at depth_ and above are left over from closed levels; Push overwrites one before it is
    // read again.
    std::bitset<kMaxDepth> objects_;  // per open level: object (set) or array
    sign::Error error_;
};

bool Checker::Push(bool object) {
    // Tested before the write, as the bitset's operator[] checks no bounds: level 10000 uses bit
    // 9999, and one more is refused.
    if (depth_ == kMaxDepth) return false;
    objects_[depth_] = object;
    ++depth_;
    return true;
}

void Checker::Pop() { --depth_; }

bool Checker::String() {
    ++pos_;  // opening quote
    for (;;) {
        // The run must stop only at a quote, a byte below 0x20 or a backslash, since whatever is
        // neither of the first two is taken for a backslash below.
        pos_ += PlainRun(p_ + pos_, n_ - pos_);
        if (AtEnd()) return Truncated();
        unsigned char c = p_[pos_];
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) return Fail(c, "in string literal");
        // A backslash.
        ++pos_;
        // The body may end right after the backslash; the marker then falls to the default case
        // and is reported as ' '.
        c = At();
        switch (c) {
            case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
                ++pos_;
                continue;
            case 'u':
                ++pos_;
                for (int i = 0; i < 4; ++i, ++pos_) {
                    if (!IsHex(At())) return Fail(At(), "in \\u hexadecimal character escape");
                }
                continue;
            default:
                return Fail(c, "in string escape code");
        }
    }
}

bool Checker::Number() {
    if (At() == '-') {
        ++pos_;
        if (!IsDigit(At())) return Fail(At(), "in numeric literal");
    }
    // A leading zero ends the integer part. In [01] the number is just 0, and the 1 is then
    // reported by Scan as "after array element".
    if (At() == '0') {
        ++pos_;
    } else {
        while (pos_ < n_ && IsDigit(p_[pos_])) ++pos_;
    }
    if (pos_ < n_ && p_[pos_] == '.') {
        ++pos_;
        if (!IsDigit(At())) return Fail(At(), "after decimal point in numeric literal");
        while (pos_ < n_ && IsDigit(p_[pos_])) ++pos_;
    }
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
        ++pos_;
        if (At() == '+' || At() == '-') ++pos_;
        if (!IsDigit(At())) return Fail(At(), "in exponent of numeric literal");
        while (pos_ < n_ && IsDigit(p_[pos_])) ++pos_;
    }
    return true;
}

// Scan has matched the first letter, so comparing starts at the second. For trve the error reads
// "invalid character 'v' in literal true (expecting 'u')".
bool Checker::Literal() {
    static constexpr std::string_view kTrue = "true", kFalse = "false", kNull = "null";
    std::string_view word = p_[pos_] == 't' ? kTrue : p_[pos_] == 'f' ? kFalse : kNull;
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
        if (At() != static_cast<unsigned char>(word[i])) {
            std::string context = "in literal ";
            context += word;
            context += " (expecting ";
            context += QuoteChar(static_cast<unsigned char>(word[i]));
            context += ')';
            return Fail(At(), context);
        }
    }
    return true;
}

// Good for one call: the cursor is not rewound and the error is moved out.
sign::Error Checker::Run() {
    if (!Scan()) return std::move(error_);
    return {};
}

bool Checker::Scan() {
    // Three places in the grammar, as a loop instead of recursion so that
    // depth costs no native stack.
    enum class Expect { Value, Key, AfterValue } expect = Expect::Value;
    for (;;) {
        switch (expect) {
            case Expect::Value: {
                SkipSpace();
                if (AtEnd()) return Truncated();
                const unsigned char c = p_[pos_];
                if (c == '{' || c == '[') {
                    if (!Push(c == '{')) return Fail(c, "exceeded max depth");
                    ++pos_;
                    SkipSpace();
                    if (AtEnd()) return Truncated();
                    const unsigned char close = c == '{' ? '}' : ']';
                    // Only here may a container close without a value before it. After a comma the
                    // loop goes straight to Key or Value, so [1,] fails at the bracket, "looking
                    // for beginning of value".
                    if (p_[pos_] == close) {
                        ++pos_;
                        Pop();
                        expect = Expect::AfterValue;
                    } else {
                        expect = c == '{' ? Expect::Key : Expect::Value;
                    }
                    continue;
                }
                bool ok;
                if (c == '"') {
                    ok = String();
                } else if (c == '-' || IsDigit(c)) {
                    ok = Number();
                } else if (c == 't' || c == 'f' || c == 'n') {
                    ok = Literal();
                } else {
                    return Fail(c, "looking for beginning of value");
                }
                if (!ok) return false;
                expect = Expect::AfterValue;
                continue;
            }
            case Expect::Key: {
                SkipSpace();
                if (AtEnd()) return Truncated();
                if (p_[pos_] != '"') return Fail(p_[pos_], "looking for beginning of object key string");
                if (!String()) return false;
                SkipSpace();
                if (AtEnd()) return Truncated();
                if (p_[pos_] != ':') return Fail(p_[pos_], "after object key");
                ++pos_;
                expect = Expect::Value;
                continue;
            }
            case Expect::AfterValue: {
                SkipSpace();
                // Comes before the end test because the end is success at depth 0 and truncation
                // deeper down; it also keeps depth_ - 1 below from wrapping.
                if (depth_ == 0) {
                    if (!AtEnd()) return Fail(p_[pos_], "after top-level value");
                    return true;
                }
                if (AtEnd()) return Truncated();
                const unsigned char c = p_[pos_];
                const bool object = objects_[depth_ - 1];
                if (c == ',') {
                    ++pos_;
                    expect = object ? Expect::Key : Expect::Value;
                    continue;
                }
                if (c == (object ? '}' : ']')) {
                    ++pos_;
                    // The state stays AfterValue, since the closed container is itself a finished
                    // value of the level around it; ]] closes two levels in two turns.
                    Pop();
                    continue;
                }
                return Fail(c, object ? "after object key:value pair" : "after array element");
            }
        }
    }
}

}  // namespace

std::string QuoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string out = "'";
    switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                sign::AppendHex(out, c);
            } else if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0xa1 || c == 0xad) {
                // Latin-1 controls, no-break space and soft hyphen are not
                // printable: shown as a \u escape of the byte's code point.
                out += "\\u00";
                sign::AppendHex(out, c);
            } else {
                // Any other byte is shown as the Latin-1 character of that
                // code point, in UTF-8.
                out += static_cast<char>(0xc0 | (c >> 6));
                // Byte 0xe9 becomes 0xc3 0xa9, an e with acute accent. Only one byte is shown, so
                // a multi-byte character in the body appears as the Latin-1 reading of its first
                // byte.
                out += static_cast<char>(0x80 | (c & 0x3f));
            }
    }
    out += '\'';
    return out;
}

sign::Error Check(std::string_view body) { return Checker(body).Run(); }

}  // namespace json::detail
