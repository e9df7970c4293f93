// The byte-level string helpers: the 16-byte UTF-8 check against the check
// sequence by sequence, and escapes decoded wherever they fall around the
// 16-byte steps.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/text.h"
#include "signListJson/records.h"

namespace {

using json::detail::Utf8Valid;
using json::detail::Utf8ValidBytewise;

// Only the two verdicts are compared, so the bytewise check is the measure for valid and broken
// input alike.
bool Agree(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return Utf8Valid(p, bytes.size()) == Utf8ValidBytewise(p, bytes.size());
}

std::string Hex(const std::string& bytes) {
    std::string out;
    // Unsigned, because plain char may be signed: 0xe4 must give the indices 14 and 4, and a
    // negative value would index before the table.
    for (unsigned char c : bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
        out += ' ';
    }
    return out;
}

TEST(Utf8Check, AgreesOnEveryTwoByteStringAtEveryPlaceInABlock) {
    // At 15 the pair straddles the 16-byte step; at 16 and 17 it lies in the bytes left over after
    // it.
    for (std::size_t at = 0; at < 18; ++at) {
        std::string bytes(20, 'a');
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                bytes[at] = static_cast<char>(a);
                bytes[at + 1] = static_cast<char>(b);
                ASSERT_TRUE(Agree(bytes)) << Hex(bytes);
                // The same bytes at the very end: a sequence cut short there.
                ASSERT_TRUE(Agree(bytes.substr(0, at + 2))) << Hex(bytes.substr(0, at + 2));
            }
        }
    }
}

TEST(Utf8Check, AgreesOnEveryThreeByteStringAcrossABlockBoundary) {
    std::string bytes(20, 'a');
    // A first byte below 0x80 is a character by itself and would leave a two-byte case, which the
    // test above covers.
    for (int a = 0x80; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            for (int c = 0; c < 256; ++c) {
                bytes[14] = static_cast<char>(a);
                bytes[15] = static_cast<char>(b);
                bytes[16] = static_cast<char>(c);
                ASSERT_TRUE(Agree(bytes)) << Hex(bytes);
            }
        }
    }
}

TEST(Utf8Check, AgreesOnFourByteLeadsAndOnRandomMixes) {
    // The ends of the continuation range (0x80, 0xbf), two values inside it, 0xc0 just past it, an
    // ASCII letter and a new lead, in place of all 256 values.
    const unsigned char tails[] = {0x80, 0x8f, 0x90, 0xbf, 0xc0, 'a', 0xf0};
    // From 13, 14 and 15 the four bytes split 3+1, 2+2 and 1+3 across the step; from 0 they lie
    // within one block.
    for (std::size_t at : {0u, 13u, 14u, 15u}) {
        std::string bytes(22, 'a');
        for (int lead = 0xf0; lead < 256; ++lead) {
            for (int second = 0; second < 256; ++second) {
                for (unsigned char third : tails) {
                    for (unsigned char fourth : tails) {
                        bytes[at] = static_cast<char>(lead);
                        bytes[at + 1] = static_cast<char>(second);
                        bytes[at + 2] = static_cast<char>(third);
                        bytes[at + 3] = static_cast<char>(fourth);
                        ASSERT_TRUE(Agree(bytes)) << Hex(bytes);
                        ASSERT_TRUE(Agree(bytes.substr(0, at + 3))) << Hex(bytes.substr(0, at + 3));
                    }
                }
            }
        }
    }
    // Strings of valid characters of every length, with now and then a
    // stray byte: what real text and damaged text look like.
    const std::vector<std::string> pieces = {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xed\x9f\xbf",
                                             "\xee\x80\x80", "\x80", "\xe4\xb8", "\xc0\xaf", "\xed\xa0\x80",
                                             "\xf4\x90\x80\x80", "\xff"};
    std::mt19937 random(20191119);
    std::size_t valid = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string bytes;
        const int count = static_cast<int>(random() % 24);
        const bool damaged = random() % 2 == 0;
        // The first six pieces are whole characters, U+D7FF and U+E000 on either side of the
        // surrogates among them, so the order of the list matters. A damaged round draws from all
        // twelve.
        for (int i = 0; i < count; ++i) bytes += pieces[random() % (damaged ? pieces.size() : 6)];
        ASSERT_TRUE(Agree(bytes)) << Hex(bytes);
        // Counted by verdict and not by the damaged flag: such a round may draw no bad piece, and
        // a cut 0xe4 0xb8 followed by a stray 0x80 joins into a valid character.
        valid += Utf8ValidBytewise(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    // Undamaged rounds, about half of the 200000, are all valid; damaged rounds that happen to
    // stay valid lift the count over the lower bound.
    EXPECT_GT(valid, 100000u) << "both kinds of text are tried";
    EXPECT_LT(valid, 190000u) << "both kinds of text are tried";
}

// Escapes and raw text on either side of every 16-byte step of the copy.
TEST(Strings, EscapesAnywhereAroundTheSixteenByteSteps) {
    // Forty lengths move the escape through every offset within a 16-byte step at least twice, and
    // the tail moves the closing quote likewise.
    for (std::size_t before = 0; before < 40; ++before) {
        for (std::size_t after = 0; after < 20; ++after) {
            for (const auto& [escape, text] : {std::pair{"\\u4e2d", "\xe4\xb8\xad"}, std::pair{"\\n", "\n"},
                                               std::pair{"\\ud83d\\ude00", "\xf0\x9f\x98\x80"}}) {
                const std::string head(before, 'x'), tail(after, 'y');
                json::Any value;
                ASSERT_FALSE(json::Decode("\"" + head + "\xe4\xb8\xad" + escape + tail + "\"", value));
                ASSERT_EQ(value.nodes()[0].text, head + "\xe4\xb8\xad" + text + tail) << before << " " << after;
            }
        }
    }
}

// Literals past 64 KiB are decoded another way (their end found first):
// the same text comes out, with or without bytes to repair.
TEST(Strings, LongLiteralsDecodeAsShortOnesDo) {
    for (const auto& [piece, text] : {std::pair<std::string, std::string>{"ab\\u4e2d\xe4\xb8\xad\\n", "ab\xe4\xb8\xad\xe4\xb8\xad\n"},
                                      std::pair<std::string, std::string>{"ab\\u4e2d\xff\\n", "ab\xe4\xb8\xad\xef\xbf\xbd\n"}}) {
        // Both strings grow together, piece by piece. The first piece is 13 bytes and decodes to
        // 9, so 7877 of them make a literal of 102401 bytes and a text of 70893, both past 64 KiB.
        std::string literal, expected;
        while (literal.size() < 100 * 1024) literal += piece, expected += text;
        json::Any value;
        ASSERT_FALSE(json::Decode("\"" + literal + "\"", value));
        EXPECT_TRUE(value.nodes()[0].text == expected);
        sign::ResultGifts record;
        ASSERT_FALSE(json::Decode(R"({"returnMsg":")" + literal + "\"}", record));
        EXPECT_TRUE(record.ReturnMsg == expected);
        // A raw control character is not allowed in a JSON string, and one at the very end must
        // still fail the whole decode.
        EXPECT_TRUE(json::Decode(R"({"returnMsg":")" + literal + "\x01\"}", record));
    }
}

}  // namespace
