// The public JSON parsing test suite: every y_ body is accepted, every n_
// body is a syntax error, and for the i_ bodies, where parsers may differ,
// the table below records what ours does and why.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/decode.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSuite = fs::path(SIGN_TESTDATA) / "JSONTestSuite" / "test_parsing";

std::vector<std::string> FilesStartingWith(const std::string& prefix) {
    std::vector<std::string> names;
    if (!fs::is_directory(kSuite)) return names;
    for (const auto& entry : fs::directory_iterator(kSuite)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Read(const std::string& name) {
    std::ifstream in(kSuite / name, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    return body.str();
}

bool IsSyntaxError(const sign::Error& e) {
    return e && (e.text().starts_with("invalid character ") || e.text() == "unexpected end of JSON input");
}

std::string Printable(const testing::TestParamInfo<std::string>& info) {
    // Names differ only in punctuation at times (1.0e+ and 1.0e-): keep
    // letters and digits and spell every other byte as its hex code.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char c : info.param.substr(0, info.param.size() - 5)) {  // without ".json"
        if (std::isalnum(c)) {
            name += static_cast<char>(c);
        } else if (c == '_') {
            name += "_";
        } else {
            name += "_x";
            name += kHex[c >> 4];
            name += kHex[c & 15];
        }
    }
    return name;
}

TEST(TestSuite, IsThere) {
    ASSERT_TRUE(fs::is_directory(kSuite)) << kSuite;
    EXPECT_FALSE(FilesStartingWith("y_").empty());
    EXPECT_FALSE(FilesStartingWith("n_").empty());
}

class Accepted : public testing::TestWithParam<std::string> {};

TEST_P(Accepted, ValidatesAndDecodes) {
    const std::string body = Read(GetParam());
    EXPECT_FALSE(json::Validate(body)) << json::Validate(body).text();
    json::Any any;
    const sign::Error e = json::Decode(body, any);
    EXPECT_FALSE(IsSyntaxError(e)) << e.text();
}

INSTANTIATE_TEST_SUITE_P(JsonTestSuite, Accepted, testing::ValuesIn(FilesStartingWith("y_")), Printable);

class Rejected : public testing::TestWithParam<std::string> {};

TEST_P(Rejected, IsASyntaxErrorThatStoresNothing) {
    const std::string body = Read(GetParam());
    const sign::Error e = json::Validate(body);
    EXPECT_TRUE(IsSyntaxError(e)) << e.text();
    json::Any any;
    EXPECT_EQ(json::Decode(body, any), e);
    EXPECT_TRUE(any.absent());
}

INSTANTIATE_TEST_SUITE_P(JsonTestSuite, Rejected, testing::ValuesIn(FilesStartingWith("n_")), Printable);

// What we decided for the bodies the suite leaves to the parser.
enum class Verdict {
    Accept,          // valid, decodes without error
    AcceptMismatch,  // valid; a number too large for a double is a mismatch in an any value
    Reject,          // syntax error
};

const std::map<std::string, Verdict>& ImplementationDefined() {
    static const std::map<std::string, Verdict> table{
        // Numbers: any syntactically valid number is valid. As an any value a
        // number is held as the nearest double: too small gives 0, too large
        // is a mismatch (and the value is absent).
        {"i_number_double_huge_neg_exp.json", Verdict::Accept},
        {"i_number_huge_exp.json", Verdict::AcceptMismatch},
        {"i_number_neg_int_huge_exp.json", Verdict::AcceptMismatch},
        {"i_number_pos_double_huge_exp.json", Verdict::AcceptMismatch},
        {"i_number_real_neg_overflow.json", Verdict::AcceptMismatch},
        {"i_number_real_pos_overflow.json", Verdict::AcceptMismatch},
        {"i_number_real_underflow.json", Verdict::Accept},
        {"i_number_too_big_neg_int.json", Verdict::Accept},
        {"i_number_too_big_pos_int.json", Verdict::Accept},
        {"i_number_very_big_negative_int.json", Verdict::Accept},
        // Unpaired surrogate escapes and invalid UTF-8 inside strings are
        // valid; decoding puts U+FFFD in their place.
        {"i_object_key_lone_2nd_surrogate.json", Verdict::Accept},
        {"i_string_1st_surrogate_but_2nd_missing.json", Verdict::Accept},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", Verdict::Accept},
        {"i_string_incomplete_surrogate_and_escape_valid.json", Verdict::Accept},
        {"i_string_incomplete_surrogate_pair.json", Verdict::Accept},
        {"i_string_incomplete_surrogates_escape_valid.json", Verdict::Accept},
        {"i_string_invalid_lonely_surrogate.json", Verdict::Accept},
        {"i_string_invalid_surrogate.json", Verdict::Accept},
        {"i_string_inverted_surrogates_U+1D11E.json", Verdict::Accept},
        {"i_string_lone_second_surrogate.json", Verdict::Accept},
        {"i_string_UTF-8_invalid_sequence.json", Verdict::Accept},
        {"i_string_UTF8_surrogate_U+D800.json", Verdict::Accept},
        {"i_string_invalid_utf-8.json", Verdict::Accept},
        {"i_string_iso_latin_1.json", Verdict::Accept},
        {"i_string_lone_utf8_continuation_byte.json", Verdict::Accept},
        {"i_string_not_in_unicode_range.json", Verdict::Accept},
        {"i_string_overlong_sequence_2_bytes.json", Verdict::Accept},
        {"i_string_overlong_sequence_6_bytes.json", Verdict::Accept},
        {"i_string_overlong_sequence_6_bytes_null.json", Verdict::Accept},
        {"i_string_truncated-utf-8.json", Verdict::Accept},
        // Bodies are UTF-8 without a byte order mark: other encodings and a
        // BOM are syntax errors.
        {"i_string_UTF-16LE_with_BOM.json", Verdict::Reject},
        {"i_string_utf16BE_no_BOM.json", Verdict::Reject},
        {"i_string_utf16LE_no_BOM.json", Verdict::Reject},
        {"i_structure_UTF-8_BOM_empty_object.json", Verdict::Reject},
        // Far within the nesting limit of 10000.
        {"i_structure_500_nested_arrays.json", Verdict::Accept},
    };
    return table;
}

class ImplementationDefinedBody : public testing::TestWithParam<std::string> {};

TEST_P(ImplementationDefinedBody, DecidedAsTheTableSays) {
    const auto& table = ImplementationDefined();
    const auto row = table.find(GetParam());
    ASSERT_NE(row, table.end()) << "no verdict recorded for " << GetParam();
    const std::string body = Read(GetParam());
    json::Any any;
    const sign::Error e = json::Decode(body, any);
    switch (row->second) {
        case Verdict::Accept:
            EXPECT_FALSE(json::Validate(body));
            EXPECT_FALSE(e) << e.text();
            break;
        case Verdict::AcceptMismatch:
            EXPECT_FALSE(json::Validate(body));
            EXPECT_TRUE(e.text().starts_with("json: cannot unmarshal number ")) << e.text();
            break;
        case Verdict::Reject:
            EXPECT_TRUE(IsSyntaxError(json::Validate(body)));
            EXPECT_TRUE(IsSyntaxError(e)) << e.text();
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(JsonTestSuite, ImplementationDefinedBody, testing::ValuesIn(FilesStartingWith("i_")),
                         Printable);

}  // namespace
