// The proxy every transfer goes through: read from the environment once, given
// to libcurl explicitly, and kept out of error texts.
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/mask.h"
#include "http/http.h"
#include "http/libcurl.h"
#include "http/url.h"

namespace http {
namespace {

const char* Environment(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

// libcurl's own reading of a proxy setting: a URL, http:// when it names
// no scheme, and a scheme libcurl speaks to proxies. libcurl's errors for
// one that fails show it whole, and they look like a proxy that cannot be
// reached: knowing it up front keeps the password out and the call final.
bool Parsable(const std::string& proxy) {
    UrlHandle url(curl_url());
    if (!url) return true;  // libcurl decides
    if (curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) !=
        CURLUE_OK)
        return false;
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return false;
    const CurlText owned(scheme);
    const std::string_view name(scheme);
    for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
        if (name == known) return true;
    return false;
}

// The settings, read at the first request of the process and kept. They are
// given to libcurl explicitly, so that neither ALL_PROXY nor libcurl's own
// order of the variables applies.
class ProxySettings {
public:
    static ProxySetting Current() {
        ProxySettings& self = Instance();
        std::lock_guard lock(self.mutex_);
        if (!self.values_) self.values_ = Read();
        return *self.values_;
    }
    static void Forget() {
        ProxySettings& self = Instance();
        std::lock_guard lock(self.mutex_);
        self.values_.reset();
    }

private:
    static ProxySettings& Instance() {
        static ProxySettings settings;
        return settings;
    }
    static ProxySetting Read() {
        auto first = [](const char* upper, const char* lower) -> std::pair<std::string, std::string_view> {
            if (const char* value = Environment(upper)) return {value, upper};
            if (const char* value = Environment(lower)) return {value, lower};
            return {};
        };
        auto [proxy, variable] = first("HTTPS_PROXY", "https_proxy");
        ProxySetting values{std::move(proxy), first("NO_PROXY", "no_proxy").first, variable, true};
        values.parsable = values.proxy.empty() || Parsable(values.proxy);
        return values;
    }

    std::mutex mutex_;
    std::optional<ProxySetting> values_;
};

// Where the user info of a setting starts and ends ("scheme://" is not part
// of it); npos for both when it has none.
std::pair<std::size_t, std::size_t> UserInfoOf(std::string_view setting) {
    const std::size_t scheme = setting.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t at = setting.rfind('@');
    if (at == std::string_view::npos || at < start) return {std::string_view::npos, std::string_view::npos};
    return {start, at};
}

}  // namespace

ProxySetting CurrentProxy() { return ProxySettings::Current(); }

void ReadProxySettingsAgain() { ProxySettings::Forget(); }

std::string MaskedProxy(std::string_view setting) {
    const auto [start, at] = UserInfoOf(setting);
    if (at == std::string_view::npos) return std::string(setting);
    return std::string(setting.substr(0, start)) + "***" + std::string(setting.substr(at));
}

std::string WithoutProxyUserInfo(std::string text, const std::string& setting) {
    if (setting.empty()) return text;
    sign::Masks masks;
    masks.Add(setting, MaskedProxy(setting));
    if (const auto [start, at] = UserInfoOf(setting); at != std::string_view::npos) {
        const std::string userInfo = setting.substr(start, at - start);
        masks.Add(userInfo + "@", "***@");
        masks.Add(PercentDecoded(userInfo) + "@", "***@");
    }
    return masks.Apply(text);
}

void SetTrustAndProxy(EasyOptions& options, const TrustRoots& roots, const ProxySetting& proxy, bool tunnel) {
    options.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    options.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Both are set whenever anything was found, so an unset one cannot let
    // libcurl's compiled-in default add roots beside the chosen ones.
    if (!roots.file.empty() || !roots.directory.empty()) {
        options.Set(CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str());
        options.Set(CURLOPT_CAPATH, roots.directory.empty() ? nullptr : roots.directory.c_str());
    }
    options.Set(CURLOPT_PROXY, proxy.proxy.c_str());
    options.Set(CURLOPT_NOPROXY, proxy.noProxy.c_str());
    if (tunnel) options.Set(CURLOPT_HTTPPROXYTUNNEL, 1L);
}

}  // namespace http
