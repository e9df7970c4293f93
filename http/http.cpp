#include "http/http.h"
#include "http/libcurl.h"
#include "http/trust.h"

#include "common/environment.h"
#include "json/write.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#ifndef SIGN_VERSION
#error "SIGN_VERSION must be defined by the build"
#endif

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide state and the connection pool every call shares:
// connections, DNS answers and TLS sessions. Made on first use, torn down at
// exit (curl_share_cleanup refuses while a transfer still uses the pool).
class SharedPool {
public:
    static SharedPool& Instance() {
        static SharedPool pool;
        return pool;
    }
    CURLSH* share() const { return share_.get(); }

private:
    struct GlobalInit {
        GlobalInit() : ok(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
        ~GlobalInit() {
            if (ok) curl_global_cleanup();
        }
        bool ok;
    };
    struct ShareCleanup {
        void operator()(CURLSH* share) const { curl_share_cleanup(share); }
    };

    SharedPool() {
        if (!global_.ok) return;
        std::unique_ptr<CURLSH, ShareCleanup> share(curl_share_init());
        if (!share) return;
        bool ok = curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &SharedPool::Lock) == CURLSHE_OK &&
                  curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &SharedPool::Unlock) == CURLSHE_OK &&
                  curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK;
        for (curl_lock_data shared : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
            ok = ok && curl_share_setopt(share.get(), CURLSHOPT_SHARE, shared) == CURLSHE_OK;
        if (ok) share_ = std::move(share);
    }

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
        static_cast<SharedPool*>(pool)->locks_[static_cast<std::size_t>(data)].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* pool) {
        static_cast<SharedPool*>(pool)->locks_[static_cast<std::size_t>(data)].unlock();
    }

    // Declaration order is teardown order reversed: the pool goes first, while
    // its locks and libcurl itself still exist.
    GlobalInit global_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::unique_ptr<CURLSH, ShareCleanup> share_;
};

