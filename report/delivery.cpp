#include "report/delivery.h"

#include "common/one_line.h"
#include "http/url.h"
#include "report/text_units.h"

namespace report {
namespace {

constexpr std::size_t kShownBodyCharacters = 200;

}  // namespace

http::Reply Deliver(http::Request request, const Receiver& receiver, const http::Wait& wait) {
    request.connectTimeout = kDeliveryTimeLimit;
    request.callTimeout = kDeliveryTimeLimit;
    // A 301, 302 or 303 would turn a POST into a GET without the message, and
    // the answer to that GET is no delivery.
    request.followRedirects = false;
    request.wait = wait;
    http::Reply reply = http::Send(request);
    if (reply.error) {
        // The client's text names the whole URL, secrets and all.
        std::string text = reply.error.text();
        const std::string origin = http::OriginOf(request.url);
        for (auto at = text.find(request.url); at != std::string::npos; at = text.find(request.url, at)) {
            text.replace(at, request.url.size(), origin);
            at += origin.size();
        }
        reply.error = sign::Error::Of(receiver.secrets.Apply(text));
    }
    return reply;
}

sign::Error NotSent(const Receiver& receiver, const http::Reply& reply) {
    return sign::Error::Of(receiver.name + " not sent: " + reply.error.text());
}

sign::Error NotTaken(const Receiver& receiver, std::string_view reason) {
    return sign::Error::Of(receiver.name + " not taken: " + sign::OnOneLine(receiver.secrets.Apply(reason)));
}

std::string StatusAndBody(const http::Reply& reply) {
    std::string text = "HTTP " + std::to_string(reply.status);
    if (!reply.body.empty()) text += ": " + std::string(PrefixWithin(reply.body, kShownBodyCharacters, Unit::Characters));
    return text;
}

}  // namespace report
