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

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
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
};

template <std::size_t N>
struct Table {
    std::string_view record;  // the record's name, used in mismatch texts
    std::array<Field, N> fields;
};

template <class T, class... F>
constexpr Table<sizeof...(F)> Members(std::string_view record, F... fields) {
    return {record, {fields...}};
}

template <class T>
concept Record = requires { JsonMembers(static_cast<const T*>(nullptr)); };

// The cursor over a validated body. Only the decoder makes one; the bind
// functions below move it along.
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
    void BindObject(std::string_view record, std::span<const Field> fields, void* object);
    // At an array: how many elements it has, then NextElement() before each.
    ListStart BeginList(std::size_t& size);
    bool NextElement();

    // Only the decoder can make one: Decoding is private to it.
    explicit Binder(class Decoding& decoding) : d_(decoding) {}

private:
    class Decoding& d_;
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
    b.BindObject(table.record, table.fields, &v);
}

template <class T>
void bind(Binder& b, std::vector<T>& list) {
    std::size_t size = 0;
    switch (b.BeginList(size)) {
        case Binder::ListStart::Null: list.clear(); return;
        case Binder::ListStart::Mismatch: return;
        case Binder::ListStart::Array: break;
    }
    // Each element starts empty, also when the member occurs twice.
    std::vector<T> fresh;
    fresh.reserve(size);
    while (b.NextElement()) bind(b, fresh.emplace_back());
    list = std::move(fresh);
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
    return Field{
        name,
        [](Binder& b, void* record) { bind(b, static_cast<Owner*>(record)->*member); },
        [](Writer& w, const void* record) { write(w, static_cast<const Owner*>(record)->*member); },
    };
}

}  // namespace json

// The tables above name the writer's templates; they are defined there, so
// every user of a table gets them.
#include "json/write.h"