const char* Environment(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

// The proxy settings, read from the environment at the first request of the
// process and kept. They are given to libcurl explicitly, so that neither
// ALL_PROXY nor libcurl's own order of the variables applies.
class ProxySettings {
public:
    using Values = ProxySetting;

    static Values Current() {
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
    static Values Read() {
        auto first = [](const char* upper, const char* lower) -> std::pair<std::string, std::string_view> {
            if (const char* value = Environment(upper)) return {value, upper};
            if (const char* value = Environment(lower)) return {value, lower};
            return {};
        };
        auto [proxy, variable] = first("HTTPS_PROXY", "https_proxy");
        Values values{std::move(proxy), first("NO_PROXY", "no_proxy").first, variable, true};
        values.parsable = values.proxy.empty() || Parsable(values.proxy);
        return values;
    }

    // libcurl's own reading of a proxy setting: a URL, http:// when it names
    // no scheme, and a scheme libcurl speaks to proxies. libcurl's errors for
    // one that fails show it whole, and they look like a proxy that cannot be
    // reached: knowing it up front keeps the password out and the call final.
    static bool Parsable(const std::string& proxy) {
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

    std::mutex mutex_;
    std::optional<Values> values_;
};

constexpr std::string_view kUserAgent = "sign/" SIGN_VERSION;
constexpr std::string_view kBodyTooLarge = "reply body exceeds 16 MiB";
static_assert(kMaxBodyBytes == std::size_t{16} << 20, "kBodyTooLarge names the limit");

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsTokenByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!IsTokenByte(c)) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    return true;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The statuses that send the client on; every other status is the reply.
enum class Follow { No, AsGet, SameMethod };
Follow FollowOf(long status) {
    switch (status) {
        case 301:
        case 302:
        case 303: return Follow::AsGet;
        case 307:
        case 308: return Follow::SameMethod;
        default: return Follow::No;
    }
}

// zlib's inflate state; it points back at itself, so it stays where it was made.
class GzipStream {
public:
    GzipStream() = default;
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    ~GzipStream() {
        if (ready_) inflateEnd(&stream_);
    }
    bool Start() {
        ready_ = inflateInit2(&stream_, 15 + 16) == Z_OK;  // gzip framing only
        return ready_;
    }
    z_stream& get() { return stream_; }

private:
    z_stream stream_{};
    bool ready_ = false;
};

// A reply body as it arrives: inflated when it came gzip-compressed, and
// never more than kMaxBodyBytes. A failure leaves the text of what went wrong
// and the bytes taken before it.
class ReplyBody {
public:
    ReplyBody() = default;
    ReplyBody(const ReplyBody&) = delete;
    ReplyBody& operator=(const ReplyBody&) = delete;

    bool StartGzip() {
        if (gzip_.Start()) {
            inflating_ = true;
            return true;
        }
        failure_ = "cannot set up gzip decoding";
        return false;
    }

    bool Take(const char* data, std::size_t size) {
        if (!inflating_) return Append(data, size);
        if (size > 0) gzipStarted_ = true;
        z_stream& stream = gzip_.get();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(size);
        std::array<Bytef, 16384> out;
        for (;;) {
            if (gzipEnded_) {
                if (stream.avail_in == 0) break;
                // Another gzip member follows; its bytes belong to the body too.
                if (inflateReset(&stream) != Z_OK) return Fail("cannot decode the gzip reply body");
                gzipEnded_ = false;
            }
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            int result = inflate(&stream, Z_NO_FLUSH);
            std::size_t produced = out.size() - stream.avail_out;
            if (produced > 0 && !Append(reinterpret_cast<const char*>(out.data()), produced)) return false;
            if (result == Z_STREAM_END) {
                gzipEnded_ = true;
                continue;
            }
            if (result != Z_OK && result != Z_BUF_ERROR)
                return Fail(std::string("reply body is not valid gzip: ") + (stream.msg ? stream.msg : "data error"));
            // All input taken and all output given: wait for more bytes.
            if (stream.avail_in == 0 && stream.avail_out != 0) break;
        }
        return true;
    }

    // After the last byte: a gzip stream must have come to its end.
    bool Finish() {
        if (inflating_ && gzipStarted_ && !gzipEnded_) return Fail("gzip reply body ends early");
        return true;
    }

    std::string& text() { return text_; }
    const std::string& failure() const { return failure_; }

private:
    bool Fail(std::string why) {
        failure_ = std::move(why);
        return false;
    }

    // Grows the buffer by hand, so that it never holds room beyond the limit.
    bool Append(const char* data, std::size_t size) {
        if (size > kMaxBodyBytes - text_.size()) return Fail(std::string(kBodyTooLarge));
        std::size_t needed = text_.size() + size;
        if (needed > text_.capacity()) text_.reserve(std::min(kMaxBodyBytes, std::max(needed, 2 * text_.capacity())));
        text_.append(data, size);
        return true;
    }

    std::string text_;
    std::string failure_;
    GzipStream gzip_;
    bool inflating_ = false;
    bool gzipStarted_ = false;
    bool gzipEnded_ = false;
};

// One request and its response, as libcurl runs them. Header lines come
// through OnHeader one by one; a response's block ends with an empty line.
// The proxy's answer to CONNECT is kept away from the callbacks
// (CURLOPT_SUPPRESS_CONNECT_HEADERS), so a block here is always the server's.
// It is the final response once a block ends that is neither interim (1xx)
// nor a redirect this client follows (301/302/303/307/308 with a Location).
class Exchange {
public:
    Exchange(std::string_view body, bool followRedirects) : requestBody_(body), followRedirects_(followRedirects) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    long status = 0;
    bool headersDone = false;  // the headers of a non-interim response
    Follow follow = Follow::No;
    bool rewindRefused = false;
    ReplyBody body;
    std::vector<http::Header> headers;  // of the latest response, as received

    bool IsFinal() const { return headersDone && follow == Follow::No; }

    // Whether a byte of the request may have reached the server: libcurl
    // reported request bytes written, took body bytes, or asked to rewind
    // them. Only a request of which none left is ever sent again.
    bool RequestMayHaveLeft() const { return requestWritten_ || sent_ > 0 || rewindRefused; }

    // libcurl's trace of what it writes (CURLOPT_DEBUGFUNCTION; it reports
    // HEADER_OUT once header bytes went to the connection). A proxy's CONNECT
    // is reported the same way, but it carries none of the request.
    static int OnTrace(CURL*, curl_infotype type, char* data, std::size_t size, void* exchange) {
        auto& self = *static_cast<Exchange*>(exchange);
        if (type == CURLINFO_DATA_OUT ||
            (type == CURLINFO_HEADER_OUT && !std::string_view(data, size).starts_with("CONNECT ")))
            self.requestWritten_ = true;
        return 0;
    }

    static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* exchange) {
        auto& self = *static_cast<Exchange*>(exchange);
        std::size_t n = std::min(size * count, self.requestBody_.size() - self.sent_);
        std::memcpy(buffer, self.requestBody_.data() + self.sent_, n);
        self.sent_ += n;
        return n;
    }

    // libcurl rewinds the body to send the request again, e.g. on a new
    // connection after a reused one closed without a reply byte. The service
    // may have acted on the request already, so no rewind is granted once a
    // body byte went out; the transfer then fails. (A 307 or 308 repeats the
    // POST through a new exchange, which starts from the first byte.)
    static int OnSeek(void* exchange, curl_off_t offset, int origin) {
        auto& self = *static_cast<Exchange*>(exchange);
        if (origin == SEEK_SET && offset == 0 && self.sent_ == 0) return CURL_SEEKFUNC_OK;
        self.rewindRefused = true;
        return CURL_SEEKFUNC_FAIL;
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* exchange) {
        // No exception may cross libcurl's C frames.
        try {
            return static_cast<Exchange*>(exchange)->Header(std::string_view(data, size * count)) ? size * count : 0;
        } catch (...) {
            return 0;
        }
    }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* exchange) {
        auto& self = *static_cast<Exchange*>(exchange);
        if (!self.IsFinal()) return size * count;  // a redirect's own body
        try {
            return self.body.Take(data, size * count) ? size * count : 0;
        } catch (...) {
            self.outOfMemory_ = true;
            return 0;
        }
    }

    // The text of a failure this side caused while the body arrived.
    std::string OwnFailure() const { return outOfMemory_ ? "out of memory" : body.failure(); }

private:
    bool Header(std::string_view line) {
        if (headersDone) return true;  // trailers
        if (line.starts_with("HTTP/")) {
            status = 0;
            hasLocation_ = false;
            encodings_.clear();
            headers.clear();
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                    status = status * 10 + (line[i] - '0');
            }
        } else if (line == "\r\n" || line == "\n") {
            if (status < 200) return true;  // interim; the real response follows
            headersDone = true;
            follow = hasLocation_ && followRedirects_ ? FollowOf(status) : Follow::No;
            if (follow == Follow::No && IsGzip() && !body.StartGzip()) return false;
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            headers.push_back({std::string(line.substr(0, colon)), std::string(Trimmed(line.substr(colon + 1)))});
        }
        if (StartsWithNoCase(line, "location:")) {
            hasLocation_ = true;
        } else if (StartsWithNoCase(line, "content-encoding:")) {
            if (!encodings_.empty()) encodings_ += ',';
            encodings_ += line.substr(std::string_view("content-encoding:").size());
        }
        return true;
    }

    // Only gzip was asked for: a body is inflated when gzip is its one
    // encoding (identity aside). Any other encoding is passed on untouched.
    bool IsGzip() const {
        int gzip = 0, other = 0;
        std::string_view rest = encodings_;
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string_view token = Trimmed(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            std::string lower(token);
            std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
            if (lower == "gzip" || lower == "x-gzip") {
                ++gzip;
            } else if (!lower.empty() && lower != "identity") {
                ++other;
            }
        }
        return gzip == 1 && other == 0;
    }

    std::string_view requestBody_;
    bool followRedirects_;
    std::size_t sent_ = 0;
    bool requestWritten_ = false;
    bool hasLocation_ = false;
    bool outOfMemory_ = false;
    std::string encodings_;
};

