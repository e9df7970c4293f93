// Fuzzes what HTTP trigger mode reads from outside: the input is what one
// connection sends, one request or several pipelined. It is read as a
// connection reads it (trigger/request.h): Boost.Beast's asynchronous reads
// with the server's limits and buffer, on an event loop of its own, from a
// stream that hands out the input and then its end; no socket, no thread.
// Each head gets the server's framing check and route, each body is read
// and dropped, until a request closes the connection or the input ends.
// What the server promises is checked against the bytes as they came:
//
//  - a head taken ends at its first empty line and within the head limit,
//    and no body or request is read past what the connection sent; what is
//    dropped before a request line is empty lines (CRLF) alone;
//  - a request taken has at most one Content-Length, of digits only, and
//    then a body of exactly that many bytes; a Transfer-Encoding only as the
//    one field "chunked" in HTTP/1.1, never beside a Content-Length; with
//    neither, no body; no body is larger than the limit;
//  - a request taken has one Host field in HTTP/1.1, at most one in 1.0;
//  - a head past the limit is 414 when its request line alone passes it,
//    else 431;
//  - a refusal is 400, 401, 413, 414 or 431 and closes the connection, and so
//    does a request that asks to close, or an HTTP/1.0 one that does not ask
//    to stay;
//  - a run only for POST / or POST /invoke (or the same path in a target's
//    absolute form, http:// or https:// and a host), with the token only for the one
//    Authorization field "Bearer TOKEN"; /healthz never needs the token;
//  - the access line's method and path are printable, without spaces;
//  - the same bytes in small pieces get the same requests taken, each to
//    the same end, and the connection ends the same way (see SameAnswers).
//
// A broken promise prints what broke and traps, so libFuzzer keeps the input.

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trigger/access_line.h"
#include "trigger/request.h"
#include "trigger/target.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using trigger::AfterHead;

constexpr std::string_view kToken = "fuzz-token";

[[noreturn]] void Broken(std::string_view check, std::string_view detail) {
    std::fprintf(stderr, "\ntrigger_fuzz: %.*s\n  %.*s\n", static_cast<int>(check.size()), check.data(),
                 static_cast<int>(detail.size() > 400 ? 400 : detail.size()), detail.data());
    __builtin_trap();
}

// The connection's side of the socket: each read gets at most `piece` of
// the bytes not given yet, then the end of the stream.
class Feed {
public:
    using executor_type = asio::io_context::executor_type;

    Feed(asio::io_context& loop, std::string_view bytes, std::size_t piece)
        : loop_(loop), bytes_(bytes), piece_(piece) {}
    executor_type get_executor() { return loop_.get_executor(); }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        const std::string_view next = bytes_.substr(given_, piece_);
        const std::size_t size = asio::buffer_copy(buffers, asio::buffer(next.data(), next.size()));
        given_ += size;
        beast::error_code error;
        if (size == 0 && asio::buffer_size(buffers) != 0) error = asio::error::eof;
        asio::post(loop_, beast::bind_front_handler(std::forward<Handler>(handler), error, size));
    }
    std::size_t given() const { return given_; }

private:
    asio::io_context& loop_;
    std::string_view bytes_;
    std::size_t piece_;
    std::size_t given_ = 0;
};

