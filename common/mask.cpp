// The one masker of secrets in shown texts.
#include "common/mask.h"

#include <algorithm>

namespace sign {

// Add keeps the masks sorted by falling length, so Apply can take the first one that matches at a
// position as the longest, without comparing lengths.
void Masks::Add(std::string_view found, std::string_view shown) {
    // An empty `found` would match at every position and move Apply forward by zero bytes, so its
    // loop would never end.
    if (found.empty()) return;
    if (std::any_of(masks_.begin(), masks_.end(), [&](const Mask& mask) { return mask.found == found; })) return;
    // Goes before the first shorter mask: with lengths 8, 5, 3, a new 5 lands between 5 and 3.
    const auto at =
        std::find_if(masks_.begin(), masks_.end(), [&](const Mask& mask) { return mask.found.size() < found.size(); });
    masks_.insert(at, Mask{std::string(found), std::string(shown)});
}

std::string Masks::Apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view rest = text.substr(at);
        const auto match =
            std::find_if(masks_.begin(), masks_.end(), [&](const Mask& mask) { return rest.starts_with(mask.found); });
        if (match != masks_.end()) {
            out += match->shown;
            // Steps by the secret's length in the input, not by that of `shown`.
            at += match->found.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

}  // namespace sign
