#pragma once
// Any JSON value, held as decoded: absent, a boolean, a number (double), a
// text, a list of any, or a map from member name to any.
//
// The value is stored flat, as its nodes in document order, so that building,
// copying and destroying even the deepest value the decoder admits never
// recurses. Copies share the (immutable) nodes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace json {

class Any {
public:
    enum class Type : std::uint8_t { Absent, Boolean, Number, Text, List, Map };

    struct Node {
        Type type = Type::Absent;
        bool boolean = false;
        double number = 0;
        std::string text;          // Text: the value
        std::string key;           // member name, for the members of a Map
        std::uint32_t extent = 1;  // nodes in this subtree, itself included
    };

    Any() = default;  // absent
    explicit Any(std::vector<Node> nodes);

    Type type() const { return nodes_ ? nodes_->front().type : Type::Absent; }
    bool absent() const { return type() == Type::Absent; }
    // The value's nodes in document order; empty when absent. A List or Map
    // node is followed by its elements' subtrees; a later member of a Map
    // with the same key as an earlier one replaces it.
    std::span<const Node> nodes() const {
        return nodes_ ? std::span<const Node>(*nodes_) : std::span<const Node>();
    }

    friend bool operator==(const Any& a, const Any& b);

private:
    std::shared_ptr<const std::vector<Node>> nodes_;
};

bool operator==(const Any::Node& a, const Any::Node& b);

}  // namespace json
