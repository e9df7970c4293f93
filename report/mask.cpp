#include "report/mask.h"

#include <algorithm>

#include "http/http.h"
#include "json/write.h"

namespace report {

void Masks::Add(std::string_view secret, std::string_view shown) {
    if (secret.empty()) return;
    const std::string quoted = json::Quote(secret);
    for (std::string form :
         {std::string(secret), http::PercentEncoded(secret), quoted.substr(1, quoted.size() - 2)}) {
        if (std::any_of(masks_.begin(), masks_.end(), [&](const Mask& mask) { return mask.found == form; }))
            continue;
        const auto at = std::find_if(masks_.begin(), masks_.end(),
                                     [&](const Mask& mask) { return mask.found.size() < form.size(); });
        masks_.insert(at, Mask{std::move(form), std::string(shown)});
    }
}

std::string Masks::Apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view rest = text.substr(at);
        const auto match = std::find_if(masks_.begin(), masks_.end(),
                                        [&](const Mask& mask) { return rest.starts_with(mask.found); });
        if (match != masks_.end()) {
            out += match->shown;
            at += match->found.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

}  // namespace report
