#pragma once
// A receiver's secrets, masked in every form in which a request carries one
// or a receiver may echo it: as it is, percent-encoded as in a form body or
// a query, and escaped as in a JSON string.

#include <string>
#include <string_view>

#include "common/mask.h"

namespace report {

class Masks {
public:
    // `secret` in each of its forms becomes `shown`. An empty secret masks
    // nothing.
    void Add(std::string_view secret, std::string_view shown = "***");

    std::string Apply(std::string_view text) const { return masks_.Apply(text); }

private:
    sign::Masks masks_;
};

}  // namespace report
