#include "json/decode.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "json/check.h"
#include "json/text.h"

namespace json {

namespace {

// A mismatch's parts: the kind of value met, the field's kind, the record,
// then the member names down to the field (none for the top-level value).
std::string CannotUnmarshal(std::span<const std::string> parts) {
    const std::string& record = parts[2];
    const std::span<const std::string> path = parts.subspan(3);
    std::string text = "json: cannot unmarshal " + parts[0];
    if (path.empty()) return text + (record.empty() ? " into value of kind " + parts[1] : " into record " + record);
    text += " into field ";
    text += record;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0 || !record.empty()) text += '.';
        text += path[i];
    }
    return text + " of kind " + parts[1];
}

std::string TooLargeToDecode(std::span<const std::string>) { return "reply too large to decode"; }

}  // namespace

// One decode of one body, in a single pass that checks the syntax and stores
// values together. A syntax error anywhere stops it; the caller then has the
// syntax check word the error (detail::Check), and throws away what was
// stored. Nothing is indexed: a value nobody stores is checked and stepped
// over in one go. (An any value too large for the scratch is read twice:
// counted, then built into a block of its size.)
class Decoding {
public:
    Decoding(std::string_view body, std::string_view record)
        : p_(reinterpret_cast<const unsigned char*>(body.data())),
          n_(body.size()),
          record_(record),
          budget_(std::clamp(8 * n_, kMinBudget, kMaxBudget)) {}

    // The records of a body may take 8 times its size, at least 1 MiB and at
    // most 64 MiB: enough for any real reply (1 to 2 times), and a bound on
    // what a hostile one can make the decoder allocate.
    static constexpr std::size_t kMinBudget = std::size_t{1} << 20, kMaxBudget = std::size_t{64} << 20;

    bool failed() const { return failed_; }
    // Counts bytes the records take; false (and everything stops) once they
    // exceed the budget.
    bool Charge(std::size_t bytes) {
        used_ += bytes;
        if (used_ <= budget_) return true;
        over_budget_ = true;
        return Fail();
    }
    // The decode's outcome, once the top-level value was read.
    detail::DecodeResult Finish(std::string_view body) {
        if (!failed_ && AtEnd()) return {std::move(mismatch_), false};
        // The syntax error, worded by the check of the whole body; a body
        // that passes it stopped at the budget.
        if (sign::Error syntax = detail::Check(body)) return {std::move(syntax), true};
        if (over_budget_) return {sign::Error::Of(sign::ErrorKind::TooLarge, TooLargeToDecode, {}), true};
        return {sign::Error::Of("json: decoder and syntax check disagree"), true};  // never, as the fuzz target checks
    }

    // The byte at the cursor; 0 (never valid where a token is read) at the end.
    unsigned char At() const { return pos_ < n_ ? p_[pos_] : 0; }
    unsigned char Peek() {
        SkipSpace();
        return At();
    }
    void SkipSpace() {
        // Replies rarely hold white space between tokens: one test for that.
        while (pos_ < n_ && p_[pos_] <= ' ' &&
               (p_[pos_] == ' ' || p_[pos_] == '\t' || p_[pos_] == '\n' || p_[pos_] == '\r'))
            ++pos_;
    }
    // A syntax error: everything stops.
    bool Fail() {
        failed_ = true;
        return false;
    }
    bool AtEnd() {
        SkipSpace();
        return pos_ == n_ || Fail();
    }

    // What the block of an any value made of the value at the cursor takes.
    struct Tally {
        std::size_t slots = 0, bytes = 0;
    };
    // Checks and steps over the value at the cursor. With `tally`, also
    // counts what it takes as an any value.
    bool Skip(Tally* tally = nullptr);
    // Skips the value at the cursor and records it as a mismatch against a
    // field of the given kind.
    void Mismatch(std::string_view field_kind) {
        NoteMismatch(MetKind(Peek()), field_kind);
        Skip();
    }
    void NoteMismatch(std::string_view met, std::string_view field_kind);

