#include "report/delivery.h"

#include "common/one_line.h"
#include <algorithm>
#include <span>

#include "http/url.h"
#include "report/text_units.h"

namespace report {
namespace {

constexpr std::size_t kShownBodyCharacters = 200;

}  // namespace

void AddUrlSecrets(Masks& secrets, std::string_view url) {
    const auto piece = [&](std::string_view text) {
        if (text.size() < kShortestSecretPiece) return;
        secrets.Add(text);
        secrets.Add(http::PercentDecoded(text));
    };
    const std::size_t scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        const std::size_t colon = userInfo.find(':');
        for (const std::string_view part : {userInfo, userInfo.substr(0, colon),
                                            colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1)}) {
            secrets.Add(part);
            secrets.Add(http::PercentDecoded(part));
        }
    }
    rest.remove_prefix(authority.size());
    for (std::size_t at = 0; at < rest.size();) {
        const std::size_t end = std::min(rest.find_first_of("/?&=#", at), rest.size());
        if (end > at) piece(rest.substr(at, end - at));
        at = end + 1;
    }
    if (const std::size_t query = rest.find('?'); query != std::string_view::npos)
        secrets.Add(rest.substr(query + 1, rest.find('#', query) - query - 1));
}

http::Response Deliver(http::Request request, const Receiver& receiver, const sign::Wait& wait) {
    request.connectTimeout = kDeliveryTimeLimit;
    request.callTimeout = kDeliveryTimeLimit;
    // A 301, 302 or 303 would turn a POST into a GET without the message, and
    // the answer to that GET is no delivery.
    request.followRedirects = false;
    request.wait = wait;
    http::Response reply = http::Send(request);
    if (reply.error.kind() == sign::ErrorKind::Request) {
        // The request's URL holds secrets (a token in its path, a key in its
        // query): the error names its origin instead.
        const std::span<const std::string> parts = reply.error.parts();
        reply.error = http::RequestError(receiver.secrets.Apply(parts[http::kRequestMethodPart]),
                                         receiver.secrets.Apply(http::OriginOf(parts[http::kRequestUrlPart])),
                                         receiver.secrets.Apply(parts[http::kRequestWhatPart]));
    } else if (reply.error) {
        reply.error = sign::Error::Of(receiver.secrets.Apply(reply.error.text()));
    }
    return reply;
}

sign::Error NotSent(const Receiver& receiver, const http::Response& reply) {
    return sign::Error::Of(receiver.name + " not sent: " + reply.error.text());
}

sign::Error NotTaken(const Receiver& receiver, std::string_view reason) {
    return sign::Error::Of(receiver.name + " not taken: " + sign::OnOneLine(receiver.secrets.Apply(reason)));
}

std::string StatusAndBody(const http::Response& reply) {
    std::string text = "HTTP " + std::to_string(reply.status);
    if (!reply.body.empty()) text += ": " + std::string(PrefixWithin(reply.body, kShownBodyCharacters, Unit::Characters));
    return text;
}

}  // namespace report
