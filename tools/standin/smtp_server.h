#pragma once
// A stand-in mail server on loopback for tests: SMTP as RFC 5321 has it,
// with STARTTLS (RFC 3207) or TLS from the first byte, and AUTH PLAIN and
// LOGIN (RFC 4954), recording what it was told.
//
// It greets with 220, answers EHLO with its extensions (STARTTLS while the
// connection is plain and TLS is offered; AUTH with the mechanisms set),
// takes MAIL FROM, RCPT TO, DATA, RSET, NOOP and QUIT, and refuses as a real
// server does: 530 for MAIL before STARTTLS when TLS is offered or before
// AUTH when a login is set, 535 for wrong credentials (naming the user), 550
// 5.1.1 for a recipient it has no mailbox for and 504 5.5.2 at RCPT for an
// EHLO name that is neither fully qualified nor an address literal (both as
// Postfix words them, the second under reject_non_fqdn_helo_hostname), 503
// for commands out of order, 500 for a line too
// long (RFC 5321 4.5.3.1: 512 bytes a command, 1000 a text line, both with
// CR LF), 554 for 8-bit bytes in a message (it offers no 8BITMIME) or a bare
// LF, and, when told to, 554 for DATA (as Postfix's smtpd_data_restrictions
// word it) or for a message at its end. It removes the dot a client doubled at a line's start. Its certificate
// is for 127.0.0.1, ::1 and localhost, signed by a test CA of its own.

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace standin {

class SmtpServer {
public:
    enum class Tls {
        Implicit,  // TLS from the first byte (smtps, port 465)
        StartTls,  // plain, STARTTLS offered and required before MAIL
        None,      // plain, no STARTTLS; AUTH offered all the same
    };
    struct Options {
        Tls tls = Tls::StartTls;
        std::string user = "notices@example.com";  // empty: no login asked for
        std::string password = "app password";
        std::string mechanisms = "PLAIN LOGIN";   // offered after AUTH in EHLO; others are refused with 504
        std::set<std::string> mailboxes;          // the recipients it has; empty: any
        bool requireFqdnHelo = true;              // reject_non_fqdn_helo_hostname
        bool refuseStartTls = false;              // STARTTLS offered, and answered 454
        bool refuseMessage = false;               // the end of every message answered 554
        bool refuseData = false;                  // DATA answered 554, as a policy that rejects it does
        // The first connection closes without a word at its first RCPT TO,
        // or once it read a message's final dot (the message is kept: the
        // reply is what is lost).
        enum class Cut { None, AtRecipient, AfterMessage } cutFirst = Cut::None;
        bool silent = false;       // accepts connections and never says a word
        bool listenLater = false;  // the port refuses connections until Listen()
    };

    // One message as it arrived.
    struct Received {
        std::string mailFrom;                 // inside <>
        std::vector<std::string> recipients;  // inside <>, accepted ones
        std::string data;                     // after DATA, dots undoubled, without the final "."
        bool overTls = false;
        bool loggedIn = false;
    };
    // What the server saw, over all connections.
    struct Record {
        std::size_t connections = 0;
        std::vector<std::string> commands;  // each command line as read, AUTH's answers replaced by "(answer)"
        std::string plaintext;              // every byte read before TLS began, on any connection
        std::size_t loginAttempts = 0;      // AUTH commands taken
        std::vector<Received> messages;
    };

    SmtpServer();
    ~SmtpServer();  // closes every connection and joins every thread
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    sign::Error Start(Options options);
    void Listen();  // after Options::listenLater

    int Port() const;
    const std::string& CaPem() const;  // the test CA a client has to trust
    Record Seen() const;

private:
    class Server;
    std::unique_ptr<Server> server_;
};

}  // namespace standin
