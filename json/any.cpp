/*
 * Packs a span of nodes into one shared block of 64-bit slots with the text bytes behind them, and
 * unpacks nodes from it on demand. Building takes two passes, one to size the text area and one to
 * fill it. Reading finds the text area from the node count alone, so the root's extent must equal
 * the number of slots allocated.
 */
#include "json/any.h"


namespace json {

std::size_t Any::PutLength(char* out, std::size_t length) {
    std::size_t n = 0;
    // Low seven bits go first, the top bit marking that more follow: 300 becomes AC 02.
    for (; length >= 0x80; length >>= 7) out[n++] = static_cast<char>(0x80 | (length & 0x7f));
    out[n++] = static_cast<char>(length);
    return n;
}

std::size_t Any::PutText(char* out, std::string_view text) {
    const std::size_t n = PutLength(out, text.size());
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!text.empty()) std::memcpy(out + n, text.data(), text.size());
    return n + text.size();
}

Any::Block Any::Allocate(Any& value, std::size_t slots, std::size_t bytes) {
    // Text bytes round up to whole slots, so 9 bytes take 2. The memory starts uninitialized.
    auto block = std::make_shared_for_overwrite<std::uint64_t[]>(slots + (bytes + 7) / 8);
    const Block out{block.get(), reinterpret_cast<char*>(block.get() + slots)};
    value.block_ = std::move(block);
    return out;
}

Any::Any(std::span<const Node> nodes) {
    if (nodes.empty() || (nodes.size() == 1 && nodes[0].type == Type::Absent)) return;
    std::size_t bytes = 0;
    for (const Node& node : nodes) {
        // Must count exactly what PutText writes below, or the fill overruns the block.
        if (node.type == Type::Text || node.type == Type::Key) bytes += LengthBytes(node.text.size()) + node.text.size();
    }
    const Block block = Allocate(*this, nodes.size(), bytes);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& node = nodes[i];
        switch (node.type) {
            case Type::Number: block.slots[i] = NumberSlot(node.number); break;
            case Type::Boolean: block.slots[i] = Slot(node.type, node.boolean); break;
            case Type::Text:
            case Type::Key:
                block.slots[i] = Slot(node.type, offset);
                offset += PutText(block.bytes + offset, node.text);
                break;
            case Type::List:
            case Type::Map: block.slots[i] = Slot(node.type, node.extent); break;
            case Type::Absent: block.slots[i] = Slot(node.type, 0); break;
        }
    }
}

Any::Nodes Any::nodes() const {
    Nodes nodes;
    if (!block_) return nodes;
    nodes.slots_ = block_.get();
    const Type root = type();
    // A container's extent includes itself, so the list [1, 2] gives 3; any other root is a single
    // node.
    nodes.count_ = root == Type::List || root == Type::Map ? static_cast<std::size_t>(block_[0] & 0xffff'ffff'ffff) : 1;
    return nodes;
}

Any::Node Any::Nodes::operator[](std::size_t i) const {
    const std::uint64_t slot = slots_[i];
    const std::uint64_t payload = slot & 0xffff'ffff'ffff;
    Node node;
    node.type = TypeOf(slot);
    switch (node.type) {
        case Type::Number: std::memcpy(&node.number, &slot, sizeof node.number); break;
        case Type::Boolean: node.boolean = payload != 0; break;
        case Type::Text:
        case Type::Key: {
            const char* at = reinterpret_cast<const char*>(slots_ + count_) + payload;
            std::size_t length = 0;
            for (unsigned shift = 0;; shift += 7) {
                // Unsigned, since a signed char would make bytes from 0x80 up negative and end the
                // length early.
                const auto byte = static_cast<unsigned char>(*at++);
                length |= static_cast<std::size_t>(byte & 0x7f) << shift;
                if (byte < 0x80) break;
            }
            node.text = std::string_view(at, length);
            break;
        }
        case Type::List:
        case Type::Map: node.extent = static_cast<std::uint32_t>(payload); break;
        case Type::Absent: break;
    }
    return node;
}

// A NaN number differs from itself, so a value holding one never equals even its own copy.
bool operator==(const Any::Node& a, const Any::Node& b) {
    return a.type == b.type && a.boolean == b.boolean && a.number == b.number && a.text == b.text &&
           a.extent == b.extent;
}

// Compares in document order, so maps with the same members in another order are unequal.
bool operator==(const Any& a, const Any& b) {
    const Any::Nodes x = a.nodes(), y = b.nodes();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
    }
    return true;
}

}  // namespace json
