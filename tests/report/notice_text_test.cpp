// The notice as plain text: what it says, and how it is cut to a
// receiver's limit.

#include "report/notice_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using report::Limit;
using report::Unit;

TEST(NoticeText, TitleAndOneLinePerFailedStep) {
    sign::Outcome outcome;
    outcome.steps = 24;
    outcome.account.UserId = "u-12345678";
    outcome.account.Token = "tok-SECRET";
    outcome.failed = {{"like 3", "已点赞"}, {"sign-in", "token tok-SECRET\r\nexpired\tat <b>*now*</b>"}};
    const report::NoticeText text = report::TextOf(outcome);
    EXPECT_EQ(text.title, "sign: 2 of 24 steps failed for account ******5678");
    // masked, on one line each, markup as it is
    EXPECT_EQ(text.lines, (std::vector<std::string>{"like 3: 已点赞", "sign-in: token ***  expired at <b>*now*</b>"}));

    outcome.failed.clear();
    const report::NoticeText fine = report::TextOf(outcome);
    EXPECT_EQ(fine.title, "sign: all 24 steps done for account ******5678");
    EXPECT_EQ(fine.lines, std::vector<std::string>{"no step failed"});
    // the JSON document's text is the same title
    EXPECT_EQ(report::Title(outcome), fine.title);
}

// Every credential as the requests send it (form-encoded, JSON-escaped) is
// masked too, in run order, an empty error text included.
TEST(NoticeText, CredentialsInEveryFormAreMasked) {
    sign::Outcome outcome;
    outcome.steps = 24;
    outcome.account.UserId = "u-12345678";
    outcome.account.Token = "tok+SECRET";
    outcome.account.GameRoleId = "role\"77";
    outcome.failed = {{"sign-in", "user u-12345678: token tok+SECRET expired"},
                      {"reward 2019071900007", "echo token=tok%2BSECRET&roleId=\"role\\\"77\""},
                      {"feed", ""}};
    EXPECT_EQ(report::TextOf(outcome).lines,
              (std::vector<std::string>{"sign-in: user ******5678: token *** expired",
                                        "reward 2019071900007: echo token=***&roleId=\"***\"", "feed: "}));
}

// Lines of twenty: all three take 62 bytes; "\n… K more" takes 11 bytes
// ('…' is three) and 9 characters.
TEST(NoticeText, WholeLinesThenTheCountOfTheRest) {
    const std::string a(20, 'a'), b(20, 'b'), c(20, 'c');
    const std::vector<std::string> three{a, b, c};
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        Limit limit;
        std::string cut;
    };
    const Case cases[] = {
        {"NoLimit", three, {}, a + "\n" + b + "\n" + c},
        {"ExactlyAll", three, {62, Unit::Bytes}, a + "\n" + b + "\n" + c},
        {"TwoAndTheCount", three, {52, Unit::Bytes}, a + "\n" + b + "\n… 1 more"},
        {"OneAndTheCount", three, {51, Unit::Bytes}, a + "\n… 2 more"},
        {"CountedInCharacters", three, {50, Unit::Characters}, a + "\n" + b + "\n… 1 more"},
        {"OneCharacterLess", three, {49, Unit::Characters}, a + "\n… 2 more"},
        {"FirstLineCutBesideTheCount", three, {20, Unit::Bytes}, std::string(9, 'a') + "\n… 2 more"},
        {"NoRoomForTheCount", three, {11, Unit::Bytes}, std::string(11, 'a')},
        {"OneLineCut", {"one long line"}, {8, Unit::Bytes}, "one long"},
        // at a character boundary, as the receiver counts
        {"Utf16", {"😀😀😀"}, {5, Unit::Utf16}, "😀😀"},
        {"Bytes", {"😀😀😀"}, {5, Unit::Bytes}, "😀"},
        {"Characters", {"中文中文"}, {3, Unit::Characters}, "中文中"},
    };
    for (const Case& c : cases) {
        const std::string cut = report::LinesWithin(c.lines, c.limit);
        EXPECT_EQ(cut, c.cut) << c.name;
        if (c.limit.size) {
            EXPECT_LE(report::LengthIn(cut, c.limit.unit), c.limit.size) << c.name;
        }
    }
}

// One text field: the title, a newline, the lines in what is left; a title
// that alone fills the field, cut.
TEST(NoticeText, TitleThenLinesInOneField) {
    const report::NoticeText text{"sign: 2 of 24", {"like 3: x", "sign-in: y"}};
    EXPECT_EQ(report::MessageWithin(text, {}), "sign: 2 of 24\nlike 3: x\nsign-in: y");
    EXPECT_EQ(report::MessageWithin(text, {34, Unit::Bytes}), "sign: 2 of 24\nlike 3: x\nsign-in: y");
    EXPECT_EQ(report::MessageWithin(text, {33, Unit::Bytes}), "sign: 2 of 24\nlike 3: \n… 1 more");
    EXPECT_EQ(report::MessageWithin(text, {14, Unit::Bytes}), "sign: 2 of 24");
    EXPECT_EQ(report::MessageWithin(text, {6, Unit::Bytes}), "sign: ");
    EXPECT_EQ(report::Within("sign: 2 of 24", {4, Unit::Characters}), "sign");
}

}  // namespace
