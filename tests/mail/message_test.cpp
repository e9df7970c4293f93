// The message as it leaves: headers a reader's program can take apart, lines
// no server refuses, and addresses or a subject that cannot add headers.

#include "mail/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"

namespace {

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "a line without CR LF";
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The lines of the header field that starts with `name`, its folded
// continuation lines among them.
std::vector<std::string> FieldLines(const std::string& message, std::string_view name) {
    std::vector<std::string> field;
    for (const std::string& line : LinesOf(message)) {
        if (line.starts_with(name)) {
            field.push_back(line);
        } else if (!field.empty()) {
            if (!line.starts_with(" ")) break;
            field.push_back(line);
        }
    }
    return field;
}

// Whether every byte sequence is whole UTF-8 (no character cut in two).
bool WholeUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

mail::Message Note() {
    return {"notices@example.com", {"me@example.net"}, "sign: 2 of 24 steps failed", "like 3: x\n"};
}

TEST(MailMessage, HeadersInOrderAndDateInUtc) {
    const std::string composed = mail::Composed(Note(), 1798943515, "abc@example.com");  // 2027-01-03 02:31:55 UTC
    EXPECT_EQ(composed,
              "Date: Sun, 03 Jan 2027 02:31:55 +0000\r\n"
              "From: notices@example.com\r\n"
              "To: me@example.net\r\n"
              "Subject: sign: 2 of 24 steps failed\r\n"
              "Message-ID: <abc@example.com>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "like 3: x\r\n");
}

// A subject beyond ASCII, or too long for one line, becomes encoded-words of
// at most 75 characters, each of whole characters, which read back as the
// subject.
TEST(MailMessage, SubjectBeyondAsciiAsEncodedWords) {
    for (const std::string& subject : {std::string("签到失败：2 of 24 steps failed ✓ für Konto ******5678 — émoji 🎉🎉🎉"),
                                       std::string(200, 'S'), std::string("é")}) {
        mail::Message message = Note();
        message.subject = subject;
        std::string decoded;
        for (const std::string& line : FieldLines(mail::Composed(message, 0, "a@b"), "Subject: ")) {
            EXPECT_LE(line.size(), 78u) << line;
            // "Subject: =?UTF-8?B?…?=" or " =?UTF-8?B?…?="
            std::string_view word(line);
            word.remove_prefix(line.starts_with("Subject: ") ? 9 : 1);
            ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << line;
            EXPECT_LE(word.size(), 75u) << line;
            const std::optional<std::string> decodedWord = sign::FromBase64(word.substr(10, word.size() - 12));
            ASSERT_TRUE(decodedWord) << line;
            const std::string& part = *decodedWord;
            EXPECT_TRUE(WholeUtf8(part)) << line;
            decoded += part;
        }
        EXPECT_EQ(decoded, subject);
    }
}

// Many recipients fold the To line before it grows past 78 characters.
TEST(MailMessage, ManyRecipientsFoldTheToLine) {
    mail::Message message = Note();
    message.to.clear();
    for (int i = 0; i < 12; ++i) message.to.push_back("person" + std::to_string(i) + "@example.net");
    std::string to;
    for (const std::string& line : FieldLines(mail::Composed(message, 0, "a@b"), "To: ")) {
        EXPECT_LE(line.size(), 78u) << line;
        to += line;
    }
    std::string expected = "To: ";
    for (std::size_t i = 0; i < message.to.size(); ++i) expected += (i ? ", " : "") + message.to[i];
    EXPECT_EQ(to, expected);
}

// The body: 7bit when it can be, else base64 lines of 76; every line break
// CR LF; what arrives decodes to the text with CR LF line breaks.
TEST(MailMessage, BodyEncodingFollowsWhatTheTextHolds) {
    struct Case {
        const char* name;
        std::string text;
        const char* encoding;
        std::string expected;  // the text in canonical form
    };
    const std::string longLine(1200, 'x');
    const Case cases[] = {
        {"ascii with a dot line", "a\n.\n..b\n", "7bit", "a\r\n.\r\n..b\r\n"},
        {"line breaks of every kind", "a\r\nb\rc\nd", "7bit", "a\r\nb\r\nc\r\nd\r\n"},
        {"line of 998 bytes", std::string(998, 'y'), "7bit", std::string(998, 'y') + "\r\n"},
        {"line of 1200 bytes", longLine, "base64", longLine + "\r\n"},
        {"utf-8", "签到 failed: ✓\n", "base64", "签到 failed: ✓\r\n"},
        {"a control byte", std::string("bell\x07\n"), "base64", std::string("bell\x07\r\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mail::Message message = Note();
        message.text = c.text;
        const std::string composed = mail::Composed(message, 0, "a@b");
        const std::size_t split = composed.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        EXPECT_NE(composed.substr(0, split).find(std::string("Content-Transfer-Encoding: ") + c.encoding),
                  std::string::npos);
        const std::string body = composed.substr(split + 4);
        std::string decoded;
        for (const std::string& line : LinesOf(body)) {
            EXPECT_LE(line.size(), std::string_view(c.encoding) == "base64" ? 76u : 998u);
            decoded += std::string_view(c.encoding) == "base64" ? sign::FromBase64(line).value_or("(not base64)")
                                                                : line + "\r\n";
        }
        EXPECT_EQ(decoded, c.expected);
    }
}

TEST(MailMessage, UnsendableFieldsAreNamedNotShown) {
    struct Case {
        const char* name;
        mail::Message message;
        const char* says;
    };
    const Case cases[] = {
        {"header in the sender", {"a@x.org\r\nBcc: evil@x.org", {"b@y.org"}, "s", "t"}, "the sender"},
        {"command in a recipient",
         {"a@x.org", {"b@y.org", "c@y.org>\r\nRCPT TO:<evil@x.org"}, "s", "t"},
         "recipient 2"},
        {"header in the subject", {"a@x.org", {"b@y.org"}, "hi\r\nBcc: evil@x.org", "t"}, "the subject"},
        {"NUL in the subject", {"a@x.org", {"b@y.org"}, std::string("hi\0there", 8), "t"}, "the subject"},
        {"no recipient", {"a@x.org", {}, "s", "t"}, "no recipient"},
        {"sender without domain", {"notices", {"b@y.org"}, "s", "t"}, "the sender"},
        {"display name", {"a@x.org", {"Me <b@y.org>"}, "s", "t"}, "recipient 1"},
        {"two at signs", {"a@x.org", {"b@c@y.org"}, "s", "t"}, "recipient 1"},
        {"beyond ascii", {"a@x.org", {"jörg@y.org"}, "s", "t"}, "recipient 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sign::Error error = mail::Unsendable(c.message);
        ASSERT_TRUE(error);
        EXPECT_NE(error.text().find(c.says), std::string::npos) << error.text();
        EXPECT_EQ(error.text().find("evil"), std::string::npos) << error.text();
    }
    EXPECT_FALSE(mail::Unsendable({"a.b+c@x.org", {"b@y.org", "o'brien@mail.example"}, "tab\there", ""}));
}

TEST(MailMessage, MessageIdsAreFreshAndCarryTheSendersDomain) {
    const std::string first = mail::NewMessageId("notices@example.com");
    const std::string second = mail::NewMessageId("notices@example.com");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 32 + std::string_view("@example.com").size()) << first;
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), 32u) << first;
    EXPECT_TRUE(first.ends_with("@example.com")) << first;
}

}  // namespace