    bool Literal();  // true, false or null, checked
    bool Boolean(bool& value) {
        value = At() == 't';
        return Literal();
    }
    void Integer(std::int64_t& field);
    void Text(std::string& field);
    void BuildAny(Any& field);
    // Builds the any value at the cursor into `out` (see below), and on
    // success into `field`; Restart when `out` is scratch and the value
    // proved too large for it.
    enum class Built { Done, Restart };
    template <class Out>
    Built BuildInto(Out& out, Any& field);
    // A number of an any value into `slot`. False when the build is over:
    // the number is malformed, or too large for a double at the top (a
    // mismatch that leaves the field as it was; inside a list or map the
    // element stays absent).
    bool AnyNumber(std::uint64_t& slot);
    // After a value of an any value: closes every container that ends here
    // and steps to the next value. True when the build is over (the whole
    // value stored into `field`, or a failure).
    template <class Out>
    bool AnyValueEnds(Out& out, Any& field);
    void Texts(TextMap& field);
    void Raw(RawValue& field) {
        const std::size_t start = pos_;
        if (Skip() && Charge(pos_ - start)) field.text.assign(reinterpret_cast<const char*>(p_ + start), pos_ - start);
    }
    void Object(const TableView& table, void* object, Binder& binder);

    bool Open() {
        if (depth_ == detail::kMaxDepth) return Fail();
        ++depth_;
        ++pos_;
        return true;
    }
    // At '{': opens the object; false when it has no member (and is closed
    // again) or cannot be opened.
    bool OpenMembers() {
        if (!Open()) return false;
        SkipSpace();
        if (At() != '}') return true;
        ++pos_;
        --depth_;
        return false;
    }
    // After a member: true past a comma, with another member to come; false
    // past the closing brace, or at a syntax error.
    bool NextMember() {
        SkipSpace();
        switch (At()) {
            case ',': ++pos_; return true;
            case '}': ++pos_; --depth_; return false;
            default: return Fail();
        }
    }
    // Before each element of the list just opened: whether there is one.
    bool NextElement(std::size_t index);

    void PushPath(std::string_view name) {
        if (path_depth_ < path_.size()) path_[path_depth_] = name;
        ++path_depth_;
    }
    void PopPath() { --path_depth_; }

private:
    static std::string_view MetKind(unsigned char c);
    static const Field* Find(const TableView& table, std::string_view key, std::size_t hint);
    // The field at `hint` with its colon stepped past, when the member name
    // at the cursor is exactly its name; else null, the cursor unmoved (or a
    // syntax error).
    const Field* Expected(const TableView& table, std::size_t hint);
    // At an opening quote: checks the literal and steps past it. [start, end)
    // is its content; `plain` when that holds no escape and no byte >= 0x80.
    bool String(std::size_t& start, std::size_t& end, bool& plain) {
        // Most literals (member names above all) are short and plain: one
        // look at the next 16 bytes, inline.
        start = pos_ + 1;
        const std::size_t length = detail::ShortPlain(p_ + start, n_ - start);
        if (length == detail::kNotShort) return LongString(start, end, plain);
        end = start + length;
        pos_ = end + 1;
        plain = true;
        return true;
    }
    bool LongString(std::size_t& start, std::size_t& end, bool& plain);
    // At the opening quote of a literal whose text is stored: appends the
    // text to `out` and steps past it, checking the literal as it decodes.
    bool StoredString(std::string& out, bool charged = true);
    // At '-' or a digit: checks the number and steps past it; `integer`
    // when it has neither fraction nor exponent, and the value and number of
    // the digits before any fraction.
    bool Number(bool& integer, std::uint64_t& magnitude, std::size_t& digits);
    // A member name and its colon.
    bool Key(std::string_view& key);
    // A member name of a map in an any value, and its colon, into `out`.
    template <class Out>
    bool AnyKey(Out& out);

    const unsigned char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    bool failed_ = false;
    bool over_budget_ = false;
    std::size_t depth_ = 0;                   // arrays and objects open
    std::bitset<detail::kMaxDepth> objects_;  // per level open in Skip: object (set) or array
    std::string_view record_;
    std::array<std::string_view, 16> path_{};  // records nest only a few levels
    std::size_t path_depth_ = 0;
    sign::Error mismatch_;
    std::string key_;      // scratch for member names with escapes
    std::string literal_;  // scratch for stored literals with escapes or bytes beyond ASCII
    // Scratch for building any values: most are small, and are built here,
    // then copied into a block of their own size.
    std::vector<std::uint64_t> any_slots_;
    std::string any_bytes_;
    std::string any_text_;               // one text, as decoded
    std::vector<std::size_t> any_open_;  // the lists and maps being filled
    // Bytes the records hold so far, and how many they may.
    std::size_t used_ = 0;
    std::size_t budget_;
};

