// One request's reading apart from the socket (trigger/request.h): what
// follows a head, a failed body, and the dropped body's count. The same
// bytes over a socket are in serve_test and tests/run/trigger_binary_test.

#include "trigger/request.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace beast = boost::beast;
using trigger::AfterHead;
using trigger::RequestParser;

// Feeds bytes to a parser as a connection's reads would, up to its head
// unless `whole`; the first error other than "more, please".
beast::error_code Put(RequestParser& parser, std::string_view bytes, bool whole = false) {
    // Eager parsing lets a single put run on past the head into the body. Without it Beast ends a
    // put where the head ends, which is the state a test needs before it asks what follows the
    // head.
    parser.eager(whole);
    beast::error_code error;
    while (!bytes.empty()) {
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
        bytes.remove_prefix(used);
        // The check for nothing taken keeps a put that makes no progress and reports no error from
        // looping on the same bytes for good. A finished head ends the loop just when the caller
        // did not ask for the whole message.
        if (error || (!whole && parser.is_header_done()) || parser.is_done() || used == 0) break;
    }
    // Bytes can run out inside a Content-Length body without an error from put. Telling the parser
    // that the stream has ended turns this into partial_message, so a message cut short does not
    // pass for a whole one.
    if (!error && whole && !parser.is_done()) parser.put_eof(error);
    return error;
}

// Feeds a head to a parser as reads bring it, each piece after what the
// last left untaken, as Beast's reads do; the first error other than "more,
// please", and the bytes taken in all, as a read's handler gets them.
struct PutResult {
    // Each put overwrites it, so it holds the last put's result: need_more here means that the
    // reads ran out before the head was complete.
    beast::error_code error;
    // Summed over the reads. Together with the size of held it accounts for every byte offered so
    // far, as a byte leaves held when it is counted here.
    std::size_t taken = 0;
    std::string held;  // what the parser has not taken
};
PutResult PutInReads(RequestParser& parser, const std::vector<std::string>& reads) {
    PutResult result;
    for (const std::string& read : reads) {
        result.held += read;
        // The parser is offered the old remainder and the new piece as one contiguous run, because
        // a line split between two reads can be parsed only once both halves lie together.
        const std::size_t used = parser.put(boost::asio::buffer(result.held.data(), result.held.size()), result.error);
        result.taken += used;
        // Done before the error is looked at, so that held is right on each way out of the loop,
        // also when the parser has failed.
        result.held.erase(0, used);
        // A completed head, which reports no error, stops the loop just as a real failure does;
        // pieces after it are not fed.
        if (result.error != beast::http::error::need_more) break;
    }
    return result;
}

// A parser made where other bytes were before, as a connection's parser is
// made again where the last request's was.
class OnUsedMemory {
public:
    OnUsedMemory() {
        // Any pattern but zero would do: a member that the constructor forgets to set keeps these
        // bytes and shows up as a huge number, where fresh memory might happen to be zero and hide
        // it.
        storage_.fill(std::byte{0xAB});
        // Builds the parser in place without clearing the storage first, so the pattern is still
        // underneath when the constructors run.
        parser_ = std::construct_at(reinterpret_cast<RequestParser*>(storage_.data()));
    }
    // The storage is a plain byte array whose end runs no destructor, so the parser has to be
    // destroyed by hand; there is no memory to free.
    ~OnUsedMemory() { std::destroy_at(parser_); }
    // A copy would hold a pointer into the other object's storage and destroy that parser a second
    // time.
    OnUsedMemory(const OnUsedMemory&) = delete;
    OnUsedMemory& operator=(const OnUsedMemory&) = delete;
    RequestParser& operator*() { return *parser_; }

private:
    // A byte array alone promises an alignment of one, which is too little for constructing a
    // parser in it.
    alignas(RequestParser) std::array<std::byte, sizeof(RequestParser)> storage_;
    RequestParser* parser_ = nullptr;
};

