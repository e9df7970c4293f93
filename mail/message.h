#pragma once
// A notice as an Internet message (RFC 5322 with MIME, RFC 2045-2047): the
// headers Date, From, To, Subject, Message-ID, MIME-Version, Content-Type and
// Content-Transfer-Encoding, then the text, every line ended by CR LF.
//
// - Addresses are plain ASCII addr-specs (local@domain): a control byte, a
//   space or any of <>,;:"()[]\ in one is refused, so that no address can end
//   its header or its SMTP command and add others of its own.
// - The subject is sent as it is when it is printable ASCII, else as RFC 2047
//   encoded-words (UTF-8, base64), each cut at a character boundary; a
//   control byte in it (TAB aside) is refused.
// - The text is 7bit when it is ASCII without control bytes (TAB aside) and
//   no line is longer than 998 bytes, else base64 in lines of 76: no line of
//   the message is ever too long for a server, and no 8-bit byte needs
//   8BITMIME. Line breaks (LF, CR LF, CR) all become CR LF; a line of one dot
//   stays in the text (libcurl doubles a leading dot on the wire).

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mail {

struct Message {
    std::string from;             // the sender's address
    std::vector<std::string> to;  // one or more recipients' addresses
    std::string subject;          // UTF-8
    std::string text;             // UTF-8 plain text
};

// Why the message cannot be sent as it is (no recipient, an address that is
// no plain address, a control byte in the subject); absent when it can. The
// text names the field, never its value.
sign::Error Unsendable(const Message& message);

// The message as it goes out after DATA. `date` is its Date, `messageId`
// the inside of its Message-ID ("unique@domain"). Only for a message that
// Unsendable lets pass.
std::string Composed(const Message& message, std::time_t date, std::string_view messageId);

// A fresh Message-ID for a message from `from`: 32 random hex digits, '@'
// and the sender's domain.
std::string NewMessageId(std::string_view from);

}  // namespace mail
