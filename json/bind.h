#pragma once
// How records declare their JSON form, and how the decoder stores values
// into them. A record type T makes itself decodable by a function found by
// argument-dependent lookup, kept right next to the record:
//
//   constexpr auto JsonMembers(const ResultGifts*) {
//       return json::Members<ResultGifts>("ResultGifts",
//           json::Member<&ResultGifts::ReturnCode>("returnCode"),
//           json::Member<&ResultGifts::ReturnMsg>("returnMsg"));
//   }
//
// Field kinds are the C++ types of the members: std::int64_t (integer),
// std::string (text), bool, json::Any, std::vector<X> (list of X), another
// record (object), json::EmptyObject, json::TextMap (object of names to
// texts) and json::RawValue (any value, kept as its JSON text).

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/any.h"

namespace json {

class Binder;
class Writer;

// A nested object with no fields: any object is accepted and dropped.
struct EmptyObject {
    friend bool operator==(const EmptyObject&, const EmptyObject&) = default;
};

// An object whose members map names to texts. Names are matched exactly;
// a name given again replaces its earlier value, a member that is null is
// left out, and a member of another kind is a mismatch and left out while the
// others are stored. A null in place of the whole object empties the map.
using TextMap = std::map<std::string, std::string>;

// A value of any kind kept as its JSON text, byte for byte as it stands in
// the body (white space around it left out), so that it can be written back
// unchanged. Empty when the member is absent; "null" when it is null.
struct RawValue {
    std::string text;
    bool absent() const { return text.empty(); }
    friend bool operator==(const RawValue&, const RawValue&) = default;
};

// One row of a record's decoding table.
struct Field {
    std::string_view name;  // JSON member name, exactly as on the wire
    void (*bind)(Binder&, void* record);
    void (*write)(Writer&, const void* record);
    // The name and its closing quote as a body holds them, zero-padded, when
    // they fit in 16 bytes: the decoder tests for the member it expects next
    // with one comparison.
    std::array<char, 16> quoted{};
};

// Member names are matched ignoring case through their folded form: ASCII
// letters in lower case, the Kelvin sign as k, the long s as s. Gives the
// folded length, or 0 where the key cannot match any name (too long, or other
// bytes beyond ASCII).
inline constexpr std::size_t kMaxFieldName = 64;
constexpr std::size_t FoldName(std::string_view key, std::array<char, kMaxFieldName>& out) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (length == kMaxFieldName) return 0;
        const auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            out[length++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
        } else if (key.substr(i, 3) == "\xe2\x84\xaa") {
            out[length++] = 'k';
            i += 2;
        } else if (key.substr(i, 2) == "\xc5\xbf") {
            out[length++] = 's';
            i += 1;
        } else {
            return 0;
        }
    }
    return length;
}

constexpr std::uint32_t NameHash(std::string_view folded) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (char c : folded) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

// A record's table as the decoder reads it: the fields, and an open-addressed
// hash of their folded names (slot: field index + 1, or 0 for empty). An
// exact table matches member names only as written: for formats whose names
// are case-sensitive (JSON-RPC), where "ID" is not "id".
struct TableView {
    std::string_view record;
    std::span<const Field> fields;
    std::span<const std::uint8_t> slots;
    bool exact = false;
};

template <std::size_t N>
struct Table {
    static_assert(N < 255, "a record's fields are numbered in a byte");
    static constexpr std::size_t kSlots = std::bit_ceil(2 * N + 2);

    std::string_view record;  // the record's name, used in mismatch texts
    std::array<Field, N> fields;
    std::array<std::uint8_t, kSlots> slots{};
    bool exact = false;

    constexpr TableView View() const { return {record, fields, slots, exact}; }
    // The same table, matching member names exactly:
    //   return json::Members<Request>("Request", ...).Exact();
    constexpr Table Exact() const {
        Table table = *this;
        table.exact = true;
        return table;
    }
};

template <class T, class... F>
constexpr Table<sizeof...(F)> Members(std::string_view record, F... fields) {
    Table<sizeof...(F)> table{record, {fields...}};
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
        std::array<char, kMaxFieldName> folded{};
        const std::size_t length = FoldName(table.fields[i].name, folded);
        if (length != table.fields[i].name.size()) throw "a member name must be plain ASCII, at most 64 bytes";
        const std::string_view name(folded.data(), length);
        std::size_t slot = NameHash(name) & (table.kSlots - 1);
        for (; table.slots[slot] != 0; slot = (slot + 1) & (table.kSlots - 1)) {
            std::array<char, kMaxFieldName> other{};
            const std::size_t other_length = FoldName(table.fields[table.slots[slot] - 1].name, other);
            // Matching ignores case: two such names would make it ambiguous.
            if (std::string_view(other.data(), other_length) == name) throw "two member names equal ignoring case";
        }
        table.slots[slot] = static_cast<std::uint8_t>(i + 1);
    }
    return table;
}

template <class T>
concept Record = requires { JsonMembers(static_cast<const T*>(nullptr)); };