namespace {
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
}  // namespace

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
    sign::Error::Parts parts{std::string(met), std::string(field_kind), std::string(record_)};
    for (std::size_t i = 0; i < path_depth_ && i < path_.size(); ++i) parts.emplace_back(path_[i]);
    mismatch_ = sign::Error::Of(sign::ErrorKind::Mismatch, CannotUnmarshal, std::move(parts));
}

bool Decoding::LongString(std::size_t& start, std::size_t& end, bool& plain) {
    start = ++pos_;
    pos_ += detail::Run<detail::Stop::QuoteBackslashControlHigh>(p_ + pos_, n_ - pos_);
    plain = true;
    for (;;) {
        if (pos_ >= n_) return Fail();
        const unsigned char c = p_[pos_];
        if (c == '"') {
            end = pos_++;
            return true;
        }
        plain = false;
        if (c >= 0x80) {
            ++pos_;
        } else if (c == '\\') {
            switch (pos_ + 1 < n_ ? p_[pos_ + 1] : 0) {
                case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
                    pos_ += 2;
                    break;
                case 'u':
                    if (pos_ + 6 > n_ || detail::Hex4(p_ + pos_ + 2) > 0xffff) return Fail();
                    pos_ += 6;
                    break;
                default: return Fail();
            }
        } else {
            return Fail();  // a control byte
        }
        pos_ += detail::PlainRun(p_ + pos_, n_ - pos_);
    }
}

bool Decoding::Number(bool& integer, std::uint64_t& magnitude, std::size_t& digits) {
    integer = true;
    magnitude = 0;
    digits = 0;
    if (p_[pos_] == '-') {
        ++pos_;
        if (!IsDigit(At())) return Fail();
    }
    if (p_[pos_] == '0') {
        ++pos_;
        digits = 1;
    } else {
        // Past 19 digits the magnitude wraps; the count tells.
        for (; pos_ < n_ && IsDigit(p_[pos_]); ++pos_, ++digits)
            magnitude = magnitude * 10 + static_cast<unsigned>(p_[pos_] - '0');
    }
    if (pos_ < n_ && p_[pos_] == '.') {
        integer = false;
        ++pos_;
        if (!IsDigit(At())) return Fail();
        while (pos_ < n_ && IsDigit(p_[pos_])) ++pos_;
    }
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
        integer = false;
        ++pos_;
        if (At() == '+' || At() == '-') ++pos_;
        if (!IsDigit(At())) return Fail();
        while (pos_ < n_ && IsDigit(p_[pos_])) ++pos_;
    }
    return true;
}

bool Decoding::Literal() {
    static constexpr std::string_view kTrue = "true", kFalse = "false", kNull = "null";
    const std::string_view word = p_[pos_] == 't' ? kTrue : p_[pos_] == 'f' ? kFalse : kNull;
    if (n_ - pos_ < word.size() || std::string_view(reinterpret_cast<const char*>(p_ + pos_), word.size()) != word)
        return Fail();
    pos_ += word.size();
    return true;
}

bool Decoding::Key(std::string_view& key) {
    SkipSpace();
    if (At() != '"') return Fail();
    std::size_t start, end;
    bool plain;
    if (!String(start, end, plain)) return false;
    if (plain) {
        key = {reinterpret_cast<const char*>(p_ + start), end - start};
    } else {
        key_.clear();
        detail::DecodeInto(p_, start, end, key_);
        key = key_;
    }
    SkipSpace();
    if (At() != ':') return Fail();
    ++pos_;
    return true;
}

