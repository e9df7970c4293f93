#include "tools/standin/smtp_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <mutex>
#include <optional>
#include <string_view>

#include "common/base64.h"
#include "tools/standin/certificates.h"
#include "tools/standin/loopback_server.h"

namespace standin {
namespace {

// RFC 5321 4.5.3.1.4 and 4.5.3.1.6, CR LF included.
constexpr std::size_t kMaxCommandLine = 512;
constexpr std::size_t kMaxTextLine = 1000;

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The address inside "<…>" after a "FROM:" or "TO:" parameter.
std::optional<std::string> PathOf(std::string_view argument, std::string_view keyword) {
    if (Upper(argument.substr(0, keyword.size())) != keyword) return std::nullopt;
    argument.remove_prefix(keyword.size());
    while (!argument.empty() && argument.front() == ' ') argument.remove_prefix(1);
    if (argument.empty() || argument.front() != '<') return std::nullopt;
    const std::size_t close = argument.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(argument.substr(1, close - 1));
}

// A fully qualified domain name (a dot in it, not only digits and dots) or
// an address literal ("[192.0.2.7]", "[IPv6:...]"), as Postfix's
// reject_non_fqdn_helo_hostname takes them.
bool QualifiedHelo(std::string_view name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') return true;
    return name.find('.') != std::string_view::npos && name.find_first_not_of("0123456789.") != std::string_view::npos &&
           name.front() != '.' && name.back() != '.';
}

}  // namespace

class SmtpServer::Server {
public:
    sign::Error Start(Options options) {
        options_ = std::move(options);
        ServerIdentity identity;
        if (auto error = MakeServerIdentity(identity)) return error;
        caPem_ = identity.caPem;
        context_ = ServerContext(identity);
        if (!context_) return sign::Error::Of("cannot set up TLS for the mail stand-in");
        return options_.listenLater ? connections_.Bind() : connections_.Listen();
    }

    void Listen() { (void)connections_.Listen(); }

    int Port() const { return connections_.Port(); }
    const std::string& CaPem() const { return caPem_; }
    Record Seen() const {
        std::lock_guard lock(mutex_);
        Record seen = record_;
        seen.connections = connections_.Accepted();
        return seen;
    }

private:
    // One connection: plain at first, TLS once it began.
    class Session {
    public:
        Session(Server& server, int fd, std::size_t index) : server_(server), fd_(fd), index_(index) {}

        void Run() {
            if (server_.options_.silent) {
                char c;
                while (::recv(fd_, &c, 1, 0) > 0) {
                }
                return;
            }
            if (server_.options_.tls == Tls::Implicit && !BeginTls()) return;
            if (!Reply("220 standin.test ESMTP ready")) return;
            for (;;) {
                std::string line;
                bool tooLong = false;
                if (!ReadLine(line, kMaxCommandLine, tooLong)) return;
                if (tooLong) {
                    if (!Reply("500 5.5.0 Line too long")) return;
                    continue;
                }
                const std::size_t space = line.find(' ');
                const std::string verb = Upper(line.substr(0, space));
                const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
                Note(verb == "AUTH" ? verb + " " + Upper(argument.substr(0, argument.find(' '))) : line);
                if (!Answer(verb, argument)) return;
            }
        }

    private:
        const Options& options() const { return server_.options_; }