// Go's way of naming a failed request: `Post "https://host/path": what`.
std::string Prefix(const Request& request) {
    return (request.method == Method::Get ? "Get \"" : "Post \"") + request.url + "\": ";
}

// Whether a failed attempt may be made again: none of its request left, and
// what failed may work a moment later. Which failure it was comes from
// libcurl's code and the proxy's answer to CONNECT; whether a request byte
// went out from the exchange's callbacks, so that a code which can come
// before and after the request (a timeout, a broken connection) is only
// taken while setting up the connection.
bool MayTryAgain(CURLcode result, long tunnelStatus, const Exchange& exchange,
                 const ProxySettings::Values& proxy) {
    if (exchange.RequestMayHaveLeft() || exchange.headersDone) return false;
    return SetupFailureMayPass(result, tunnelStatus, proxy);
}

}  // namespace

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

std::string WithoutProxyUserInfo(std::string text, const std::string& setting) {
    if (setting.empty()) return text;
    auto replaceAll = [&text](const std::string& found, const std::string& shown) {
        if (found.empty()) return;
        for (auto at = text.find(found); at != std::string::npos; at = text.find(found, at + shown.size()))
            text.replace(at, found.size(), shown);
    };
    replaceAll(setting, MaskedProxy(setting));
    const std::size_t start = setting.find("://") == std::string::npos ? 0 : setting.find("://") + 3;
    const std::size_t at = setting.rfind('@');
    if (at == std::string::npos || at < start) return text;
    const std::string userInfo = setting.substr(start, at - start);
    std::string plain;
    for (std::size_t i = 0; i < userInfo.size(); ++i) {
        const auto hex = [](char c) { return std::string_view("0123456789abcdef").find(Lower(c)); };
        if (userInfo[i] == '%' && i + 2 < userInfo.size() && hex(userInfo[i + 1]) != std::string_view::npos &&
            hex(userInfo[i + 2]) != std::string_view::npos) {
            plain += static_cast<char>(hex(userInfo[i + 1]) * 16 + hex(userInfo[i + 2]));
            i += 2;
        } else {
            plain += userInfo[i];
        }
    }
    replaceAll(userInfo + "@", "***@");
    if (plain != userInfo) replaceAll(plain + "@", "***@");
    return text;
}

