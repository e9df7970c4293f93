#pragma once
// Any JSON value, held as decoded: absent, a boolean, a number (double), a
// text, a list of any, or a map from member name to any.
//
// The value is stored flat, as its nodes in document order followed by the
// bytes of its texts and member names, in one block: building, copying and
// destroying even the deepest value the decoder admits never recurses, and a
// value costs one allocation however many nodes it has. A node takes 8 bytes,
// no more than the 2 bytes of the smallest JSON value and its comma take 4
// times over. Copies share the (immutable) block.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace json {

class Any {
public:
    // Key is no value of its own: it names the member whose value follows.
    enum class Type : std::uint8_t { Absent, Boolean, Number, Text, List, Map, Key };

    // One node, as read back; its text points into the value's block.
    struct Node {
        Type type = Type::Absent;
        bool boolean = false;
        double number = 0;
        std::string_view text;     // Text: the value; Key: the member name
        std::uint32_t extent = 1;  // nodes in this subtree, itself included
    };

    Any() = default;  // absent
    // A value made of the given nodes (in document order, as nodes() gives
    // them); their texts are copied.
    explicit Any(std::span<const Node> nodes);

    Type type() const { return block_ ? TypeOf(block_[0]) : Type::Absent; }
    bool absent() const { return type() == Type::Absent; }

    // The value's nodes in document order; empty when absent. A List node is
    // followed by its elements' subtrees, a Map node by its members: each a
    // Key node, then the subtree of its value. A later member of a Map with
    // the same key as an earlier one replaces it.
    class Nodes {
    public:
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        Node operator[](std::size_t i) const;

    private:
        friend class Any;
        const std::uint64_t* slots_ = nullptr;
        std::size_t count_ = 0;
    };
    Nodes nodes() const;

    friend bool operator==(const Any& a, const Any& b);

    // How a node is stored, for the decoder, which builds blocks itself. A
    // number is its double's bits (a NaN always the one positive quiet NaN);
    // any other node is a negative quiet NaN with its type in bits 48-50 and
    // in the low 48 bits its boolean, its extent (List, Map), or the offset in
    // the block's bytes of its text (Text, Key), held as a LEB128 length and
    // then the bytes.
    static constexpr std::uint64_t kBoxed = 0xfff8'0000'0000'0000;
    static std::uint64_t Slot(Type type, std::uint64_t payload) {
        return kBoxed | static_cast<std::uint64_t>(type) << 48 | payload;
    }
    static std::uint64_t NumberSlot(double number) {
        if (number != number) return 0x7ff8'0000'0000'0000;
        std::uint64_t bits;
        std::memcpy(&bits, &number, sizeof bits);
        return bits;
    }
    static Type TypeOf(std::uint64_t slot) {
        return (slot & kBoxed) == kBoxed ? static_cast<Type>(slot >> 48 & 7) : Type::Number;
    }
    // The bytes a text's length takes in front of it.
    static std::size_t LengthBytes(std::size_t length) {
        std::size_t n = 1;
        for (; length >= 0x80; length >>= 7) ++n;
        return n;
    }
    // Writes a text's length, or its length and bytes, at `out`; gives the
    // bytes written.
    static std::size_t PutLength(char* out, std::size_t length);
    static std::size_t PutText(char* out, std::string_view text);
    // A value of `slots` nodes followed by `bytes` of texts, written by the
    // caller into the block before it reads the value.
    struct Block {
        std::uint64_t* slots;
        char* bytes;
    };
    static Block Allocate(Any& value, std::size_t slots, std::size_t bytes);
    // The memory a value of `slots` nodes and `bytes` of texts takes: its
    // block, and beside it the block's shared counts and the allocator's
    // bookkeeping.
    static constexpr std::size_t kBlockOverhead = 32;
    static std::size_t BlockSize(std::size_t slots, std::size_t bytes) {
        return slots * sizeof(std::uint64_t) + bytes + kBlockOverhead;
    }

private:
    std::shared_ptr<const std::uint64_t[]> block_;
};

bool operator==(const Any::Node& a, const Any::Node& b);

}  // namespace json