        bool Answer(const std::string& verb, const std::string& argument) {
            if (verb == "EHLO") {
                greeted_ = true;
                helo_ = argument;
                mail_.reset();
                std::string reply = "250-standin.test greets " + argument + "\r\n";
                if (options().tls == Tls::StartTls && !ssl_) reply += "250-STARTTLS\r\n";
                if (!options().user.empty()) reply += "250-AUTH " + options().mechanisms + "\r\n";
                return Write(reply + "250 HELP\r\n");
            }
            if (verb == "HELO") {
                greeted_ = true;
                helo_ = argument;
                mail_.reset();
                return Reply("250 standin.test");
            }
            if (verb == "STARTTLS") {
                if (options().tls != Tls::StartTls) return Reply("502 5.5.1 Command not implemented");
                if (ssl_) return Reply("503 5.5.1 TLS already active");
                if (options().refuseStartTls) return Reply("454 4.7.0 TLS not available due to temporary reason");
                // RFC 3207 4.2: everything learnt before TLS is forgotten.
                if (!Reply("220 2.0.0 Ready to start TLS") || !BeginTls()) return false;
                greeted_ = loggedIn_ = false;
                mail_.reset();
                return true;
            }
            if (verb == "AUTH") return Authenticate(argument);
            if (verb == "MAIL") {
                if (!greeted_) return Reply("503 5.5.1 Send EHLO first");
                if (options().tls == Tls::StartTls && !ssl_)
                    return Reply("530 5.7.0 Must issue a STARTTLS command first");
                if (!options().user.empty() && !loggedIn_) return Reply("530 5.7.0 Authentication required");
                if (mail_) return Reply("503 5.5.1 Nested MAIL command");
                const auto path = PathOf(argument, "FROM:");
                if (!path) return Reply("501 5.5.4 Syntax: MAIL FROM:<address>");
                mail_ = Received{*path, {}, {}, ssl_ != nullptr, loggedIn_};
                return Reply("250 2.1.0 Ok");
            }
            if (verb == "RCPT") {
                if (Cut(Options::Cut::AtRecipient)) return false;
                if (!mail_) return Reply("503 5.5.1 Need MAIL command");
                const auto path = PathOf(argument, "TO:");
                if (!path) return Reply("501 5.5.4 Syntax: RCPT TO:<address>");
                // Postfix checks the greeting's name at the first RCPT TO.
                if (options().requireFqdnHelo && !QualifiedHelo(helo_))
                    return Reply("504 5.5.2 <" + helo_ + ">: Helo command rejected: need fully-qualified hostname");
                if (!options().mailboxes.empty() && !options().mailboxes.count(*path))
                    return Reply("550 5.1.1 <" + *path +
                                 ">: Recipient address rejected: User unknown in local recipient table");
                mail_->recipients.push_back(*path);
                return Reply("250 2.1.5 Ok");
            }
            if (verb == "DATA") {
                if (!mail_ || mail_->recipients.empty()) return Reply("503 5.5.1 Need RCPT command");
                if (options().refuseData) return Reply("554 5.7.1 <DATA>: Data command rejected: Policy rejection");
                return Data();
            }
            if (verb == "RSET") {
                mail_.reset();
                return Reply("250 2.0.0 Ok");
            }
            if (verb == "NOOP") return Reply("250 2.0.0 Ok");
            if (verb == "QUIT") {
                Reply("221 2.0.0 Bye");
                return false;
            }
            return Reply("500 5.5.2 Command not recognized");
        }

        bool Authenticate(const std::string& argument) {
            {
                std::lock_guard lock(server_.mutex_);
                ++server_.record_.loginAttempts;
            }
            if (options().user.empty()) return Reply("502 5.5.1 AUTH not offered");
            if (loggedIn_) return Reply("503 5.5.1 Already authenticated");
            const std::size_t space = argument.find(' ');
            const std::string mechanism = Upper(argument.substr(0, space));
            std::optional<std::string> initial;
            if (space != std::string::npos) initial = argument.substr(space + 1);
            std::string user, password;
            const std::string offered = " " + Upper(options().mechanisms) + " ";
            if (mechanism.empty() || offered.find(" " + mechanism + " ") == std::string::npos)
                return Reply("504 5.5.4 Unrecognized authentication type");
            if (mechanism == "PLAIN") {
                std::string answer;
                if (initial) {
                    answer = *initial;
                } else if (!Reply("334 ") || !ReadAnswer(answer)) {
                    return false;
                }
                const auto decoded = sign::FromBase64(answer);
                if (answer == "*") return Reply("501 5.7.0 Authentication cancelled");
                // authorization identity NUL user NUL password
                const std::size_t first = decoded ? decoded->find('\0') : std::string::npos;
                const std::size_t second = first == std::string::npos ? first : decoded->find('\0', first + 1);
                if (second == std::string::npos) return Reply("501 5.5.2 Cannot decode the answer");
                user = decoded->substr(first + 1, second - first - 1);
                password = decoded->substr(second + 1);
            } else if (mechanism == "LOGIN") {
                std::string userAnswer, passwordAnswer;
                if (initial) {
                    userAnswer = *initial;
                } else if (!Reply("334 VXNlcm5hbWU6") || !ReadAnswer(userAnswer)) {
                    return false;
                }
                if (!Reply("334 UGFzc3dvcmQ6") || !ReadAnswer(passwordAnswer)) return false;
                const auto decodedUser = sign::FromBase64(userAnswer);
                const auto decodedPassword = sign::FromBase64(passwordAnswer);
                if (!decodedUser || !decodedPassword) return Reply("501 5.5.2 Cannot decode the answer");
                user = *decodedUser;
                password = *decodedPassword;
            } else {
                return Reply("504 5.5.4 Unrecognized authentication type");
            }
            if (user != options().user || password != options().password)
                // As some servers do, it names the user it refused.
                return Reply("535 5.7.8 Authentication credentials invalid for " + user);
            loggedIn_ = true;
            return Reply("235 2.7.0 Authentication successful");
        }

