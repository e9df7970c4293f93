// sign-invoke [--port N] ping
// sign-invoke [--port N] invoke [--env-file FILE]
//
// Sends one call to a running serverless adapter (sign with
// _LAMBDA_SERVER_PORT set) and prints the answer readably. The port defaults
// to _LAMBDA_SERVER_PORT, else 9000. An invocation's environment comes from
// FILE, one NAME=value per line (blank lines and lines starting with # are
// skipped; white space around NAME goes, and NAME must be a shell variable
// name): credentials never go on the command line. Exit status: 0 a clean
// answer, 1 an error report or a protocol error, 2 usage or no connection.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/write.h"
#include "runtime/invocation.h"

namespace {

// kUsage also covers a connection that breaks while sending; a reply that never comes counts as
// kFailed.
constexpr int kClean = 0, kFailed = 1, kUsage = 2;
// Applies to each wait for more bytes, so it starts again after every chunk ReadLine receives.
constexpr int kReplyWaitMs = 15 * 60 * 1000;  // a daily run takes about 15 s

struct RpcError {
    std::int64_t code = 0;
    std::string message;
    std::string data;
};
constexpr auto JsonMembers(const RpcError*) {
    return json::Members<RpcError>("RpcError", json::Member<&RpcError::code>("code"),
                                   json::Member<&RpcError::message>("message"), json::Member<&RpcError::data>("data"));
}

// Both members stay raw JSON text, because the shape of the result depends on the method: Print
// checks error first and decodes result only for an invocation.
struct Reply {
    json::RawValue result;
    json::RawValue error;
};
constexpr auto JsonMembers(const Reply*) {
    return json::Members<Reply>("Reply", json::Member<&Reply::result>("result"), json::Member<&Reply::error>("error"));
}

// The error is decoded in a second step, and only when it is present: its absence is what marks a
// successful invocation.
struct InvokeResult {
    std::string payload;
    json::RawValue error;
};
constexpr auto JsonMembers(const InvokeResult*) {
    return json::Members<InvokeResult>("InvokeResult", json::Member<&InvokeResult::payload>("payload"),
                                       json::Member<&InvokeResult::error>("error"));
}

// An empty problem prints the usage lines alone. The return value is kUsage in either case, so
// --help exits with 2 as well.
int Usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "sign-invoke: " << problem << '\n';
    std::cerr << "usage: sign-invoke [--port N] ping\n"
                 "       sign-invoke [--port N] invoke [--env-file FILE]\n";
    return kUsage;
}

// Owns one socket and closes it at the end of its life. Open has to succeed before Send or
// ReadLine, which use fd_ without checking it.
class Connection {
public:
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // localhost:port, its IPv4 address first, as the adapter listens.
    std::string Open(const std::string& port) {
        // The zeroed family field lets the lookup return IPv4 and IPv6 addresses alike; the loops
        // below put them in order.
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (const int rc = ::getaddrinfo("localhost", port.c_str(), &hints, &found); rc != 0) {
            return ::gai_strerror(rc);
        }
        // Frees the list on every return below. The loops still walk it through found, so it has
        // to outlive them.
        const std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, ::freeaddrinfo);
        std::string error = "no address";
        for (const int family : {AF_INET, AF_INET6}) {
            for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
                if (a->ai_family != family) continue;
                const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                    fd_ = fd;
                    return "";
                }
                // Read before close, which may change errno. Only the last failed attempt is
                // reported.
                error = std::strerror(errno);
                if (fd >= 0) ::close(fd);
            }
        }
        return error;
    }
    bool Send(std::string line) {
        // The newline ends the message. It has to be added before the view is taken, since growing
        // the string could move its bytes.
        line += '\n';
        std::string_view rest = line;
        while (!rest.empty()) {
            // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE
            // that would end the process. One send may take only part of the bytes, hence the
            // loop.
            const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Gives the text before the first newline, or nothing on a timeout, an error or a close in
    // mid-line. Bytes after the newline are dropped, which suits one reply per connection.
    std::optional<std::string> ReadLine() {
        std::string line;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kReplyWaitMs) <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            line.append(chunk, static_cast<std::size_t>(n));
            if (const std::size_t end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
        }
    }

private:
    int fd_ = -1;
};

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    // The text has a non-blank character here, so the second search finds one too. For "  A " both
    // searches give 2, and the length is 2 + 1 - 2 = 1.
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// A name as the shell has them: letters, digits and underscores, not
// starting with a digit.
bool IsVariableName(const std::string& name) {
    // The underscore counts as a letter, so "_A1" passes, while "1A" fails on its first character.
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (name.empty() || !letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The environment text of an invocation: a JSON object of the file's pairs.
// White space around a name goes; the value is everything after the "=".
std::optional<std::string> EnvironmentFrom(const std::string& path, std::string& problem) {
    std::ifstream in(path);
    if (!in) {
        problem = "cannot read " + path;
        return std::nullopt;
    }
    json::TextMap pairs;
    std::string line;
    // Skipped lines are counted too, so the number in a message matches the one an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        // getline leaves the carriage return of a CRLF file in place, and it would otherwise end
        // up in the value.
        if (line.ends_with('\r')) line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        // An indented # starts a comment too; a # further along belongs to the name or value.
        if (first == std::string::npos || line[first] == '#') continue;
        // The line is never shown: it may hold a secret.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            problem = path + ":" + std::to_string(number) + ": not NAME=value";
            return std::nullopt;
        }
        const std::string name = Trimmed(line.substr(0, equals));
        // A line such as "export A=1" is refused here: its name would be "export A", with a space
        // inside.
        if (!IsVariableName(name)) {
            problem = path + ":" + std::to_string(number) + ": no variable name before \"=\"";
            return std::nullopt;
        }
        // Split at the first "=", so "A=b=c" gives A the value "b=c". Quotes and blanks in the
        // value are kept, and a repeated name takes its last value.
        pairs[name] = line.substr(equals + 1);
    }
    json::Writer w;
    json::write(w, pairs);
    return std::move(w.out());
}

