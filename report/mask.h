#pragma once
// Secrets kept out of a text: each one replaced wherever it stands, in every
// form in which a request carries it or a receiver may echo it: as it is,
// percent-encoded as in a form body or a query, and escaped as in a JSON
// string.

#include <string>
#include <string_view>
#include <vector>

namespace report {

class Masks {
public:
    // `secret` in each of its forms becomes `shown`. An empty secret masks
    // nothing.
    void Add(std::string_view secret, std::string_view shown = "***");

    // One pass from left to right, the longest secret first where several
    // start at one place, so that a secret holding another is masked whole
    // and nothing a mask wrote is searched again.
    std::string Apply(std::string_view text) const;

private:
    struct Mask {
        std::string found;
        std::string shown;
    };
    std::vector<Mask> masks_;  // longest first
};

}  // namespace report