bool SameNoCase(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A head as it came, read apart from Beast: its request line's method and
// target, and the values of the fields the checks look at. A name is taken
// with any blank before its colon, as a lenient proxy would take it; a
// continuation line joins its field's value with a space.
struct RawHead {
    std::string_view method;
    std::string_view target;
    std::string_view version;
    std::vector<std::string> lengths, codings, authorizations, connections, hosts;
};

RawHead ReadRaw(std::string_view head) {
    RawHead raw;
    std::size_t at = head.find("\r\n");
    const std::string_view line = head.substr(0, at);
    const std::size_t space = line.find(' ');
    const std::size_t second = line.find(' ', space + 1);
    raw.method = line.substr(0, space);
    raw.target = line.substr(space + 1, second - space - 1);
    raw.version = line.substr(second + 1);
    std::vector<std::string>* last = nullptr;
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t begin = at + 2;
        at = head.find("\r\n", begin);
        const std::string_view field = head.substr(begin, at == std::string_view::npos ? at : at - begin);
        if (field.empty()) break;
        if (field.front() == ' ' || field.front() == '\t') {
            if (last != nullptr && !last->empty()) {
                const std::string_view more = Trimmed(field);
                if (!more.empty()) last->back() += (last->back().empty() ? "" : " ") + std::string(more);
            }
            continue;
        }
        const std::size_t colon = field.find(':');
        const std::string_view name = Trimmed(field.substr(0, colon));
        const std::string_view value = colon == std::string_view::npos ? std::string_view() : Trimmed(field.substr(colon + 1));
        last = SameNoCase(name, "content-length")      ? &raw.lengths
               : SameNoCase(name, "transfer-encoding") ? &raw.codings
               : SameNoCase(name, "authorization")     ? &raw.authorizations
               : SameNoCase(name, "connection")        ? &raw.connections
               : SameNoCase(name, "host")              ? &raw.hosts
                                                       : nullptr;
        if (last != nullptr) last->emplace_back(value);
    }
    return raw;
}

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
    for (std::string_view value : values) {
        while (!value.empty()) {
            const std::size_t comma = value.find(',');
            if (SameNoCase(Trimmed(value.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool Digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

void CheckPrintable(std::string_view shown, std::string_view what) {
    for (const char c : shown)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            Broken("the access line shows a byte that is no printable ASCII", what);
    if (shown.empty()) Broken("the access line shows nothing for", what);
}

// The path a target names, without its query: an absolute form's past its
// scheme and host (an empty one is "/").
std::string_view PathOf(std::string_view target) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.size() <= scheme.size() || !SameNoCase(target.substr(0, scheme.size()), scheme)) continue;
        const std::string_view rest = target.substr(scheme.size());
        const std::size_t path = rest.find_first_of("/?");
        if (path == std::string_view::npos || rest[path] == '?') return "/";
        target = rest.substr(path);
        break;
    }
    return target.substr(0, target.find('?'));
}

// Which requests the route gives a run or needs a token for, against the
// head as it came.
void CheckRoute(const RawHead& raw, const trigger::Decision& decision, std::string_view token) {
    const std::string_view path = PathOf(raw.target);
    bool authorised = token.empty();
    if (!authorised && raw.authorizations.size() == 1) {
        const std::string_view value = raw.authorizations.front();
        authorised = value.size() > 7 && SameNoCase(value.substr(0, 7), "Bearer ") && value.substr(7) == token;
    }
    const bool invoke = path == "/" || path == "/invoke";
    if (decision.run != (invoke && raw.method == "POST" && authorised))
        Broken(decision.run ? "a run for a request that may not have one" : "no run for a request that asks for one",
               std::string(raw.method) + " " + std::string(raw.target));
    if (path == "/healthz") {
        const bool probe = raw.method == "GET" || raw.method == "HEAD";
        if (decision.status != (probe ? 200 : 405)) Broken("/healthz got another answer", raw.method);
        return;
    }
    if (!authorised && (decision.status != 401 || !decision.challenge))
        Broken("a request without the token was not answered 401 with a challenge", raw.target);
}

// What a request got: taken (the route's answer), or refused (a status, 0
// when the connection closed without one); for one taken, where it ended
// and its body's size.
struct Answered {
    bool taken = false;
    int status = 0;
    bool run = false;
    std::size_t end = 0;
    std::uint64_t body = 0;
    bool operator==(const Answered&) const = default;
};

class Connection {
public:
    Connection(std::string_view bytes, std::size_t piece)
        : bytes_(bytes), feed_(loop_, bytes, piece), buffer_(trigger::BufferBytes(limits_)) {}

    std::vector<Answered> Serve() {
        std::vector<Answered> answers;
        std::size_t served = 0;
        for (;;) {
            const std::size_t previous = Consumed();
            if (!Begun()) {
                answers.push_back({});
                return answers;
            }
            const std::size_t start = Consumed();
            const std::string_view dropped = bytes_.substr(previous, start - previous);
            for (std::size_t i = 0; i < dropped.size(); i += 2)
                if (dropped.substr(i, 2) != "\r\n") Broken("bytes other than empty lines were dropped before a request", dropped);
            trigger::NextRequest(parser_, limits_);
            const auto [head_error, head_size] = Read(true);
            const std::size_t head_end = Consumed();
            const AfterHead next = trigger::HeadRead(head_error, head_size, *parser_, Held(), limits_, kToken);
            if (next.next == AfterHead::Next::Close) {
                answers.push_back({});
                return answers;
            }
            if (next.next == AfterHead::Next::Refuse) {
                CheckRefusal(next.status, served);
                CheckHeadRefusal(next.status, bytes_.substr(start));
                answers.push_back({.taken = false, .status = next.status, .run = false, .end = 0, .body = 0});
                return answers;
            }
            const std::string_view head = bytes_.substr(start, head_end - start);
            if (head_size != head.size()) Broken("the head read counts other bytes than the parser took", head);
            const RawHead raw = CheckHead(head);
            CheckRoute(raw, next.decision, kToken);
            CheckRoute(raw, trigger::HeadRead(head_error, head_size, *parser_, Held(), limits_, "").decision, "");
            if (next.next == AfterHead::Next::ReadBody) {
                if (const beast::error_code body_error = Read(false).first) {
                    const int status = trigger::BodyRefusal(body_error);
                    if (status != 0) CheckRefusal(status, served);
                    answers.push_back({.taken = false, .status = status, .run = false, .end = 0, .body = 0});
                    return answers;
                }
            }
            ++served;
            const std::uint64_t body = parser_->get().body().bytes;
            CheckBody(raw, head_end, body);
            const beast::http::request<trigger::DroppedBody>& request = parser_->get();
            CheckPrintable(trigger::Printable(request.method_string()), "the method");
            CheckPrintable(trigger::Printable(trigger::TargetPath(request.target()).value_or("")), "the target");
            answers.push_back(
                {.taken = true, .status = next.decision.status, .run = next.decision.run, .end = Consumed(), .body = body});
            const bool closes = trigger::ClosesAfter(*parser_, false, false, served, limits_);
            if (!closes && (HasToken(raw.connections, "close") ||
                            (raw.version == "HTTP/1.0" && !HasToken(raw.connections, "keep-alive"))))
                Broken("a request that asked to close was kept open", head);
            if (closes) return answers;
        }
    }

private:
    // The bytes the parser has taken, of those the connection sent.
    std::size_t Consumed() const {
        if (buffer_.size() > feed_.given()) Broken("the buffer holds more than was sent", "");
        return feed_.given() - buffer_.size();
    }

    // Drops empty lines as the connection does, reading on while they are
    // all there is; false when the input ended first.
    bool Begun() {
        while (!trigger::DropEmptyLines(buffer_)) {
            std::optional<std::pair<beast::error_code, std::size_t>> result;
            feed_.async_read_some(buffer_.prepare(4096), [&result](beast::error_code error, std::size_t size) {
                result.emplace(error, size);
            });
            loop_.restart();
            loop_.run();
            if (!result || result->first) return false;
            buffer_.commit(result->second);
        }
        return true;
    }

    // The read's error and the bytes the parser took in it, as the
    // connection's handlers get them.
    std::pair<beast::error_code, std::size_t> Read(bool head) {
        std::optional<std::pair<beast::error_code, std::size_t>> result;
        auto done = [&result](beast::error_code error, std::size_t size) { result.emplace(error, size); };
        if (head) {
            beast::http::async_read_header(feed_, buffer_, *parser_, done);
        } else {
            beast::http::async_read(feed_, buffer_, *parser_, done);
        }
        loop_.restart();
        loop_.run();
        if (!result) Broken("a read did not complete", "");
        return *result;
    }

    void CheckRefusal(int status, std::size_t served) const {
        if (status != 400 && status != 401 && status != 413 && status != 414 && status != 431)
            Broken("a refusal with another status", std::to_string(status));
        if (!trigger::ClosesAfter(*parser_, true, false, served, limits_))
            Broken("a refusal keeps its connection open", std::to_string(status));
    }

    // 414 is a request line that alone passes the head limit, 431 a head
    // past it with a request line within it, whatever the reads were.
    void CheckHeadRefusal(int status, std::string_view request) const {
        if (status != 414 && status != 431) return;
        const std::size_t end = request.find('\n');
        const bool linePast = (end == std::string_view::npos ? request.size() : end) + 1 > limits_.headBytes;
        if (status == 414 && !linePast) Broken("414 for a request line within the head limit", request.substr(0, end));
        if (status == 431 && linePast) Broken("431 for a request line past the head limit", request.substr(0, 200));
    }

    // What the buffer holds that the parser has not taken.
    std::string_view Held() const { return {static_cast<const char*>(buffer_.data().data()), buffer_.size()}; }

    RawHead CheckHead(std::string_view head) const {
        if (head.size() > limits_.headBytes) Broken("a head longer than the limit was taken", head.substr(0, 200));
        if (head.size() < 4 || head.find("\r\n\r\n") != head.size() - 4)
            Broken("a head taken does not end at its first empty line", head);
        const RawHead raw = ReadRaw(head);
        if (raw.lengths.size() > 1) Broken("a request with more than one Content-Length was taken", head);
        if (raw.codings.size() > 1) Broken("a request with more than one Transfer-Encoding was taken", head);
        if (!raw.lengths.empty() && !raw.codings.empty())
            Broken("a request with both Content-Length and Transfer-Encoding was taken", head);
        if (!raw.lengths.empty() && !Digits(raw.lengths.front()))
            Broken("a Content-Length that is no number of digits was taken", head);
        if (!raw.codings.empty() && (!SameNoCase(raw.codings.front(), "chunked") || raw.version != "HTTP/1.1"))
            Broken("a Transfer-Encoding other than HTTP/1.1 chunked was taken", head);
        if (raw.hosts.size() > 1 || (raw.hosts.empty() && raw.version == "HTTP/1.1"))
            Broken("a request without its one Host field was taken", head);
        return raw;
    }

    void CheckBody(const RawHead& raw, std::size_t head_end, std::uint64_t body) const {
        const std::size_t end = Consumed();
        if (body > limits_.bodyBytes) Broken("a body past the limit was taken", std::to_string(body));
        if (end - head_end < body) Broken("a body larger than the bytes it came in", std::to_string(body));
        if (!raw.lengths.empty()) {
            const std::string_view length = raw.lengths.front();
            if (std::to_string(body) != (length.find_first_not_of('0') == std::string_view::npos
                                             ? std::string("0")
                                             : std::string(length.substr(length.find_first_not_of('0')))))
                Broken("a body of another size than its Content-Length", length);
            if (end - head_end != body) Broken("bytes beyond a Content-Length body were taken", length);
        } else if (raw.codings.empty() && (body != 0 || end != head_end)) {
            Broken("a request without a length or coding took bytes as a body", std::to_string(end - head_end));
        }
    }

    const trigger::Limits limits_;
    std::string_view bytes_;
    asio::io_context loop_{1};
    Feed feed_;
    beast::flat_buffer buffer_;
    std::optional<trigger::RequestParser> parser_;
};

std::string Shown(const std::vector<Answered>& answers) {
    std::string shown;
    for (const Answered& a : answers)
        shown += std::string(a.taken ? "" : "refused ") + std::to_string(a.status) + (a.run ? " run" : "") + " to " + std::to_string(a.end) + " body " +
                 std::to_string(a.body) + "; ";
    return shown;
}

// The same requests taken, each to the same end and with the same answer,
// and the same end of the connection: after a request taken, or after one
// refused or cut off. Which refusal that is may differ: Beast reads a head's
// lines as they come, so a broken line in a head that never ends, or ends
// past the limit, is found or not by where a read stopped (400, or 431, or
// closing at the end of the input); nothing is taken either way and the
// connection closes.
bool SameAnswers(const std::vector<Answered>& whole, const std::vector<Answered>& pieces) {
    if (whole.size() != pieces.size()) return false;
    for (std::size_t i = 0; i + 1 < whole.size(); ++i)
        if (whole[i] != pieces[i]) return false;
    return whole.empty() || whole.back() == pieces.back() || (!whole.back().taken && !pieces.back().taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<Answered> whole = Connection(bytes, bytes.size()).Serve();
    // Pieces of 1 to 64 bytes, which one depends on the input.
    std::size_t piece = size;
    for (const std::uint8_t byte : bytes.substr(0, 64)) piece = piece * 31 + byte;
    const std::vector<Answered> pieces = Connection(bytes, 1 + piece % 64).Serve();
    if (!SameAnswers(whole, pieces))
        Broken("the same bytes in pieces got other answers", Shown(whole) + "/ " + Shown(pieces));
    return 0;
}
