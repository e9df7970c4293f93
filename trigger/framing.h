#pragma once
// Where a request's body ends, checked on the fields as they came, before
// any byte of it is read (RFC 9112 section 6). Boost.Beast's parser already
// refuses a Content-Length that is no number, two that differ, and one
// beside a chunked Transfer-Encoding; it takes a repeated one with the same
// value, or a list of equal values ("38, 38"), as that value, and a request
// whose Transfer-Encoding does not end in chunked as one without a body. A
// proxy in front may read either differently, and what it takes for the
// next request would then be read here as a body, or the other way round.

#include <boost/beast/http/message.hpp>

namespace trigger {

// True when the head's framing is sound: at most one Content-Length, of
// digits only; a Transfer-Encoding only as the one field "chunked", in
// HTTP/1.1, and never beside a Content-Length.
bool SoundFraming(const boost::beast::http::request_header<>& head);

}  // namespace trigger
