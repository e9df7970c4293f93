#include "trigger/framing.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <iterator>

namespace trigger {

namespace beast = boost::beast;

bool SoundFraming(const beast::http::request_header<>& head) {
    const auto lengths = head.equal_range(beast::http::field::content_length);
    const auto codings = head.equal_range(beast::http::field::transfer_encoding);
    const auto length_count = std::distance(lengths.first, lengths.second);
    const auto coding_count = std::distance(codings.first, codings.second);
    if (length_count > 1 || coding_count > 1) return false;
    if (length_count == 1) {
        const boost::beast::string_view value = lengths.first->value();
        if (coding_count != 0 || value.empty() ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    if (coding_count == 1)
        return head.version() >= 11 && boost::beast::iequals(codings.first->value(), "chunked");
    return true;
}

}  // namespace trigger
