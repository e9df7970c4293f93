// Trying again a request that never left: which failures may pass, and the
// waits between the attempts.
#include "http/retry.h"

#include "common/environment.h"
#include "http/http.h"
#include "http/libcurl.h"

namespace http {

bool RetryOn(std::string_view setting) { return setting != "0"; }

Retries::Retries(Clock::time_point deadline, sign::Wait wait)
    : deadline_(deadline), wait_(std::move(wait)), on_(RetryOn(sign::GetEnvironment("SIGN_RETRY"))) {}

bool Retries::Again(bool mayPass) {
    if (!on_ || made_ >= kRetryWaits.size() || !mayPass || deadline_ - Clock::now() <= kRetryWaits[made_])
        return false;
    sign::WaitFor(wait_, kRetryWaits[made_++]);
    return true;
}

bool SetupFailureMayPass(CURLcode result, long tunnelStatus, const ProxySetting& proxy) {
    // libcurl reports a proxy setting it cannot parse as a proxy it cannot
    // reach; trying again changes nothing.
    if (!proxy.parsable) return false;
    // A proxy that refused the tunnel: for now (502, 503, 504), or for want
    // of credentials that will not come (407).
    if (tunnelStatus >= 300) return tunnelStatus >= 500 && tunnelStatus <= 599;
    switch (result) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        // The handshake failed or broke off. A certificate that fails
        // verification is CURLE_PEER_FAILED_VERIFICATION, and final.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_OPERATION_TIMEDOUT:
            return true;
        default:
            return false;
    }
}

}  // namespace http