bool Decoding::Skip(Tally* tally) {
    const std::size_t base = depth_;
    // A member name: a Key node and its text.
    auto key = [&] {
        std::string_view name;
        if (!Key(name)) return false;
        if (tally) tally->slots += 1, tally->bytes += Any::LengthBytes(name.size()) + name.size();
        return true;
    };
    for (;;) {
        // One value at the cursor.
        if (tally) ++tally->slots;
        std::size_t start, end;
        bool flag;
        switch (const unsigned char c = Peek()) {
            case '"':
                if (!String(start, end, flag)) return false;
                if (tally) {
                    std::size_t length = end - start;
                    if (!flag) {
                        any_text_.clear();
                        detail::DecodeInto(p_, start, end, any_text_);
                        length = any_text_.size();
                    }
                    tally->bytes += Any::LengthBytes(length) + length;
                }
                break;
            case '{':
            case '[':
                if (!Open()) return false;
                objects_[depth_ - 1] = c == '{';
                SkipSpace();
                if (At() == (c == '{' ? '}' : ']')) {
                    ++pos_;
                    --depth_;
                    break;
                }
                if (c == '{' && !key()) return false;
                continue;
            case 't':
            case 'f':
            case 'n':
                if (!Literal()) return false;
                break;
            default:
                if (c != '-' && !IsDigit(c)) return Fail();
                std::uint64_t magnitude;
                std::size_t digits;
                if (!Number(flag, magnitude, digits)) return false;
        }
        // Close every container that ends here, then find the next value.
        for (;;) {
            if (depth_ == base) return true;
            SkipSpace();
            const unsigned char c = At();
            const bool object = objects_[depth_ - 1];
            if (c == ',') {
                ++pos_;
                if (object && !key()) return false;
                break;
            }
            if (c != (object ? '}' : ']')) return Fail();
            ++pos_;
            --depth_;
        }
    }
}

void Decoding::Integer(std::int64_t& field) {
    const std::size_t start = pos_;
    bool integer;
    std::uint64_t magnitude;
    std::size_t digits;
    if (!Number(integer, magnitude, digits)) return;
    const std::string_view token(reinterpret_cast<const char*>(p_ + start), pos_ - start);
    const bool negative = token[0] == '-';
    bool fits = integer && digits <= 19;
    if (fits && digits == 19 && token.substr(negative) > "9223372036854775807") {
        // Nineteen digits fit in 64 unsigned bits; the signed range ends at
        // 2^63 - 1, and at 2^63 for a negative number.
        fits = negative && magnitude == std::uint64_t{1} << 63;
    }
    if (!fits) {
        std::string met = "number ";
        met += token;
        NoteMismatch(met, "integer");
        return;
    }
    field = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

bool Decoding::StoredString(std::string& out, bool charged) {
    // Where the literal ends: escapes are stepped over here and checked by
    // the decoding, which reads them anyway.
    const std::size_t start = ++pos_;
    pos_ += detail::Run<detail::Stop::QuoteBackslashControlHigh>(p_ + pos_, n_ - pos_);
    if (pos_ < n_ && p_[pos_] == '"') {  // plain ASCII, the common case
        if (charged && !Charge(pos_ - start)) return false;
        out.append(reinterpret_cast<const char*>(p_ + start), pos_ - start);
        ++pos_;
        return true;
    }
    // Most other literals are short: one pass finds the end and decodes
    // into scratch, and the text is kept if it is valid UTF-8 (escapes only
    // ever make valid UTF-8, so it is valid just when the literal's bytes
    // are).
    std::size_t end;
    switch (detail::DecodeShortLiteral(p_, start, n_, literal_, end)) {
        case detail::Literal::Malformed: return Fail();
        case detail::Literal::Long: break;
        case detail::Literal::Decoded:
            pos_ = end + 1;
            if (charged && !Charge(end - start)) return false;
            if (detail::Utf8Valid(reinterpret_cast<const unsigned char*>(literal_.data()), literal_.size())) {
                out += literal_;
                return true;
            }
            // Decoded again, bytes that are not UTF-8 repaired.
            return detail::DecodeInto(p_, start, end, out) || Fail();
    }
    // A long one: where it ends, then decoded into the field.
    for (;;) {
        pos_ += detail::PlainRun(p_ + pos_, n_ - pos_);
        if (pos_ >= n_ || p_[pos_] < 0x20) return Fail();
        if (p_[pos_] == '"') break;
        if (n_ - pos_ < 2) return Fail();
        pos_ += 2;  // a backslash and the byte it escapes
    }
    end = pos_++;
    return (!charged || Charge(end - start)) && (detail::DecodeInto(p_, start, end, out) || Fail());
}

void Decoding::Text(std::string& field) {
    field.clear();
    StoredString(field);
}

const Field* Decoding::Find(const TableView& table, std::string_view key, std::size_t hint) {
    // Replies mostly list their members in declaration order: try the field
    // after the last match first.
    const std::span<const Field> fields = table.fields;
    if (hint < fields.size() && fields[hint].name == key) return &fields[hint];
    // Else one probe sequence in the table's hash of folded names: within a
    // record no two names are equal ignoring case, so the one field a key
    // can match, exactly or ignoring case, is the one its folded form finds.
    std::array<char, kMaxFieldName> folded;
    const std::size_t length = FoldName(key, folded);
    if (length == 0) return nullptr;
    const std::string_view name(folded.data(), length);
    for (std::size_t slot = NameHash(name) & (table.slots.size() - 1);; slot = (slot + 1) & (table.slots.size() - 1)) {
        const std::uint8_t entry = table.slots[slot];
        if (entry == 0) return nullptr;
        const std::string_view candidate = fields[entry - 1].name;
        if (candidate.size() == name.size() &&
            std::equal(candidate.begin(), candidate.end(), name.begin(), [](char want, char got) {
                return (want >= 'A' && want <= 'Z' ? want | 0x20 : want) == got;
            }))
            return !table.exact || candidate == key ? &fields[entry - 1] : nullptr;
    }
}

const Field* Decoding::Expected(const TableView& table, std::size_t hint) {
    if (hint >= table.fields.size()) return nullptr;
    const Field& field = table.fields[hint];
    const std::size_t length = field.name.size();
    SkipSpace();
    if (length >= field.quoted.size() || n_ - pos_ < 1 + field.quoted.size() || p_[pos_] != '"') return nullptr;
#if defined(__SSE2__)
    const __m128i body = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + pos_ + 1));
    const __m128i name = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.quoted.data()));
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(body, name)));
    const unsigned wanted = (2u << length) - 1;  // the name and its quote
    if ((same & wanted) != wanted) return nullptr;