// Checks that the count starts at zero even on dirty memory, and that it covers body bytes alone:
// the chunked case sends 3 and 2 bytes and expects 5, with the size lines and line ends left out.
TEST(TriggerRequest, TheDroppedBodyIsCountedFromZero) {
    const struct {
        const char* name;
        std::string bytes;
        std::uint64_t counted;
    } cases[] = {
        {"no body", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"a Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 5},
        {"chunks", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so that a count left by one case cannot carry into the next.
        OnUsedMemory parser;
        ASSERT_FALSE(Put(*parser, c.bytes, true)) << c.name;
        ASSERT_TRUE((*parser).is_done()) << c.name;
        EXPECT_EQ((*parser).get().body().bytes, c.counted) << c.name;
    }
}

TEST(TriggerRequest, WhatFollowsAHead) {
    const trigger::Limits limits;
    // As long as the whole limit by itself, so the head that carries it is too long whatever else
    // it holds.
    const std::string padding(limits.headBytes, 'a');
    const std::string token = "t0k3n";
    const struct {
        const char* name;
        std::string head;
        // A missing token does not always mean Refuse. With Expect: 100-continue the client is
        // still holding its body back, so 401 is given at once; when the body is already on its
        // way the step is ReadBody, and the 401 waits in the decision.
        AfterHead::Next next;
        int status;  // Refuse: the refusal; otherwise the route's
        // True where the client waits for a 100 before it sends the body and is to get one. A
        // refused request has false here even though its head carries the Expect field.
        bool expects;
        bool run;
    } cases[] = {
        {"a probe", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", AfterHead::Next::Act, 200, false, false},
        {"a run without a body", "POST /invoke HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0k3n\r\n\r\n", AfterHead::Next::Act,
         200, false, true},
        {"a run with a body", "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: bearer t0k3n\r\nContent-Length: 2\r\n\r\n",
         AfterHead::Next::ReadBody, 200, false, true},
        {"a body asked for", "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0k3n\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
         AfterHead::Next::ReadBody, 200, true, true},
        {"no token, a body offered", "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
         AfterHead::Next::Refuse, 401, false, false},
        {"no token, a body sent", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n", AfterHead::Next::ReadBody, 401,
         false, false},
        {"a head past its limit", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Padding: " + padding + "\r\n\r\n",
         AfterHead::Next::Refuse, 431, false, false},
        {"a length past the body's limit",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limits.bodyBytes + 1) + "\r\n\r\n",
         AfterHead::Next::Refuse, 413, false, false},
        {"a repeated length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n",
         AfterHead::Next::Refuse, 400, false, false},
        {"a broken request line", "POST  / HTTP/1.1\r\nHost: x\r\n\r\n", AfterHead::Next::Refuse, 400, false, false},
        // The target's absolute form names the same paths.
        {"an absolute form", "POST http://sign:8080/invoke?x=1 HTTP/1.1\r\nHost: sign:8080\r\nAuthorization: Bearer t0k3n\r\n\r\n",
         AfterHead::Next::Act, 200, false, true},
        {"an absolute form, https, in capitals, no path", "POST HTTPS://[::1]:8443?x HTTP/1.1\r\nHost: [::1]:8443\r\nAuthorization: Bearer t0k3n\r\n\r\n",
         AfterHead::Next::Act, 200, false, true},
        {"an absolute form of the probe", "GET http://sign/healthz HTTP/1.1\r\nHost: other\r\n\r\n",
         AfterHead::Next::Act, 200, false, false},
        {"an absolute form of another path", "POST http://sign/run HTTP/1.1\r\nHost: sign\r\nAuthorization: Bearer t0k3n\r\n\r\n",
         AfterHead::Next::Act, 404, false, false},
        {"another scheme is a path of its own", "POST ftp://sign/invoke HTTP/1.1\r\nHost: sign\r\nAuthorization: Bearer t0k3n\r\n\r\n",
         AfterHead::Next::Act, 404, false, false},
        {"an absolute form with user information", "POST http://user@sign/ HTTP/1.1\r\nHost: sign\r\n\r\n",
         AfterHead::Next::Refuse, 400, false, false},
        {"an absolute form without a host", "POST http:///invoke HTTP/1.1\r\nHost: sign\r\n\r\n",
         AfterHead::Next::Refuse, 400, false, false},
        {"an absolute form with a port alone", "POST http://:8080/ HTTP/1.1\r\nHost: sign\r\n\r\n",
         AfterHead::Next::Refuse, 400, false, false},
        // HTTP/1.1 needs its one Host, of a host and maybe a port.
        {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", AfterHead::Next::Refuse, 400, false, false},
        {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", AfterHead::Next::Refuse, 400, false,
         false},
        {"HTTP/1.0 with two Hosts", "GET /healthz HTTP/1.0\r\nHost: x\r\nhost: y\r\n\r\n", AfterHead::Next::Refuse,
         400, false, false},
        {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", AfterHead::Next::Act, 200, false, false},
        {"an empty Host", "GET /healthz HTTP/1.1\r\nHost:\r\n\r\n", AfterHead::Next::Act, 200, false, false},
        {"a Host of a name and a port", "GET /healthz HTTP/1.1\r\nHost: sign-1.default.svc:8080\r\n\r\n",
         AfterHead::Next::Act, 200, false, false},
        {"a Host of an IPv6 address", "GET /healthz HTTP/1.1\r\nHost: [fe80::1]\r\n\r\n", AfterHead::Next::Act, 200,
         false, false},
        {"a Host with user information", "GET /healthz HTTP/1.1\r\nHost: user@x\r\n\r\n", AfterHead::Next::Refuse,
         400, false, false},
        {"a Host with a path", "GET /healthz HTTP/1.1\r\nHost: x/y\r\n\r\n", AfterHead::Next::Refuse, 400, false,
         false},
        {"a Host with a port not a number", "GET /healthz HTTP/1.1\r\nHost: x:http\r\n\r\n",
         AfterHead::Next::Refuse, 400, false, false},
        {"a Host of a broken IPv6 address", "GET /healthz HTTP/1.1\r\nHost: [fe80::1::2]\r\n\r\n",
         AfterHead::Next::Refuse, 400, false, false},
    };
    for (const auto& c : cases) {
        std::optional<RequestParser> parser;
        trigger::NextRequest(parser, limits);
        // The full length of the head is given as the bytes taken even where the parser stopped
        // early on an error, and nothing is given as left over. The decision is read from the
        // parser's state, so Put must have run on this same parser first.
        const AfterHead after = trigger::HeadRead(Put(*parser, c.head), c.head.size(), *parser, "", limits, token);
        EXPECT_EQ(after.next, c.next) << c.name;
        // A refusal made on the head carries its own status; for the other outcomes the status
        // sits in the route's decision, so the place to look depends on the step.
        EXPECT_EQ(after.next == AfterHead::Next::Refuse ? after.status : after.decision.status, c.status) << c.name;
        EXPECT_EQ(after.expects, c.expects) << c.name;
        EXPECT_EQ(after.decision.run, c.run) << c.name;
    }
}

// Beast holds its head limit to a head's fields, not its request line: a
// head just past the limit gets in unless the whole of it is counted.
TEST(TriggerRequest, AHeadInTwoReadsKeepsTheLimit) {
    const trigger::Limits limits;
    // `size` is the length of the value alone. The line is longer by the name and four bytes:
    // field("X-One", 4000) gives 5 + 2 + 4000 + 2 = 4009.
    const auto field = [](std::string_view name, std::size_t size) {
        return std::string(name) + ": " + std::string(size, 'a') + "\r\n";
    };
    // These are 32 bytes, 23 of them the request line. In the case that goes past the limit by its
    // last line, the whole head comes to headBytes + 3, while the fields and the closing empty
    // line without the request line come to headBytes - 20, so a count of the fields alone would
    // let it in.
    const std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    // Already five bytes past the limit with neither a version nor a line end, so the request line
    // alone is to blame.
    const std::string long_target = "GET /" + std::string(limits.headBytes, 'a');
    // The request line is 13 + 5000 + 11 = 5024 bytes, so a first read of 4096 ends inside it. The
    // line fits the limit and the fields carry the head past it, to 17053 bytes, which makes the
    // answer 431 and not 414.
    const std::string long_fields = "POST /invoke?" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: x\r\n" +
                                    field("X-One", 6000) + field("X-Two", 6000) + "\r\n";
    // A request line of `size` bytes with its CRLF.
    const auto line_of = [](std::size_t size) {
        const std::string start = "GET /", end = " HTTP/1.1\r\n";
        // The fixed parts take 5 + 11 = 16 bytes, so line_of(100) has 84 letters in its target. A
        // size under 16 would wrap round, as the subtraction is unsigned.
        return start + std::string(size - start.size() - end.size(), 'a') + end;
    };
    const struct {
        const char* name;
        std::vector<std::string> reads;
        // The two cases built with line_of mark the border between the refusals: a line of exactly
        // headBytes followed by a 109-byte field is 431, and one more byte in the line makes it
        // 414.
        AfterHead::Next next;
        // Rows that expect no refusal leave it at zero, and it is then not compared.
        int status = 0;
    } cases[] = {
        {"within the limit", {start + field("X-One", 4000), field("X-Two", 4000) + "\r\n"}, AfterHead::Next::Act},
        {"past it", {start + field("X-One", 12000), field("X-Two", 12000) + "\r\n"}, AfterHead::Next::Refuse, 431},
        {"past it by its last line",
         {start + field("X-One", 10000), field("X-Two", limits.headBytes - 10000 - start.size() - 17) + "\r\n"},
         AfterHead::Next::Refuse, 431},
        // A request line past the limit is a target too long.
        {"a target past it", {long_target.substr(0, 9000), long_target.substr(9000)}, AfterHead::Next::Refuse, 414},
        {"a target past it, the line ended",
         {long_target + " HTTP/1.1\r\nHost: x\r\n\r\n"}, AfterHead::Next::Refuse, 414},
        {"a long target and long fields",
         {"GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n" + field("X-One", 8000) + "\r\n"},
         AfterHead::Next::Refuse, 431},
        // The connection's first read of 4096 bytes ends within the request
        // line: Beast reads it again only with the whole head, and so has no
        // method when the limit is passed.
        {"a target longer than the first read and long fields",
         {long_fields.substr(0, 4096), long_fields.substr(4096)}, AfterHead::Next::Refuse, 431},
        {"a request line just within the limit, then fields",
         {line_of(limits.headBytes).substr(0, 4096), line_of(limits.headBytes).substr(4096) + field("X-One", 100)},
         AfterHead::Next::Refuse, 431},
        {"a request line one byte past it, then fields",
         {line_of(limits.headBytes + 1).substr(0, 4096),
          line_of(limits.headBytes + 1).substr(4096) + field("X-One", 100)},
         AfterHead::Next::Refuse, 414},
    };
    for (const auto& c : cases) {
        std::optional<RequestParser> parser;
        trigger::NextRequest(parser, limits);
        const auto [error, taken, held] = PutInReads(*parser, c.reads);
        // What the parser left untaken goes along with the count, because a long request line may
        // still be sitting there unparsed, and the bytes taken would not show its length.
        const AfterHead after = trigger::HeadRead(error, taken, *parser, held, limits, "");
        EXPECT_EQ(after.next, c.next) << c.name << " (" << taken << " bytes, " << error.message() << ")";
        if (c.next == AfterHead::Next::Refuse) {
            EXPECT_EQ(after.status, c.status) << c.name;
        }
    }
}

// The client going away, before a head or in one, closes without a word.
TEST(TriggerRequest, AnEndedConnectionIsNoBadRequest) {
    for (const auto error : {beast::http::error::end_of_stream, beast::http::error::partial_message}) {
        std::optional<RequestParser> parser;
        trigger::NextRequest(parser, {});
        // The parser has been fed nothing, so the outcome rests on the error alone.
        EXPECT_EQ(trigger::HeadRead(error, 0, *parser, "", {}, "").next, AfterHead::Next::Close);
        // Zero stands for no refusal: there is nobody left to send a status to.
        EXPECT_EQ(trigger::BodyRefusal(error), 0);
    }
    EXPECT_EQ(trigger::BodyRefusal(beast::http::error::body_limit), 413);
    EXPECT_EQ(trigger::BodyRefusal(beast::http::error::bad_chunk), 400);
}

// Empty lines before a request line are dropped, and nothing else is: a
// lone LF, a CR before anything but LF, and what a request line begins with
// stay for the parser.
TEST(TriggerRequest, EmptyLinesBeforeARequestAreDropped) {
    const struct {
        const char* name;
        std::string held;
        // False while what has come could still be empty lines alone. After "\r\n\r" the last CR
        // is undecided, so it is kept and the answer is false; in "\r\n\rGET" the next byte
        // settles it, and the answer is true with the CR left in place.
        bool begun;
        std::string left;
    } cases[] = {
        {"nothing", "", false, ""},
        {"a request line", "POST / HTTP/1.1\r\n", true, "POST / HTTP/1.1\r\n"},
        {"one empty line", "\r\nPOST / HTTP/1.1\r\n", true, "POST / HTTP/1.1\r\n"},
        {"three", "\r\n\r\n\r\nGET", true, "GET"},
        {"empty lines alone", "\r\n\r\n", false, ""},
        {"a CR that may begin one", "\r\n\r", false, "\r"},
        {"a lone LF", "\nGET", true, "\nGET"},
        {"a bare CR", "\r\n\rGET", true, "\rGET"},
        {"a blank", " \r\nGET", true, " \r\nGET"},
    };
    for (const auto& c : cases) {
        beast::flat_buffer buffer;
        const std::size_t copied = boost::asio::buffer_copy(buffer.prepare(c.held.size()), boost::asio::buffer(c.held));
        // Bytes copied into the prepared space become readable only when committed; without this
        // each case would see an empty buffer.
        buffer.commit(copied);
        // This call changes the buffer, so the comparison of what is left has to come after it.
        EXPECT_EQ(trigger::DropEmptyLines(buffer), c.begun) << c.name;
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), c.left) << c.name;
    }
}

TEST(TriggerRequest, WhenTheConnectionCloses) {
    const trigger::Limits limits;
    const struct {
        const char* name;
        std::string request;
        bool refused, stopping;
        // Reaching requestsPerConnection is enough to close, not just passing it. The other rows
        // use 1, so that the count does not decide them.
        std::size_t served;
        bool closes;
    } cases[] = {
        {"kept open", "GET /healthz HTTP/1.1\r\n\r\n", false, false, 1, false},
        {"asked to close", "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", false, false, 1, true},
        {"HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", false, false, 1, true},
        {"HTTP/1.0 kept open", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false, 1, false},
        {"close in a second Connection field",
         "GET /healthz HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false, false, 1, true},
        {"close in a list", "GET /healthz HTTP/1.1\r\nConnection: upgrade, Close\r\n\r\n", false, false, 1, true},
        {"HTTP/1.0 with keep-alive and close",
         "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false, false, 1, true},
        {"HTTP/1.0 kept open by a second field",
         "GET /healthz HTTP/1.0\r\nConnection: te\r\nConnection: keep-alive\r\n\r\n", false, false, 1, false},
        {"refused", "GET /healthz HTTP/1.1\r\n\r\n", true, false, 1, true},
        {"stopping", "GET /healthz HTTP/1.1\r\n\r\n", false, true, 1, true},
        {"its share served", "GET /healthz HTTP/1.1\r\n\r\n", false, false, limits.requestsPerConnection, true},
    };
    for (const auto& c : cases) {
        std::optional<RequestParser> parser;
        trigger::NextRequest(parser, limits);
        // These requests have no body, so each is complete at the end of its head. Several are
        // HTTP/1.1 without a Host, which does no harm here because HeadRead, where that is
        // refused, is not called.
        ASSERT_FALSE(Put(*parser, c.request, true)) << c.name;
        EXPECT_EQ(trigger::ClosesAfter(*parser, c.refused, c.stopping, c.served, limits), c.closes) << c.name;
    }
}

}  // namespace
