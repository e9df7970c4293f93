#include "json/any.h"

#include <string>
#include <vector>

namespace json {

Any Any::FromBlock(std::span<const Slot> slots, std::string_view bytes) {
    Any value;
    if (slots.empty() || (slots.size() == 1 && (slots[0].head & 7) == 0)) return value;
    const std::size_t total = slots.size() + (bytes.size() + sizeof(Slot) - 1) / sizeof(Slot);
    std::shared_ptr<Slot[]> block = std::make_shared_for_overwrite<Slot[]>(total);
    std::memcpy(block.get(), slots.data(), slots.size() * sizeof(Slot));
    if (!bytes.empty()) std::memcpy(block.get() + slots.size(), bytes.data(), bytes.size());
    value.slots_ = std::move(block);
    return value;
}

Any::Any(std::span<const Node> nodes) {
    std::vector<Slot> slots;
    std::string bytes;
    slots.reserve(nodes.size());
    for (const Node& node : nodes) {
        Slot& slot = slots.emplace_back();
        slot.head = Head(node.type, node.boolean, node.key.size());
        slot.key = static_cast<std::uint32_t>(bytes.size());
        bytes += node.key;
        switch (node.type) {
            case Type::Number: slot.value = NumberBits(node.number); break;
            case Type::Text:
                slot.value = static_cast<std::uint64_t>(bytes.size()) << 32 | node.text.size();
                bytes += node.text;
                break;
            case Type::List:
            case Type::Map: slot.value = node.extent; break;
            default: break;
        }
    }
    *this = FromBlock(slots, bytes);
}

Any::Nodes Any::nodes() const {
    Nodes nodes;
    if (!slots_) return nodes;
    nodes.slots_ = slots_.get();
    const Type root = type();
    nodes.count_ = root == Type::List || root == Type::Map ? static_cast<std::size_t>(slots_[0].value) : 1;
    return nodes;
}

Any::Node Any::Nodes::operator[](std::size_t i) const {
    const Slot& slot = slots_[i];
    const char* bytes = reinterpret_cast<const char*>(slots_ + count_);
    Node node;
    node.type = static_cast<Type>(slot.head & 7);
    node.boolean = slot.head & 8;
    node.key = std::string_view(bytes + slot.key, slot.head >> 4);
    switch (node.type) {
        case Type::Number: std::memcpy(&node.number, &slot.value, sizeof node.number); break;
        case Type::Text:
            node.text = std::string_view(bytes + (slot.value >> 32), static_cast<std::uint32_t>(slot.value));
            break;
        case Type::List:
        case Type::Map: node.extent = static_cast<std::uint32_t>(slot.value); break;
        default: break;
    }
    return node;
}

bool operator==(const Any::Node& a, const Any::Node& b) {
    return a.type == b.type && a.boolean == b.boolean && a.number == b.number && a.text == b.text &&
           a.key == b.key && a.extent == b.extent;
}

bool operator==(const Any& a, const Any& b) {
    const Any::Nodes x = a.nodes(), y = b.nodes();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
    }
    return true;
}

}  // namespace json
