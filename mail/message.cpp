#include "mail/message.h"

#include "common/hex.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "common/base64.h"

namespace mail {
namespace {

constexpr std::string_view kCrLf = "\r\n";
// RFC 5322 2.1.1: a line holds at most 998 bytes before its CR LF, and
// should hold at most 78.
constexpr std::size_t kMaxLine = 998;
constexpr std::size_t kFoldAt = 78;
// Input bytes per encoded-word: 39 bytes are 52 base64 digits, so a folded
// line " =?UTF-8?B?…?=" stays at 65 characters.
constexpr std::size_t kWordBytes = 39;
// Input bytes per line of a base64 body: 57 bytes are 76 digits (RFC 2045).
constexpr std::size_t kBodyLineBytes = 57;

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// An addr-spec of printable ASCII with one '@' between a local part and a
// domain, and none of the characters that would end it inside a header or
// an SMTP command.
bool IsPlainAddress(std::string_view address) {
    const std::size_t at = address.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == address.size() ||
        address.find('@', at + 1) != std::string_view::npos)
        return false;
    for (unsigned char c : address)
        if (c <= 0x20 || c >= 0x7F ||
            std::string_view("<>,;:\"()[]\\").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// The subject as RFC 2047 encoded-words on folded lines, each word whole
// UTF-8 characters.
std::string EncodedWords(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        std::size_t take = std::min(kWordBytes, text.size());
        // Not inside a character: back off over continuation bytes.
        while (take < text.size() && take > 1 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
        if (!out.empty()) out += std::string(kCrLf) + " ";
        out += "=?UTF-8?B?" + sign::Base64(text.substr(0, take)) + "?=";
        text.remove_prefix(take);
    }
    return out;
}

bool PrintableAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

std::string SubjectField(std::string_view subject) {
    const std::string_view name = "Subject: ";
    if (PrintableAscii(subject) && name.size() + subject.size() <= kFoldAt)
        return std::string(name) + std::string(subject);
    return std::string(name) + EncodedWords(subject);
}

// "To: a@example.com, b@example.com", folded before an address that would
// take the line past 78 characters.
std::string ToField(const std::vector<std::string>& to) {
    std::string out = "To: ";
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < to.size(); ++i) {
        if (i > 0) {
            out += ',';
            if (out.size() - lineStart + 1 + to[i].size() > kFoldAt) {
                out += kCrLf;
                lineStart = out.size();
            }
            out += ' ';
        }
        out += to[i];
    }
    return out;
}

std::string DateField(std::time_t date) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&date, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                  kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// The text's lines, each break made CR LF.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool Fits7bit(const std::vector<std::string_view>& lines) {
    for (std::string_view line : lines) {
        if (line.size() > kMaxLine) return false;
        for (unsigned char c : line)
            if ((IsControl(c) && c != '\t') || c >= 0x80) return false;
    }
    return true;
}

}  // namespace

sign::Error Unsendable(const Message& message) {
    if (!IsPlainAddress(message.from)) return sign::Error::Of("the sender is not a plain address (local@domain)");
    if (message.to.empty()) return sign::Error::Of("no recipient");
    for (std::size_t i = 0; i < message.to.size(); ++i)
        if (!IsPlainAddress(message.to[i]))
            return sign::Error::Of("recipient " + std::to_string(i + 1) + " is not a plain address (local@domain)");
    for (unsigned char c : message.subject)
        if (IsControl(c) && c != '\t') return sign::Error::Of("the subject holds a control character");
    return {};
}

std::string Composed(const Message& message, std::time_t date, std::string_view messageId) {
    const std::vector<std::string_view> lines = Lines(message.text);
    const bool plain = Fits7bit(lines);
    std::string out;
    for (const std::string& field :
         {DateField(date), "From: " + message.from, ToField(message.to), SubjectField(message.subject),
          "Message-ID: <" + std::string(messageId) + ">", std::string("MIME-Version: 1.0"),
          std::string("Content-Type: text/plain; charset=utf-8"),
          std::string("Content-Transfer-Encoding: ") + (plain ? "7bit" : "base64")}) {
        out += field;
        out += kCrLf;
    }
    out += kCrLf;
    if (plain) {
        for (std::string_view line : lines) {
            out += line;
            out += kCrLf;
        }
        return out;
    }
    std::string canonical;
    for (std::string_view line : lines) {
        canonical += line;
        canonical += kCrLf;
    }
    for (std::size_t at = 0; at < canonical.size(); at += kBodyLineBytes) {
        out += sign::Base64(std::string_view(canonical).substr(at, kBodyLineBytes));
        out += kCrLf;
    }
    return out;
}

std::string NewMessageId(std::string_view from) {
    std::array<unsigned char, 16> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        // Unique enough without the generator: the time and the address of a local.
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        const auto here = reinterpret_cast<std::uintptr_t>(&random);
        for (std::size_t i = 0; i < 8; ++i) {
            random[i] = static_cast<unsigned char>(now >> (8 * i));
            random[8 + i] = static_cast<unsigned char>(here >> (8 * i));
        }
    }
    std::string id;
    for (unsigned char c : random) sign::AppendHex(id, c);
    return id + std::string(from.substr(from.find('@') == std::string_view::npos ? from.size() : from.find('@')));
}

}  // namespace mail