#else
    if (std::memcmp(p_ + pos_ + 1, field.quoted.data(), length + 1) != 0) return nullptr;
#endif
    pos_ += length + 2;
    SkipSpace();
    if (At() != ':') {
        Fail();
        return nullptr;
    }
    ++pos_;
    return &field;
}

void Decoding::Object(const TableView& table, void* object, Binder& binder) {
    if (!OpenMembers()) return;
    std::size_t hint = 0;
    for (;;) {
        const Field* field = Expected(table, hint);
        if (!field) {
            std::string_view key;
            if (failed_ || !Key(key)) return;
            field = Find(table, key, hint);
        }
        if (field) {
            hint = static_cast<std::size_t>(field - table.fields.data()) + 1;
            PushPath(field->name);
            field->bind(binder, object);
            PopPath();
            if (failed_) return;
        } else if (!Skip()) {
            return;
        }
        if (!NextMember()) return;
    }
}

void Decoding::Texts(TextMap& field) {
    if (!OpenMembers()) return;
    for (;;) {
        std::string_view key;
        if (!Key(key)) return;
        const unsigned char c = Peek();
        if (c == '"') {
            // A map's node holds its name and text beside three links and a colour.
            if (!Charge(sizeof(TextMap::value_type) + 4 * sizeof(void*) + key.size())) return;
            Text(field[std::string(key)]);
        } else if (c == 'n') {
            Literal();
        } else {
            PushPath(key);
            Mismatch("text");
            PopPath();
        }
        if (failed_ || !NextMember()) return;
    }
}

