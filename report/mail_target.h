#pragma once
// A mailto:// or mailtos:// target read into an SMTP delivery (mail/mail.h):
//
//   mailtos://USER:PASS@SMTP_HOST[:PORT][/TO[,TO...]][/TO...][?from=ADDR][&mode=ssl]
//
// Never in the clear: TLS from the start on port 465 or with mode=ssl, else
// STARTTLS, required, on the port given or 587. mailto:// is the same (a
// server that offers no STARTTLS gets no message). USER and PASS are
// percent-decoded; From is the `from` query value, else the login; To is
// every recipient of the path, in Apprise's slash form or separated by
// commas, one message to all of them, or the sender when the path names
// none; Subject is the title.
//
// A host that is a well-known provider's mail domain (Apprise's table:
// gmail.com, outlook.com, qq.com, 163.com, ...) stands for that provider's
// submission server, its port and TLS mode (a port or mode the URL gives
// still holds), and a USER without '@' logs in as USER@domain.

#include "mail/mail.h"
#include "report/notice_text.h"
#include "report/targets.h"

namespace report {

inline constexpr int kSubmissionPort = 587;
inline constexpr int kImplicitTlsPort = 465;

struct MailNotice {
    mail::Relay server;
    mail::Message message;
};

MailNotice MailOf(const Target& target, const NoticeText& text);

// Whether the target names someone to send to: a recipient, or a sender
// address to send to instead.
bool HasMailRecipient(const Target& target);

}  // namespace report
