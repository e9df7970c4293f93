// The HTTPS client's one call: its request checked, then each request of its
// redirect chain made, an attempt that never left made again, and the final
// response's status, headers and body as the reply.
#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <span>

#include "common/environment.h"
#include "http/exchange.h"
#include "http/libcurl.h"
#include "http/pool.h"
#include "http/redirect.h"
#include "http/request_headers.h"
#include "http/response_headers.h"
#include "http/retry.h"
#include "http/trust.h"
#include "json/write.h"

#ifndef SIGN_VERSION
#error "SIGN_VERSION must be defined by the build"
#endif

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "sign/" SIGN_VERSION;

std::string RequestFailed(std::span<const std::string> parts) {
    return parts[kRequestMethodPart] + " \"" + parts[kRequestUrlPart] + "\": " + parts[kRequestWhatPart];
}

Response Failed(const Request& request, Response::Failure failure, std::string_view what) {
    Response reply;
    reply.failure = failure;
    reply.error = RequestError(request.method == Method::Get ? "Get" : "Post", request.url, std::string(what));
    return reply;
}

Response TransportFailure(const Request& request, std::string_view what) {
    return Failed(request, Response::Failure::Transport, what);
}

// What one request of a chain needs besides its exchange.
struct Hop {
    const std::string& url;
    const std::string* body;  // null: a GET without body
    const char* protocols;    // CURLOPT_PROTOCOLS_STR
    curl_slist* headers;
    const TrustRoots& roots;
    const ProxySetting& proxy;
    long connectTimeoutMs;
    long timeoutMs;
};

// What one request came to, besides its exchange.
struct Performed {
    CURLcode result = CURLE_OK;
    std::array<char, CURL_ERROR_SIZE> details{};  // libcurl's error text
    std::string location;   // on success: where a followed redirect points
    long tunnelStatus = 0;  // on failure: what a proxy answered to CONNECT
};

void SetOptions(EasyOptions& options, const Hop& hop, Exchange& exchange, Performed& performed) {
    options.Set(CURLOPT_ERRORBUFFER, performed.details.data());
    options.Set(CURLOPT_SHARE, SharedPool());
    options.Set(CURLOPT_NOSIGNAL, 1L);
    options.Set(CURLOPT_URL, hop.url.c_str());
    options.Set(CURLOPT_PROTOCOLS_STR, hop.protocols);
    if (hop.body) {
        options.Set(CURLOPT_POST, 1L);
        options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        // A reader that cannot rewind once a byte left: each request is sent once.
        options.Set(CURLOPT_READFUNCTION, &Exchange::OnRead);
        options.Set(CURLOPT_READDATA, &exchange);
        options.Set(CURLOPT_SEEKFUNCTION, &Exchange::OnSeek);
        options.Set(CURLOPT_SEEKDATA, &exchange);
    } else {
        options.Set(CURLOPT_HTTPGET, 1L);
    }
    options.Set(CURLOPT_HTTPHEADER, hop.headers);
    options.Set(CURLOPT_USERAGENT, kUserAgent.data());
    options.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    options.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    options.Set(CURLOPT_MAXAGE_CONN, 90L);
    options.Set(CURLOPT_CONNECTTIMEOUT_MS, hop.connectTimeoutMs);
    options.Set(CURLOPT_TIMEOUT_MS, hop.timeoutMs);
    options.Set(CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    options.Set(CURLOPT_WRITEDATA, &exchange);
    options.Set(CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    options.Set(CURLOPT_HEADERDATA, &exchange);
    // The trace goes to OnTrace alone, which only notes whether request
    // bytes went out.
    options.Set(CURLOPT_DEBUGFUNCTION, &Exchange::OnTrace);
    options.Set(CURLOPT_DEBUGDATA, &exchange);
    options.Set(CURLOPT_VERBOSE, 1L);
    SetTrustAndProxy(options, hop.roots, hop.proxy, false);
}

// Runs one request on a fresh handle over the shared pool.
Performed Perform(const Hop& hop, Exchange& exchange) {
    Performed performed;
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        performed.result = CURLE_FAILED_INIT;
        return performed;
    }
    EasyOptions options(easy.get());
    SetOptions(options, hop, exchange, performed);
    performed.result = options.result();
    if (performed.result != CURLE_OK) return performed;

    performed.result = curl_easy_perform(easy.get());
    if (performed.result == CURLE_OK && exchange.follow != Follow::No) {
        char* target = nullptr;
        if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
            performed.location = target;
    }
    if (performed.result == CURLE_OK && exchange.IsFinal()) exchange.headers = ResponseHeaders(easy.get());
    if (performed.result != CURLE_OK &&
        curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &performed.tunnelStatus) != CURLE_OK)
        performed.tunnelStatus = 0;
    return performed;
}