namespace {

Reply Failed(const Request& request, Reply::Failure failure, std::string_view what) {
    Reply reply;
    reply.failure = failure;
    reply.error = sign::Error::Of(Prefix(request) + std::string(what));
    return reply;
}

Reply TransportFailure(const Request& request, std::string_view what) {
    return Failed(request, Reply::Failure::Transport, what);
}

// What one request of a chain needs besides its exchange.
struct Hop {
    const std::string& url;
    const std::string* body;  // null: a GET without body
    const char* protocols;    // CURLOPT_PROTOCOLS_STR
    curl_slist* headers;
    const TrustRoots& roots;
    const ProxySettings::Values& proxy;
    long connectTimeoutMs;
    long timeoutMs;
};

// Runs one request; on success `location` holds where a followed redirect
// points, on failure `tunnelStatus` what a proxy answered to CONNECT.
CURLcode Perform(const Hop& hop, Exchange& exchange, std::array<char, CURL_ERROR_SIZE>& details,
                 std::string& location, long& tunnelStatus) {
    EasyHandle easy(curl_easy_init());
    if (!easy) return CURLE_FAILED_INIT;
    EasyOptions options(easy.get());
    options.Set(CURLOPT_ERRORBUFFER, details.data());
    options.Set(CURLOPT_SHARE, SharedPool::Instance().share());
    options.Set(CURLOPT_NOSIGNAL, 1L);
    options.Set(CURLOPT_URL, hop.url.c_str());
    options.Set(CURLOPT_PROTOCOLS_STR, hop.protocols);
    if (hop.body) {
        options.Set(CURLOPT_POST, 1L);
        options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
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
    if (options.result() != CURLE_OK) return options.result();

    CURLcode result = curl_easy_perform(easy.get());
    if (result == CURLE_OK && exchange.follow != Follow::No) {
        char* target = nullptr;
        if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) location = target;
    }
    if (result != CURLE_OK && curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &tunnelStatus) != CURLE_OK)
        tunnelStatus = 0;
    return result;
}

}  // namespace

void ReadProxySettingsAgain() { ProxySettings::Forget(); }

bool LibcurlReady() { return SharedPool::Instance().share() != nullptr; }

ProxySetting CurrentProxy() { return ProxySettings::Current(); }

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

bool RetryOn(std::string_view setting) { return setting != "0"; }

std::vector<sign::Error> SettingProblems() {
    std::vector<sign::Error> problems;
    const std::string retry = sign::GetEnvironment("SIGN_RETRY");
    if (!retry.empty() && retry != "0" && retry != "1")
        problems.push_back(sign::Error::Of("SIGN_RETRY=" + json::Quote(retry) +
                                           " is neither 0, 1 nor empty; a call whose request never left is "
                                           "tried again"));
    const ProxySettings::Values proxy = ProxySettings::Current();
    if (!proxy.parsable)
        problems.push_back(sign::Error::Of(
            std::string(proxy.variable) + "=" + json::Quote(MaskedProxy(proxy.proxy)) +
            " cannot be parsed as a proxy URL (a space, # or / in a user name or password must be "
            "percent-encoded, e.g. %20, %23, %2F); every call through it fails"));
    return problems;
}

std::string MaskedProxy(std::string_view setting) {
    const std::size_t scheme = setting.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t at = setting.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(setting);
    return std::string(setting.substr(0, start)) + "***" + std::string(setting.substr(at));
}

std::string CanonicalHeaderName(std::string_view name) {
    std::string canonical(name);
    bool upper = true;
    for (char& c : canonical) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return canonical;
}

