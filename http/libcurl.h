#pragma once
// What every transfer of the process over libcurl shares with the HTTPS
// client, for the other transports (mail) to use instead of their own:
// libcurl's one set-up, owners of what it hands out, the proxy settings, the
// trusted roots and peer checks as options of a handle, the proxy's user info
// kept out of error texts, and which failures of setting up a connection may
// pass a moment later.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "http/trust.h"

namespace http {

// Whether libcurl's process-wide state is set up (once, at the first use;
// torn down at exit).
bool LibcurlReady();

// Owners of a transfer handle, a list of strings (headers, recipients), a
// URL handle and a text libcurl allocated.
struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using StringList = std::unique_ptr<curl_slist, ListCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
using CurlText = std::unique_ptr<char, TextFree>;

// Adds `line` at the end of `list` (an empty list is a null one). False
// when libcurl could not allocate; the list stays as it was then.
bool Append(StringList& list, const std::string& line);

// HTTPS_PROXY, else https_proxy, with the hosts of NO_PROXY, else no_proxy,
// read from the environment at the first use in the process and kept.
struct ProxySetting {
    std::string proxy;          // "": no proxy
    std::string noProxy;        // hosts reached directly
    std::string_view variable;  // the one `proxy` came from
    bool parsable = true;       // as libcurl will take it
};
ProxySetting CurrentProxy();

// Applies one option after another to a handle; the first failure sticks.
class EasyOptions {
public:
    explicit EasyOptions(CURL* easy) : easy_(easy) {}
    template <class Value>
    void Set(CURLoption option, Value value) {
        if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
    }
    CURLcode result() const { return result_; }

private:
    CURL* easy_;
    CURLcode result_ = CURLE_OK;
};

// Sets the peer checks every call makes (certificate and host name verified
// against `roots` and only those) and `proxy` (a tunnel through it when
// `tunnel`).
void SetTrustAndProxy(EasyOptions& options, const TrustRoots& roots, const ProxySetting& proxy, bool tunnel);

// The text with the proxy setting's user info replaced wherever it shows:
// the setting whole, and "user:password@" as it stands and percent-decoded
// (as in a URL libcurl rebuilt from it).
std::string WithoutProxyUserInfo(std::string text, const std::string& setting);

// Whether a transfer that failed with `result` while its connection was set
// up (name resolution, TCP connect, TLS handshake, a proxy's answer
// `tunnelStatus` to CONNECT, 0 if none) may succeed when tried again. The
// caller knows whether anything of its request left; this says nothing
// about that.
bool SetupFailureMayPass(CURLcode result, long tunnelStatus, const ProxySetting& proxy);

}  // namespace http
