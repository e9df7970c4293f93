#pragma once
// Secrets kept out of a text that is shown: each one replaced wherever it
// stands, in one pass from left to right.

#include <string>
#include <string_view>
#include <vector>

namespace sign {

class Masks {
public:
    // `found` becomes `shown` wherever it stands. An empty `found` masks
    // nothing; one added again keeps what it was first shown as.
    void Add(std::string_view found, std::string_view shown = "***");

    // The longest secret first where several start at one place, so that a
    // secret holding another is masked whole and nothing a mask wrote is
    // searched again.
    std::string Apply(std::string_view text) const;

private:
    struct Mask {
        std::string found;
        std::string shown;
    };
    std::vector<Mask> masks_;  // longest first
};

}  // namespace sign