bool SendableHeaderValue(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::string PercentEncoded(std::string_view value) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string_view UserAgent() { return kUserAgent; }

Reply Send(const Request& request) {
    // Checked before anything is set up, so a refused header never leaves.
    // The value itself stays out of the text: it may be a credential.
    StringList headers;
    auto append = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) return false;
        (void)headers.release();
        headers.reset(grown);
        return true;
    };
    bool hasContentType = false;
    for (const Header& header : request.headers) {
        if (!IsHeaderName(header.name))
            return TransportFailure(request, "invalid header name; request not sent");
        std::string name = CanonicalHeaderName(header.name);
        if (!SendableHeaderValue(header.value))
            return TransportFailure(request, "value of header " + name +
                                                 " holds a control character; request not sent");
        hasContentType = hasContentType || name == "Content-Type";
        // "Name;" is libcurl's way to send a header with an empty value.
        if (!append(header.value.empty() ? name + ";" : name + ": " + header.value))
            return TransportFailure(request, "out of memory");
    }
    // gzip is asked for here rather than through libcurl, which would undo
    // it too and take a gzip stream cut short as whole. Dropped: what libcurl
    // would add by itself (Accept: */*, Expect: 100-continue on larger
    // bodies, a form content type).
    for (const char* line : {"Accept-Encoding: gzip", "Accept:", "Expect:"})
        if (!append(line)) return TransportFailure(request, "out of memory");
    if (!hasContentType && !append("Content-Type:")) return TransportFailure(request, "out of memory");

    if (!SharedPool::Instance().share()) return TransportFailure(request, "cannot set up libcurl");
    const TrustRoots roots = FindTrustRoots();
    const ProxySettings::Values proxy = ProxySettings::Current();
    const auto deadline = Clock::now() + request.callTimeout;

    const bool retry = RetryOn(sign::GetEnvironment("SIGN_RETRY"));
    std::size_t retries = 0;  // of the whole call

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
                      headers.get(),
                      roots,
                      proxy,
                      static_cast<long>(std::min(request.connectTimeout, left).count()),
                      static_cast<long>(left.count())};
        std::array<char, CURL_ERROR_SIZE> details{};
        Exchange exchange(body ? std::string_view(*body) : std::string_view(), request.followRedirects);
        std::string location;
        long tunnelStatus = 0;
        CURLcode result = Perform(hop, exchange, details, location, tunnelStatus);

        if (result != CURLE_OK) {
            if (retry && retries < kRetryWaits.size() && MayTryAgain(result, tunnelStatus, exchange, proxy) &&
                deadline - Clock::now() > kRetryWaits[retries]) {
                const std::chrono::milliseconds pause = kRetryWaits[retries++];
                if (request.wait) {
                    request.wait(pause);
                } else {
                    std::this_thread::sleep_for(pause);
                }
                continue;
            }
            if (exchange.rewindRefused)
                return TransportFailure(request,
                                        "the connection closed before any reply; the request is not sent again");
            if (!proxy.parsable && (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT))
                return TransportFailure(request, "proxy setting " + std::string(proxy.variable) +
                                                     " cannot be parsed; request not sent");
            std::string what =
                WithoutProxyUserInfo(details[0] ? details.data() : curl_easy_strerror(result), proxy.proxy);
            if (!exchange.IsFinal()) return TransportFailure(request, what);
            if (std::string own = exchange.OwnFailure(); !own.empty()) what = std::move(own);
            Reply reply = Failed(request, Reply::Failure::Read, what);
            reply.status = exchange.status;
            reply.body = std::move(exchange.body.text());
            return reply;
        }
        if (exchange.IsFinal()) {
            Reply reply;
            reply.status = exchange.status;
            if (!exchange.body.Finish()) {
                reply = Failed(request, Reply::Failure::Read, exchange.body.failure());
                reply.status = exchange.status;
            }
            reply.body = std::move(exchange.body.text());
            reply.headers = std::move(exchange.headers);
            return reply;
        }
        if (!exchange.headersDone) return TransportFailure(request, "no reply");
        if (requests == kMaxRequestsPerChain)
            return TransportFailure(request, "too many redirects: no final reply after " +
                                                 std::to_string(kMaxRequestsPerChain) + " requests");
        // Only https: credentials in headers and bodies never travel in the clear.
        if (!StartsWithNoCase(location, "https://"))
            return TransportFailure(request, "redirect to a location that is not https; not followed");
        url = std::move(location);
        if (exchange.follow == Follow::AsGet) body = nullptr;
        ++requests;
    }
}

}  // namespace http