// Whether a failed attempt may be made again: none of its request left, and
// what failed may work a moment later. Which failure it was comes from
// libcurl's code and the proxy's answer to CONNECT; whether a request byte
// went out from the exchange's callbacks, so that a code which can come
// before and after the request (a timeout, a broken connection) is only
// taken while setting up the connection.
bool MayTryAgain(const Performed& performed, const Exchange& exchange, const ProxySetting& proxy) {
    if (exchange.RequestMayHaveLeft() || exchange.headersDone) return false;
    return SetupFailureMayPass(performed.result, performed.tunnelStatus, proxy);
}

// The reply to a request that failed and is not made again: a transport
// failure before the final response's headers, a read failure after them.
Response FailureOf(const Request& request, const Performed& performed, Exchange& exchange, const ProxySetting& proxy) {
    if (exchange.rewindRefused)
        return TransportFailure(request, "the connection closed before any reply; the request is not sent again");
    if (!proxy.parsable &&
        (performed.result == CURLE_COULDNT_RESOLVE_PROXY || performed.result == CURLE_COULDNT_CONNECT))
        return TransportFailure(request, "proxy setting " + std::string(proxy.variable) +
                                             " cannot be parsed; request not sent");
    std::string what = WithoutProxyUserInfo(
        performed.details[0] ? performed.details.data() : curl_easy_strerror(performed.result), proxy.proxy);
    if (!exchange.IsFinal()) return TransportFailure(request, what);
    if (std::string own = exchange.OwnFailure(); !own.empty()) what = std::move(own);
    Response reply = Failed(request, Response::Failure::Read, what);
    reply.status = exchange.status;
    reply.body = std::move(exchange.body.text());
    return reply;
}

// The reply to a request whose final response arrived whole.
Response ReplyOf(const Request& request, Exchange& exchange) {
    Response reply;
    if (!exchange.body.Finish()) reply = Failed(request, Response::Failure::Read, exchange.body.failure());
    reply.status = exchange.status;
    reply.body = std::move(exchange.body.text());
    reply.headers = std::move(exchange.headers);
    return reply;
}

}  // namespace

std::vector<sign::Error> SettingProblems() {
    std::vector<sign::Error> problems;
    const std::string retry = sign::GetEnvironment("SIGN_RETRY");
    if (!retry.empty() && retry != "0" && retry != "1")
        problems.push_back(sign::Error::Of("SIGN_RETRY=" + json::Quote(retry) +
                                           " is neither 0, 1 nor empty; a call whose request never left is "
                                           "tried again"));
    const ProxySetting proxy = CurrentProxy();
    if (!proxy.parsable)
        problems.push_back(sign::Error::Of(
            std::string(proxy.variable) + "=" + json::Quote(MaskedProxy(proxy.proxy)) +
            " cannot be parsed as a proxy URL (a space, # or / in a user name or password must be "
            "percent-encoded, e.g. %20, %23, %2F); every call through it fails"));
    return problems;
}

std::string_view UserAgent() { return kUserAgent; }

sign::Error RequestError(std::string method, std::string url, std::string what) {
    return sign::Error::Of(sign::ErrorKind::Request, RequestFailed, {std::move(method), std::move(url), std::move(what)});
}

Response Send(const Request& request) {
    const RequestHeaders headers = HeaderLinesOf(request);
    if (!headers.refusal.empty()) return TransportFailure(request, headers.refusal);
    if (!SharedPool()) return TransportFailure(request, "cannot set up libcurl");
    const TrustRoots roots = FindTrustRoots();
    const ProxySetting proxy = CurrentProxy();
    const auto deadline = Clock::now() + request.callTimeout;
    Retries retries(deadline, request.wait);

    std::string url = request.url;
    const std::string* body = request.method == Method::Get ? nullptr : &request.body;
    for (int requests = 1;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return TransportFailure(request, "timed out after " + std::to_string(request.callTimeout.count()) +
                                                 " ms, while following redirects");
        // Only the first request may be plain http: a redirect must be https.
        const Hop hop{url,
                      body,
                      request.plainHttpAllowed && requests == 1 ? "http,https" : "https",
                      headers.lines.get(),
                      roots,
                      proxy,
                      static_cast<long>(std::min(request.connectTimeout, left).count()),
                      static_cast<long>(left.count())};
        Exchange exchange(body ? std::string_view(*body) : std::string_view(), request.followRedirects);
        const Performed performed = Perform(hop, exchange);
        if (performed.result != CURLE_OK) {
            if (retries.Again(MayTryAgain(performed, exchange, proxy))) continue;
            return FailureOf(request, performed, exchange, proxy);
        }
        if (exchange.IsFinal()) return ReplyOf(request, exchange);
        if (!exchange.headersDone) return TransportFailure(request, "no reply");
        if (std::string refusal = RedirectRefusal(requests, performed.location); !refusal.empty())
            return TransportFailure(request, refusal);
        url = performed.location;
        if (exchange.follow == Follow::AsGet) body = nullptr;
        ++requests;
    }
}

}  // namespace http
