#pragma once
// A mailto:// or mailtos:// target read into an SMTP delivery (mail/mail.h):
//
//   mailtos://USER:PASS@SMTP_HOST[:PORT]/TO[,TO...][?from=ADDR][&mode=ssl]
//
// Never in the clear: TLS from the start on port 465 or with mode=ssl, else
// STARTTLS, required, on the port given or 587. mailto:// is the same (a
// server that offers no STARTTLS gets no message). USER and PASS are
// percent-decoded; From is the `from` query value, else USER; To is every
// recipient of the path, one message to all of them; Subject is the title.

#include "mail/mail.h"
#include "report/notice_text.h"
#include "report/targets.h"

namespace report {

inline constexpr int kSubmissionPort = 587;
inline constexpr int kImplicitTlsPort = 465;

struct MailNotice {
    mail::Server server;
    mail::Message message;
};

MailNotice MailOf(const Target& target, const NoticeText& text);

}  // namespace report
