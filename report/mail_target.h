#pragma once
// A mailto:// or mailtos:// target read into what an SMTP delivery needs:
//
//   mailtos://USER:PASS@SMTP_HOST[:PORT]/TO[,TO...][?from=ADDR][&mode=ssl]
//
// Never in the clear: TLS from the start on port 465 or with mode=ssl, else
// STARTTLS, required, on the port given or 587. mailto:// is the same (a
// server that offers no STARTTLS gets no message). USER and PASS are
// percent-decoded; From is the `from` query value, else USER; To is every
// recipient of the path, one message to all of them; Subject is the title.

#include <string>
#include <vector>

#include "report/notice_text.h"
#include "report/targets.h"

namespace report {

inline constexpr int kSubmissionPort = 587;
inline constexpr int kImplicitTlsPort = 465;

struct MailServer {
    std::string host;  // an IPv6 address without brackets
    int port = kSubmissionPort;
    bool implicitTls = false;
    std::string user, password;
};

struct MailMessage {
    std::string from;
    std::vector<std::string> to;
    std::string subject;
    std::string text;
};

struct MailNotice {
    MailServer server;
    MailMessage message;
};

MailNotice MailOf(const Target& target, const NoticeText& text);

}  // namespace report
