#include "json/any.h"

#include <algorithm>

namespace json {

Any::Any(std::vector<Node> nodes) {
    if (!nodes.empty() && !(nodes.size() == 1 && nodes.front().type == Type::Absent)) {
        nodes_ = std::make_shared<const std::vector<Node>>(std::move(nodes));
    }
}

bool operator==(const Any::Node& a, const Any::Node& b) {
    return a.type == b.type && a.boolean == b.boolean && a.number == b.number && a.text == b.text &&
           a.key == b.key && a.extent == b.extent;
}

bool operator==(const Any& a, const Any& b) {
    const auto x = a.nodes(), y = b.nodes();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace json
