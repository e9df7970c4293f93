#pragma once
// Any JSON value, held as decoded: absent, a boolean, a number (double), a
// text, a list of any, or a map from member name to any.
//
// The value is stored flat, as its nodes in document order followed by the
// bytes of its texts and member names, in one block: building, copying and
// destroying even the deepest value the decoder admits never recurses, and a
// value costs one allocation however many nodes it has. Copies share the
// (immutable) block.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace json {

class Any {
public:
    enum class Type : std::uint8_t { Absent, Boolean, Number, Text, List, Map };

    // One node, as read back; its texts point into the value's block.
    struct Node {
        Type type = Type::Absent;
        bool boolean = false;
        double number = 0;
        std::string_view text;     // Text: the value
        std::string_view key;      // member name, for the members of a Map
        std::uint32_t extent = 1;  // nodes in this subtree, itself included
    };

    // How a node is stored: 16 bytes.
    struct Slot {
        std::uint32_t head = 0;   // type (3 bits), boolean (1 bit), key length (the rest)
        std::uint32_t key = 0;    // offset of the key in the block's bytes
        std::uint64_t value = 0;  // Number: the double's bits; Text: offset << 32 | length; List, Map: extent
    };
    static constexpr std::uint32_t kMaxKey = (1u << 28) - 1;

    Any() = default;  // absent
    // A value made of the given nodes (in document order, as nodes() gives
    // them); their texts are copied.
    explicit Any(std::span<const Node> nodes);

    Type type() const { return slots_ ? static_cast<Type>(slots_[0].head & 7) : Type::Absent; }
    bool absent() const { return type() == Type::Absent; }

    // The value's nodes in document order; empty when absent. A List or Map
    // node is followed by its elements' subtrees; a later member of a Map
    // with the same key as an earlier one replaces it.
    class Nodes {
    public:
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        Node operator[](std::size_t i) const;

    private:
        friend class Any;
        const Slot* slots_ = nullptr;
        std::size_t count_ = 0;
    };
    Nodes nodes() const;

    friend bool operator==(const Any& a, const Any& b);

    // For the decoder, which builds the block itself: `slots` nodes, then
    // `bytes` of texts.
    static Any FromBlock(std::span<const Slot> slots, std::string_view bytes);
    static std::uint32_t Head(Type type, bool boolean, std::size_t key_length) {
        return static_cast<std::uint32_t>(type) | (boolean ? 8u : 0u) | static_cast<std::uint32_t>(key_length << 4);
    }
    static std::uint64_t NumberBits(double number) {
        std::uint64_t bits;
        std::memcpy(&bits, &number, sizeof bits);
        return bits;
    }

private:
    std::shared_ptr<const Slot[]> slots_;
};

bool operator==(const Any::Node& a, const Any::Node& b);

}  // namespace json
