#include "trigger/request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <algorithm>
#include <iterator>

#include "trigger/framing.h"
#include "trigger/target.h"

namespace trigger {
namespace {

namespace beast = boost::beast;

constexpr std::size_t kSlack = 1024;

// A fault of the request's bytes, as opposed to the connection ending.
bool Malformed(beast::error_code error) {
    return error.category() == beast::http::make_error_code(beast::http::error::bad_version).category() &&
           error != beast::http::error::end_of_stream && error != beast::http::error::partial_message;
}

AfterHead Refused(int status, Decision decision = {}) {
    return AfterHead{.next = AfterHead::Next::Refuse, .status = status, .expects = false, .decision = decision};
}

// Whether a head past its limit is so by its request line alone. Beast
// takes the request line at once only when a read brought all of it; else
// it waits for the whole head before it reads it again, so a head past the
// limit may have no method with a short request line. One with a method had
// its request line within the limit; one without still begins the buffer,
// and its line, with the LF that ends it (or the one still to come), is
// longer than the limit or not.
bool RequestLinePast(const RequestParser& parser, std::string_view held, const Limits& limits) {
    if (!parser.get().method_string().empty()) return false;
    const std::size_t end = held.find('\n');
    return (end == std::string_view::npos ? held.size() : end) + 1 > limits.headBytes;
}

}  // namespace

std::size_t BufferBytes(const Limits& limits) { return limits.headBytes + kSlack; }

bool DropEmptyLines(beast::flat_buffer& buffer) {
    const auto* bytes = static_cast<const char*>(buffer.data().data());
    const std::string_view held(bytes, buffer.size());
    std::size_t empty = 0;
    while (held.substr(empty, 2) == "\r\n") empty += 2;
    const bool begun = !(held.size() == empty || held.substr(empty) == "\r");
    buffer.consume(empty);
    return begun;
}

void NextRequest(std::optional<RequestParser>& parser, const Limits& limits) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limits.headBytes));
    parser->body_limit(limits.bodyBytes);
}

AfterHead HeadRead(beast::error_code error, std::size_t size, const RequestParser& parser, std::string_view held,
                   const Limits& limits, std::string_view token) {
    // A request line past the limit by itself is a target too long.
    if (error == beast::http::error::header_limit || error == beast::http::error::buffer_overflow)
        return Refused(RequestLinePast(parser, held, limits) ? 414 : 431);
    // Beast holds its limit to a head's fields, not its request line, and
    // takes a head past it or not by where the reads stopped. The whole head
    // counts here, however it came.
    if (!error && size > limits.headBytes) return Refused(431);
    // A Content-Length above the limit is known before any of the body.
    if (error == beast::http::error::body_limit) return Refused(413);
    if (error) return Malformed(error) ? Refused(400) : AfterHead{};
    const beast::http::request<DroppedBody>& head = parser.get();
    if (!SoundFraming(head.base()) || !SoundHost(head.base())) return Refused(400);
    const std::optional<std::string_view> path = TargetPath(head.target());
    if (!path) return Refused(400);
    const auto authorizations = head.equal_range(beast::http::field::authorization);
    std::optional<std::string_view> authorization;
    if (std::distance(authorizations.first, authorizations.second) == 1)
        authorization = std::string_view(authorizations.first->value());
    const Decision decision = Route(head.method_string(), *path, authorization, token);
    if (parser.is_done()) return AfterHead{.next = AfterHead::Next::Act, .status = 0, .expects = false, .decision = decision};
    const bool expects = head.version() >= 11 && beast::iequals(head[beast::http::field::expect], "100-continue");
    // Nothing of the body is asked for when the answer is a refusal anyway;
    // what the client may still send is no request.
    if (expects && decision.status == 401) return Refused(401, decision);
    return AfterHead{.next = AfterHead::Next::ReadBody, .status = 0, .expects = expects, .decision = decision};
}

int BodyRefusal(beast::error_code error) {
    if (error == beast::http::error::body_limit) return 413;
    return Malformed(error) ? 400 : 0;
}

// Every Connection field counts, as one list: the message's own
// keep_alive() reads the first alone, and an HTTP/1.0 request's
// "keep-alive" does not outweigh a "close" beside it.
bool AsksToClose(const RequestParser& parser) {
    const auto fields = parser.get().equal_range(beast::http::field::connection);
    return std::any_of(fields.first, fields.second,
                       [](const auto& field) { return beast::http::token_list(field.value()).exists("close"); });
}

bool ClosesAfter(const RequestParser& parser, bool refused, bool stopping, std::size_t served, const Limits& limits) {
    return refused || stopping || served >= limits.requestsPerConnection ||
           (parser.is_done() && (!parser.keep_alive() || AsksToClose(parser)));
}

}  // namespace trigger