namespace detail {
// Where the elements of a list are built before they are moved into a list
// allocated once at their number: one growing vector per element type and
// list nesting level, kept for the whole decode.
class ListScratch {
public:
    template <class T>
    std::vector<T>& For(std::size_t level) {
        for (Entry& e : entries_) {
            if (e.tag == &kTag<T> && e.level == level) return static_cast<Of<T>&>(*e.lists).items;
        }
        entries_.push_back({&kTag<T>, level, std::make_unique<Of<T>>()});
        return static_cast<Of<T>&>(*entries_.back().lists).items;
    }

private:
    template <class T>
    static constexpr char kTag = 0;
    struct Base {
        virtual ~Base() = default;
    };
    template <class T>
    struct Of : Base {
        std::vector<T> items;
    };
    struct Entry {
        const void* tag;
        std::size_t level;
        std::unique_ptr<Base> lists;
    };
    std::vector<Entry> entries_;
};
}  // namespace detail

// The cursor over a body being decoded. Only the decoder makes one; the bind
// functions below move it along. After a syntax error every operation stops
// at once and the decode's result is thrown away.
class Binder {
public:
    enum class ListStart { Null, Mismatch, Array };

    void Bind(std::int64_t& field);
    void Bind(std::string& field);
    void Bind(bool& field);
    void Bind(Any& field);
    void Bind(EmptyObject& field);
    void Bind(TextMap& field);
    void Bind(RawValue& field);
    void BindObject(const TableView& table, void* object);
    // At an array: NextElement(0), NextElement(1), ... before each element,
    // until one says there is none.
    ListStart BeginList();
    bool NextElement(std::size_t index);
    // An empty vector to build the elements of a list of T in, at the
    // current list nesting level; EnterList/LeaveList around the elements.
    template <class T>
    std::vector<T>& Scratch() {
        return scratch_.For<T>(lists_open_);
    }
    void EnterList() { ++lists_open_; }
    // Counts bytes the records take against the decode's budget; false once
    // it is spent, and the decode stops.
    bool Charge(std::size_t bytes);
    void LeaveList() { --lists_open_; }

    // Only the decoder can make one: Decoding is private to it.
    explicit Binder(class Decoding& decoding) : d_(decoding) {}

private:
    class Decoding& d_;
    detail::ListScratch scratch_;
    std::size_t lists_open_ = 0;
};

inline void bind(Binder& b, std::int64_t& v) { b.Bind(v); }
inline void bind(Binder& b, std::string& v) { b.Bind(v); }
inline void bind(Binder& b, bool& v) { b.Bind(v); }
inline void bind(Binder& b, Any& v) { b.Bind(v); }
inline void bind(Binder& b, EmptyObject& v) { b.Bind(v); }
inline void bind(Binder& b, TextMap& v) { b.Bind(v); }
inline void bind(Binder& b, RawValue& v) { b.Bind(v); }

template <Record T>
void bind(Binder& b, T& v) {
    static constexpr auto table = JsonMembers(static_cast<const T*>(nullptr));
    b.BindObject(table.View(), &v);
}

template <class T>
void bind(Binder& b, std::vector<T>& list) {
    switch (b.BeginList()) {
        case Binder::ListStart::Null: list.clear(); return;
        case Binder::ListStart::Mismatch: return;
        case Binder::ListStart::Array: break;
    }
    // Each element starts empty, also when the member occurs twice. Each
    // buffer the scratch grows into, and then the list, is charged whole
    // before it is allocated: a list of large elements made of small values
    // (0 for a record) stops at the budget, not beyond it.
    std::vector<T>& building = b.Scratch<T>();
    b.EnterList();
    for (std::size_t i = 0; b.NextElement(i); ++i) {
        if (building.size() == building.capacity()) {
            const std::size_t more = std::max<std::size_t>(building.capacity(), 4);
            if (!b.Charge((building.capacity() + more) * sizeof(T))) break;
            building.reserve(building.capacity() + more);
        }
        bind(b, building.emplace_back());
    }
    b.LeaveList();
    if (b.Charge(building.size() * sizeof(T)))
        list.assign(std::make_move_iterator(building.begin()), std::make_move_iterator(building.end()));
    building.clear();
}

// Serialises decoded values back to one line of JSON (see json/write.h).
void write(Writer& w, std::int64_t v);
void write(Writer& w, const std::string& v);
void write(Writer& w, bool v);
void write(Writer& w, const Any& v);
void write(Writer& w, const EmptyObject& v);
void write(Writer& w, const TextMap& v);
void write(Writer& w, const RawValue& v);
template <Record T>
void write(Writer& w, const T& v);
template <class T>
void write(Writer& w, const std::vector<T>& list);

template <class C, class M>
C OwnerOf(M C::*);

template <auto member>
constexpr Field Member(std::string_view name) {
    using Owner = decltype(OwnerOf(member));
    Field field{
        name,
        [](Binder& b, void* record) { bind(b, static_cast<Owner*>(record)->*member); },
        [](Writer& w, const void* record) { write(w, static_cast<const Owner*>(record)->*member); },
    };
    if (name.size() < field.quoted.size()) {
        for (std::size_t i = 0; i < name.size(); ++i) field.quoted[i] = name[i];
        field.quoted[name.size()] = '"';
    }
    return field;
}

}  // namespace json

// The tables above name the writer's templates; they are defined there, so
// every user of a table gets them.
#include "json/write.h"