        bool ReadAnswer(std::string& answer) {
            bool tooLong = false;
            if (!ReadLine(answer, kMaxCommandLine, tooLong)) return false;
            Note("(answer)");
            return true;
        }

        bool Data() {
            if (!Reply("354 End data with <CR><LF>.<CR><LF>")) return false;
            std::string data;
            bool tooLong = false, eightBit = false, bareLineFeed = false;
            for (;;) {
                std::string line;
                bool lineTooLong = false;
                if (!ReadLine(line, kMaxTextLine, lineTooLong, &bareLineFeed)) return false;
                tooLong = tooLong || lineTooLong;
                if (line == ".") break;
                // RFC 5321 4.5.2: the dot a client put before a line's first dot.
                if (!line.empty() && line.front() == '.') line.erase(0, 1);
                for (unsigned char c : line) eightBit = eightBit || c >= 0x80;
                data += line + "\r\n";
            }
            Received received = std::move(*mail_);
            mail_.reset();
            if (tooLong) return Reply("554 5.5.0 A text line is longer than 1000 bytes");
            if (bareLineFeed) return Reply("554 5.6.0 Bare LF in the message");
            if (eightBit) return Reply("554 5.6.1 8-bit data without BODY=8BITMIME");
            if (options().refuseMessage) return Reply("554 5.7.1 Message rejected as spam");
            received.data = std::move(data);
            {
                std::lock_guard lock(server_.mutex_);
                server_.record_.messages.push_back(std::move(received));
            }
            if (Cut(Options::Cut::AfterMessage)) return false;
            return Reply("250 2.0.0 Ok: queued");
        }

        // Whether this connection ends here without a word: it is the
        // first, and `where` is where the first one is cut.
        bool Cut(Options::Cut where) const { return index_ == 0 && options().cutFirst == where; }

        bool BeginTls() {
            ssl_.reset(SSL_new(server_.context_.get()));
            return ssl_ && SSL_set_fd(ssl_.get(), fd_) == 1 && SSL_accept(ssl_.get()) == 1;
        }

        bool ReadByte(char& c) {
            if (ssl_) return SSL_read(ssl_.get(), &c, 1) == 1;
            if (::recv(fd_, &c, 1, 0) != 1) return false;
            std::lock_guard lock(server_.mutex_);
            server_.record_.plaintext += c;
            return true;
        }

        // A line without its CR LF; `tooLong` when it held more than `limit`
        // bytes with them (the rest is read and dropped), `bareLineFeed` when
        // it ended in LF alone.
        bool ReadLine(std::string& line, std::size_t limit, bool& tooLong, bool* bareLineFeed = nullptr) {
            line.clear();
            std::size_t length = 0;
            for (char c; ReadByte(c);) {
                ++length;
                if (c == '\n') {
                    const bool crlf = !line.empty() && line.back() == '\r';
                    if (crlf) line.pop_back();
                    if (!crlf && bareLineFeed) *bareLineFeed = true;
                    tooLong = length > limit;
                    return true;
                }
                if (length <= limit) line += c;
            }
            return false;
        }

        void Note(std::string command) {
            std::lock_guard lock(server_.mutex_);
            server_.record_.commands.push_back(std::move(command));
        }

        bool Reply(const std::string& line) { return Write(line + "\r\n"); }
        bool Write(const std::string& bytes) {
            if (ssl_)
                return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
                       static_cast<int>(bytes.size());
            return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        }

        Server& server_;
        int fd_;
        std::size_t index_;  // 0 for the first connection accepted
        TlsSession ssl_;
        bool greeted_ = false;
        std::string helo_;
        bool loggedIn_ = false;
        std::optional<Received> mail_;
    };

    void Serve(int socket, std::size_t index) {
        // A test that goes wrong does not leave a thread reading forever.
        timeval limit{60, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Session(*this, socket, index).Run();
        ::shutdown(socket, SHUT_RDWR);
    }

    Options options_;
    std::string caPem_;
    TlsContext context_;
    mutable std::mutex mutex_;
    Record record_;  // its count of connections is the listener's
    LoopbackServer connections_{[this](int socket, std::size_t index) { Serve(socket, index); }};
};

SmtpServer::SmtpServer() : server_(std::make_unique<Server>()) {}
SmtpServer::~SmtpServer() = default;
sign::Error SmtpServer::Start(Options options) { return server_->Start(std::move(options)); }
void SmtpServer::Listen() { server_->Listen(); }
int SmtpServer::Port() const { return server_->Port(); }
const std::string& SmtpServer::CaPem() const { return server_->CaPem(); }
SmtpServer::Record SmtpServer::Seen() const { return server_->Seen(); }

}  // namespace standin
