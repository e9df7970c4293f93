// The one masker: every secret replaced wherever it stands, the longest
// where several start at one place, nothing it wrote searched again.

#include "common/mask.h"

#include <gtest/gtest.h>

namespace {

TEST(Masks, ReplacesEachSecretInOnePass) {
    sign::Masks masks;
    masks.Add("pw");
    masks.Add("user:pw@", "***@");
    masks.Add("");                   // masks nothing
    masks.Add("pw", "never shown");  // added again: shown as first added
    masks.Add("*", "star");          // not searched in what a mask wrote
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"", ""},
        {"no secret here", "no secret here"},
        {"pw", "***"},
        {"http://user:pw@host", "http://***@host"},
        {"pwpw and user:pw@ and pw", "****** and ***@ and ***"},
        {"a*b", "astarb"},
    };
    for (const Case& c : cases) EXPECT_EQ(masks.Apply(c.text), c.shown) << c.text;
    EXPECT_EQ(sign::Masks().Apply("pw"), "pw");
}

}  // namespace