bool Decoding::NextElement(std::size_t index) {
    if (failed_) return false;
    SkipSpace();
    const unsigned char c = At();
    if (c == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    if (index == 0) return true;
    if (c == ',') {
        ++pos_;
        return true;
    }
    return Fail();
}

namespace {

constexpr std::size_t kNoRoom = ~std::size_t{0};

// Where an any value is built. Most values are small: they are built in the
// decoder's scratch, charged node by node, then copied into a block of their
// own size.
class ScratchOut {
public:
    static constexpr bool kCharged = true;

    ScratchOut(Decoding& decoding, std::vector<std::uint64_t>& slots, std::string& bytes)
        : decoding_(decoding), slots_(slots), bytes_(bytes) {
        slots_.clear();
        bytes_.clear();
    }
    std::size_t Count() const { return slots_.size(); }
    std::uint64_t& At(std::size_t i) { return slots_[i]; }
    bool Push(std::uint64_t slot) {
        slots_.push_back(slot);
        return true;
    }
    // Adds a text; gives its offset.
    std::size_t AddText(std::string_view text) {
        const std::size_t offset = bytes_.size();
        bytes_.resize(offset + Any::LengthBytes(text.size()) + text.size());
        Any::PutText(bytes_.data() + offset, text);
        return offset;
    }
    // Adds the text that `decode` appends to a string; gives its offset,
    // or kNoRoom when `decode` fails. The text is decoded in place, behind
    // room for a short one's length.
    template <class Decode>
    std::size_t DecodeText(Decode decode) {
        const std::size_t offset = bytes_.size();
        bytes_.push_back(0);
        if (!decode(bytes_)) return kNoRoom;
        const std::size_t length = bytes_.size() - offset - 1;
        if (length >= 0x80) bytes_.insert(offset + 1, Any::LengthBytes(length) - 1, '\0');
        Any::PutLength(bytes_.data() + offset, length);
        return offset;
    }
    // Past this the value is built again, into a block sized by a first
    // pass: scratch then copy would hold it twice, and grow in steps.
    bool Full() const { return slots_.size() > 4096 || bytes_.size() > 32768; }
    bool Finish(Any& field) {
        // Nodes and texts were charged as they came; the block's own
        // bookkeeping is charged here.
        if (!decoding_.Charge(Any::kBlockOverhead)) return false;
        Any value;
        const Any::Block block = Any::Allocate(value, slots_.size(), bytes_.size());
        std::memcpy(block.slots, slots_.data(), slots_.size() * sizeof(std::uint64_t));
        if (!bytes_.empty()) std::memcpy(block.bytes, bytes_.data(), bytes_.size());
        field = std::move(value);
        return true;
    }

private:
    Decoding& decoding_;
    std::vector<std::uint64_t>& slots_;
    std::string& bytes_;
};

// A large any value, built straight into its block, whose size a first pass
// counted (and charged, all at once). Should the two passes ever disagree,
// the decode fails rather than write past the block.
class BlockOut {
public:
    static constexpr bool kCharged = false;

    BlockOut(const Decoding::Tally& tally, std::string& text)
        : tally_(tally), text_(text), block_(Any::Allocate(value_, tally.slots, tally.bytes)) {}
    std::size_t Count() const { return count_; }
    std::uint64_t& At(std::size_t i) { return block_.slots[i]; }
    bool Push(std::uint64_t slot) {
        if (count_ == tally_.slots) return false;
        block_.slots[count_++] = slot;
        return true;
    }
    std::size_t AddText(std::string_view text) {
        if (tally_.bytes - used_ < Any::LengthBytes(text.size()) + text.size()) return kNoRoom;
        const std::size_t offset = used_;
        used_ += Any::PutText(block_.bytes + used_, text);
        return offset;
    }
    template <class Decode>
    std::size_t DecodeText(Decode decode) {
        text_.clear();
        return decode(text_) ? AddText(text_) : kNoRoom;
    }
    bool Full() const { return false; }
    bool Finish(Any& field) {
        if (count_ != tally_.slots || used_ != tally_.bytes) return false;
        field = std::move(value_);
        return true;
    }

private:
    Decoding::Tally tally_;
    std::string& text_;  // one text, as decoded
    Any value_;
    Any::Block block_;
    std::size_t count_ = 0, used_ = 0;
};

}  // namespace

template <class Out>
bool Decoding::AnyKey(Out& out) {
    std::string_view key;
    if (!Key(key)) return false;
    if (Out::kCharged && !Charge(sizeof(std::uint64_t) + key.size())) return false;
    const std::size_t offset = out.AddText(key);
    return (offset != kNoRoom && out.Push(Any::Slot(Any::Type::Key, offset))) || Fail();
}

template <class Out>
Decoding::Built Decoding::BuildInto(Out& out, Any& field) {
    any_open_.clear();
    for (;;) {
        if (out.Full()) return Built::Restart;
        // One value at the cursor.
        const unsigned char c = Peek();
        std::uint64_t slot = Any::Slot(Any::Type::Absent, 0);
        switch (c) {
            case '"': {
                const std::size_t offset =
                    out.DecodeText([&](std::string& bytes) { return StoredString(bytes, Out::kCharged); });
                if (offset == kNoRoom) {
                    Fail();
                    return Built::Done;
                }
                slot = Any::Slot(Any::Type::Text, offset);
                break;
            }
            case 't':
            case 'f': {
                bool boolean;
                if (!Boolean(boolean)) return Built::Done;
                slot = Any::Slot(Any::Type::Boolean, boolean);
                break;
            }
            case 'n':
                if (!Literal()) return Built::Done;
                break;
            case '[':
            case '{':
                if (!Open()) return Built::Done;
                objects_[depth_ - 1] = c == '{';
                slot = Any::Slot(c == '[' ? Any::Type::List : Any::Type::Map, 1);
                break;
            default:
                if (c != '-' && !IsDigit(c)) {
                    Fail();
                    return Built::Done;
                }
                if (!AnyNumber(slot)) return Built::Done;
        }
        if (Out::kCharged && !Charge(sizeof slot)) return Built::Done;
        if (!out.Push(slot)) {
            Fail();
            return Built::Done;
        }
        if (c == '[' || c == '{') {
            SkipSpace();
            if (At() == (c == '[' ? ']' : '}')) {
                ++pos_;
                --depth_;
            } else {
                any_open_.push_back(out.Count() - 1);
                if (c == '{' && !AnyKey(out)) return Built::Done;
                continue;
            }
        }
        if (AnyValueEnds(out, field)) return Built::Done;
    }
}

bool Decoding::AnyNumber(std::uint64_t& slot) {
    const std::size_t start = pos_;
    bool integer;
    std::uint64_t magnitude;
    std::size_t digits;
    if (!Number(integer, magnitude, digits)) return false;
    const std::string_view token(reinterpret_cast<const char*>(p_ + start), pos_ - start);
    double number = 0;
    std::errc ec{};
    if (integer && digits <= 15) {
        // Exact in a double: no rounding to do.
        number = static_cast<double>(magnitude);
        if (token[0] == '-') number = -number;
    } else {
        ec = std::from_chars(token.data(), token.data() + token.size(), number).ec;
    }
    if (ec == std::errc::result_out_of_range) {
        // Too small rounds to zero (or a subnormal), as it should; too large
        // is a mismatch.
        number = std::strtod(std::string(token).c_str(), nullptr);
    }
    if (std::isinf(number)) {
        NoteMismatch("number " + std::string(token), "any");
        return !any_open_.empty();
    }
    slot = Any::NumberSlot(number);
    return true;
}

// Closes every container that ends here, then finds the next value.
template <class Out>
bool Decoding::AnyValueEnds(Out& out, Any& field) {
    for (;;) {
        if (any_open_.empty()) {
            if (!out.Finish(field)) Fail();
            return true;
        }
        SkipSpace();
        const unsigned char next = At();
        const bool object = objects_[depth_ - 1];
        if (next == ',') {
            ++pos_;
            return object && !AnyKey(out);
        }
        if (next != (object ? '}' : ']')) {
            Fail();
            return true;
        }
        ++pos_;
        --depth_;
        const std::size_t top = any_open_.back();
        out.At(top) = Any::Slot(Any::TypeOf(out.At(top)), out.Count() - top);
        any_open_.pop_back();
    }
}

void Decoding::BuildAny(Any& field) {
    const std::size_t start = pos_, depth = depth_, used = used_;
    ScratchOut scratch(*this, any_slots_, any_bytes_);
    if (BuildInto(scratch, field) == Built::Done) return;
    // A large value: counted by a first pass, then built into its block.
    // The scratch it outgrew is let go: it may hold a long text.
    any_slots_ = {};
    any_bytes_ = {};
    pos_ = start;
    depth_ = depth;
    used_ = used;
    Tally tally;
    if (!Skip(&tally)) return;
    pos_ = start;
    depth_ = depth;
    if (!Charge(Any::BlockSize(tally.slots, tally.bytes))) return;
    BlockOut block(tally, any_text_);
    BuildInto(block, field);
}

// The binder's operations, as the bind functions in bind.h use them.

void Binder::Bind(std::int64_t& field) {
    const unsigned char c = d_.Peek();
    if (c == 'n') {
        d_.Literal();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        d_.Integer(field);
    } else {
        d_.Mismatch("integer");
    }
}

void Binder::Bind(std::string& field) {
    const unsigned char c = d_.Peek();
    if (c == 'n') {
        d_.Literal();
    } else if (c == '"') {
        d_.Text(field);
    } else {
        d_.Mismatch("text");
    }
}

void Binder::Bind(bool& field) {
    const unsigned char c = d_.Peek();
    if (c == 'n') {
        d_.Literal();
    } else if (c == 't' || c == 'f') {
        bool value;
        if (d_.Boolean(value)) field = value;
    } else {
        d_.Mismatch("boolean");
    }
}

void Binder::Bind(Any& field) {
    if (d_.Peek() == 'n') {
        if (d_.Literal()) field = Any();
        return;
    }
    d_.BuildAny(field);
}

void Binder::Bind(EmptyObject&) {
    const unsigned char c = d_.Peek();
    if (c == 'n') {
        d_.Literal();
    } else if (c == '{') {
        d_.Skip();
    } else {
        d_.Mismatch("object");
    }
}

void Binder::Bind(TextMap& field) {
    const unsigned char c = d_.Peek();
    if (c == 'n') {
        if (d_.Literal()) field.clear();
    } else if (c == '{') {
        d_.Texts(field);
    } else {
        d_.Mismatch("object");
    }
}

void Binder::Bind(RawValue& field) {
    d_.Peek();
    d_.Raw(field);
}

void Binder::BindObject(const TableView& table, void* object) {
    const unsigned char c = d_.Peek();
    if (c == 'n') {
        d_.Literal();
    } else if (c == '{') {
        d_.Object(table, object, *this);
    } else {
        d_.Mismatch("object");
    }
}

Binder::ListStart Binder::BeginList() {
    const unsigned char c = d_.Peek();
    if (c == 'n') return d_.Literal() ? ListStart::Null : ListStart::Mismatch;
    if (c == '[') return d_.Open() ? ListStart::Array : ListStart::Mismatch;
    d_.Mismatch("list");
    return ListStart::Mismatch;
}

bool Binder::NextElement(std::size_t index) { return d_.NextElement(index); }

bool Binder::Charge(std::size_t bytes) { return d_.Charge(bytes); }

sign::Error Validate(std::string_view body) { return detail::Check(body); }

std::string_view FailureName(const sign::Error& error) {
    switch (error.kind()) {
        case sign::ErrorKind::None: return "";
        case sign::ErrorKind::Syntax: return "SyntaxError";
        case sign::ErrorKind::Mismatch: return "UnmarshalTypeError";
        case sign::ErrorKind::Other:
        case sign::ErrorKind::TooLarge:
        case sign::ErrorKind::Request: break;
    }
    return "DecodeError";
}

namespace detail {

DecodeResult DecodeObject(std::string_view body, const TableView& table, void* object) {
    Decoding d(body, table.record);
    Binder binder(d);
    const unsigned char c = d.Peek();
    if (c == '{') {
        d.Object(table, object, binder);
    } else if (c == 'n') {
        d.Literal();
    } else {
        d.Mismatch("object");
    }
    return d.Finish(body);
}

DecodeResult DecodeAny(std::string_view body, Any& value) {
    Decoding d(body, {});
    Binder binder(d);
    binder.Bind(value);
    return d.Finish(body);
}

DecodeResult DecodeTextMap(std::string_view body, TextMap& map) {
    Decoding d(body, {});
    Binder binder(d);
    binder.Bind(map);
    return d.Finish(body);
}

DecodeResult DecodeRawList(std::string_view body, std::vector<RawValue>& list) {
    Decoding d(body, {});
    Binder binder(d);
    bind(binder, list);
    return d.Finish(body);
}

}  // namespace detail
}  // namespace json