// Narrows the reply down in stages: the JSON-RPC envelope, a protocol error, the ping answer, then
// the invocation's own result. Its return value becomes the exit status.
int Print(const std::string& method, const std::string& line) {
    Reply reply;
    if (const sign::Error e = json::Decode(line, reply)) {
        std::cout << "protocol error: the reply is no JSON-RPC answer (" << e.text() << "): " << line << '\n';
        return kFailed;
    }
    if (!reply.error.absent()) {
        RpcError error;
        // The outcome is not checked: an error of an unexpected shape still leads to kFailed,
        // printed with whatever fields it has.
        json::Decode(reply.error.text, error);
        std::cout << "protocol error " << error.code << ": " << error.message;
        if (!error.data.empty()) std::cout << ": " << error.data;
        std::cout << '\n';
        return kFailed;
    }
    // The content of a ping's result is not looked at; a reply without an error is enough.
    if (method == "ping") {
        std::cout << "pong\n";
        return kClean;
    }
    InvokeResult result;
    runtime::ErrorReport report;
    // The order matters: result.error is filled by the first decode, and the report is decoded
    // only if that member is there.
    if (json::Decode(reply.result.text, result) || (!result.error.absent() && json::Decode(result.error.text, report))) {
        std::cout << "protocol error: unexpected result: " << reply.result.text << '\n';
        return kFailed;
    }
    if (result.error.absent()) {
        std::cout << "payload: " << result.payload << '\n';
        return kClean;
    }
    // The adapter answered properly, yet the invocation failed, so this path also ends in kFailed.
    std::cout << "error report: " << report.type << ": " << report.message << '\n'
              << "should exit: " << (report.shouldExit ? "true" : "false") << '\n';
    if (!report.stackTrace.empty()) std::cout << "stack trace:\n";
    for (const runtime::StackFrame& frame : report.stackTrace) {
        std::cout << "  " << frame.label << "  " << frame.path << ':' << frame.line << '\n';
    }
    return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const char* from_environment = std::getenv("_LAMBDA_SERVER_PORT");
    // A variable that is set but empty counts as unset. A --port argument replaces either value.
    std::string port = from_environment != nullptr && *from_environment != '\0' ? from_environment : "9000";
    std::string method, env_file;
    // An option at the very end without its value matches no branch with i + 1 < argc and falls
    // through to the usage error, as does a second method.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = argv[++i];
        } else if (arg == "--env-file" && i + 1 < argc) {
            env_file = argv[++i];
        } else if ((arg == "ping" || arg == "invoke") && method.empty()) {
            method = arg;
        } else if (arg == "-h" || arg == "--help") {
            return Usage("");
        } else {
            // Not echoed: it may be a credential typed where it does not belong.
            return Usage("unexpected argument #" + std::to_string(i) + " (credentials go in an --env-file)");
        }
    }
    if (method.empty()) return Usage("say ping or invoke");
    if (method == "ping" && !env_file.empty()) return Usage("--env-file goes with invoke");

    std::string params;
    if (method == "invoke") {
        std::string environment;
        if (!env_file.empty()) {
            std::string problem;
            const std::optional<std::string> text = EnvironmentFrom(env_file, problem);
            if (!text) return Usage(problem);
            environment = *text;
        }
        // The environment is JSON text inside a JSON string: a file with A=1 is sent as
        // "environment":"{\"A\":\"1\"}". The leading comma lets params follow the method directly;
        // for ping it stays empty.
        params = R"(,"params":{"environment":)" + json::Quote(environment) + "}";
    }

    Connection connection;
    if (const std::string error = connection.Open(port); !error.empty()) {
        std::cerr << "sign-invoke: cannot connect to localhost:" << port << ": " << error << '\n';
        return kUsage;
    }
    // The method needs no escaping, as it can only be ping or invoke here. The id is fixed because
    // each run makes a single call.
    if (!connection.Send(R"({"jsonrpc":"2.0","id":1,"method":")" + method + '"' + params + "}")) {
        std::cerr << "sign-invoke: the connection broke while sending\n";
        return kUsage;
    }
    const std::optional<std::string> line = connection.ReadLine();
    if (!line) {
        std::cout << "protocol error: no reply\n";
        return kFailed;
    }
    return Print(method, *line);
}
