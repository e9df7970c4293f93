// The error value: what an absent, a plain and a worded error read as, and
// when two are the same error.

#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Joined(std::span<const std::string> parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "/") + part;
    return text;
}

TEST(Error, WhatEachErrorReadsAs) {
    const struct {
        std::string name;
        sign::Error error;
        bool present;
        sign::ErrorKind kind;
        std::vector<std::string> parts;
        std::string text;
        std::string shown;
    } cases[] = {
        {"absent", sign::Error(), false, sign::ErrorKind::None, {}, "", "<nil>"},
        {"a text", sign::Error::Of("refused"), true, sign::ErrorKind::Other, {"refused"}, "refused", "refused"},
        // A refusal with an empty message is still an error.
        {"an empty text", sign::Error::Of(""), true, sign::ErrorKind::Other, {""}, "", ""},
        {"worded from parts", sign::Error::Of(sign::ErrorKind::Syntax, Joined, {"a", "b"}), true,
         sign::ErrorKind::Syntax, {"a", "b"}, "a/b", "a/b"},
        {"worded from none", sign::Error::Of(sign::ErrorKind::TooLarge, Joined, {}), true,
         sign::ErrorKind::TooLarge, {}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(c.error), c.present) << c.name;
        EXPECT_EQ(c.error.present(), c.present) << c.name;
        EXPECT_EQ(c.error.kind(), c.kind) << c.name;
        EXPECT_EQ(std::vector<std::string>(c.error.parts().begin(), c.error.parts().end()), c.parts) << c.name;
        EXPECT_EQ(c.error.text(), c.text) << c.name;
        EXPECT_EQ(c.error.shown(), c.shown) << c.name;
    }
}

TEST(Error, SameKindAndTextIsTheSameError) {
    const sign::Error worded = sign::Error::Of(sign::ErrorKind::Syntax, Joined, {"a", "b"});
    const struct {
        std::string name;
        sign::Error a, b;
        bool equal;
    } cases[] = {
        {"both absent", sign::Error(), sign::Error(), true},
        {"absent and an empty text", sign::Error(), sign::Error::Of(""), false},
        {"one text", sign::Error::Of("x"), sign::Error::Of("x"), true},
        {"two texts", sign::Error::Of("x"), sign::Error::Of("y"), false},
        {"one wording of other parts", worded, sign::Error::Of(sign::ErrorKind::Syntax, Joined, {"a/b"}), true},
        {"one text of two kinds", worded, sign::Error::Of("a/b"), false},
        {"a copy", worded, sign::Error(worded), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

}  // namespace
