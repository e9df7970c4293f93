// Outside text on one line: which bytes stay, and how the others show.

#include "common/one_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(Printable, EachEscapeKeepsItsBytesAndShowsTheOthers) {
    struct Case {
        const char* name;
        sign::Escape escape;
        bool (*kept)(unsigned char);
        const char* format;  // of a byte not kept
    };
    const Case cases[] = {
        {"backslash", sign::Escape::Backslash, [](unsigned char c) { return c >= 0x20 && c != 0x7F; }, "\\x%02x"},
        {"percent", sign::Escape::Percent, [](unsigned char c) { return c > 0x20 && c < 0x7F; }, "%%%02X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int byte = 0; byte < 256; ++byte) {
            const std::string text(1, static_cast<char>(byte));
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, c.format, byte);
            EXPECT_EQ(sign::Printable(text, c.escape), c.kept(static_cast<unsigned char>(byte)) ? text : escaped)
                << byte;
        }
        EXPECT_EQ(sign::Printable("", c.escape), "");
    }
    EXPECT_EQ(sign::Printable("a\r\nb c\xe4", sign::Escape::Backslash), "a\\x0d\\x0ab c\xe4");
    EXPECT_EQ(sign::Printable("a\r\nb c\xe4", sign::Escape::Percent), "a%0D%0Ab%20c%E4");
}

TEST(OnOneLine, ControlBytesBecomeSpaces) {
    EXPECT_EQ(sign::OnOneLine("a\r\nb\tc\x7f" "d\xe4"), "a  b c d\xe4");
}

}  // namespace
