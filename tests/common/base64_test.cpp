// Base64 both ways: the vectors of RFC 4648 section 10, bytes that are no
// text, and what decoding refuses.

#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Base64, TheVectorsOfRfc4648BothWays) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // AUTH PLAIN's answer: NUL bytes kept, and the bytes that need '+' and '/'.
        {std::string("\0user\0pw", 8), "AHVzZXIAcHc="},
        {"\xFB\xFF\xBF", "+/+/"},
        {"\xE7\xAD\xBE", "562+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sign::Base64(c.bytes), c.text);
        EXPECT_EQ(sign::FromBase64(c.text), c.bytes);
    }
}

TEST(Base64, DecodingRefusesWhatIsNotWholeGroupsOfFour) {
    for (const char* text : {"Zg=", "Zm9vY", "Zm9v!A==", "Zm9v\nYmFy"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(sign::FromBase64(text), std::nullopt);
    }
}

}  // namespace
