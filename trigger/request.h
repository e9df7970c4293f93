#pragma once
// One request as a connection reads it, apart from the socket: the parser
// with the server's limits, the buffer it reads through, and what the
// connection does once the request's head, then its body, has been read.
// The connection (trigger/connection.h) carries these out on its socket.

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "trigger/route.h"
#include "trigger/serve.h"

namespace trigger {

// A request body, counted and dropped as it arrives. The count starts at
// zero by itself: the parser leaves a body's value as its type makes it.
struct DroppedBody {
    struct value_type {
        std::uint64_t bytes = 0;
    };
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
            const std::size_t size = boost::asio::buffer_size(buffers);
            body_.bytes += size;
            ec = {};
            return size;
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestParser = boost::beast::http::request_parser<DroppedBody>;

// The most a connection's read buffer holds: a head's limit and some room
// beyond it, so that the parser, not the buffer, finds the limit passed;
// pipelined bytes wait there while a run goes on.
std::size_t BufferBytes(const Limits& limits);

// Drops the empty lines (CRLF) that the buffer begins with: a request may
// follow some, as a client that ends a body with a stray CRLF sends them,
// and RFC 9112 section 2.2 has a server ignore them. True when what is left
// begins a request line; false when more bytes must come to tell (nothing,
// or a lone CR, is left).
bool DropEmptyLines(boost::beast::flat_buffer& buffer);

// A fresh parser for the next request, with the head and body limits set.
void NextRequest(std::optional<RequestParser>& parser, const Limits& limits);

// What follows a head read of `size` bytes: the route's decision at once
// (no body), the body (after 100 Continue when the client asked for it), a
// refusal after which the connection closes, or closing without a word (the
// client went away, or the read failed on the connection rather than the
// bytes). `held` is what the read buffer holds that the parser has not
// taken: for a head past its limit, where its request line ends is found
// there.
struct AfterHead {
    enum class Next { Act, ReadBody, Refuse, Close } next = Next::Close;
    int status = 0;        // Refuse: 400, 401, 413, 414 or 431
    bool expects = false;  // ReadBody: 100 Continue first
    Decision decision;     // Act, ReadBody, and a Refuse of 401
};
AfterHead HeadRead(boost::beast::error_code error, std::size_t size, const RequestParser& parser, std::string_view held,
                   const Limits& limits, std::string_view token);

// What a body read that failed on its own answers before the connection
// closes: 413 past the limit, 400 for broken bytes, 0 for nothing at all.
int BodyRefusal(boost::beast::error_code error);

// Whether the connection closes once this request is answered: when the
// answer says so, the server stops, the connection has served its share,
// or the client did not ask to keep it.
bool ClosesAfter(const RequestParser& parser, bool refused, bool stopping, std::size_t served, const Limits& limits);

}  // namespace trigger
