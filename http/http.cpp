#include "http/http.h"
#include "http/trust.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#ifndef SIGN_VERSION
#error "SIGN_VERSION must be defined by the build"
#endif

namespace http {
namespace {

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

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

constexpr std::string_view kUserAgent = "sign/" SIGN_VERSION;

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
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// What arrives while libcurl runs the transfer. Header lines come through
// OnHeader one by one, for every response of a redirect chain; a response's
// block ends with an empty line. The headers of the final response have
// arrived once a block ends that libcurl will neither skip (1xx) nor follow
// (3xx with a Location).
struct Transfer {
    std::string body;
    long blockStatus = 0;
    bool blockHasLocation = false;
    bool finalHeadersArrived = false;

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* transfer) {
        // No exception may cross libcurl's C frames; running out of memory
        // ends the transfer as a failed read instead.
        try {
            static_cast<Transfer*>(transfer)->body.append(data, size * count);
        } catch (...) {
            return 0;
        }
        return size * count;
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* transfer) {
        static_cast<Transfer*>(transfer)->Header(std::string_view(data, size * count));
        return size * count;
    }

    void Header(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A new response (after a followed redirect or an interim one).
            finalHeadersArrived = false;
            blockHasLocation = false;
            blockStatus = 0;
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                    blockStatus = blockStatus * 10 + (line[i] - '0');
            }
        } else if (line == "\r\n" || line == "\n") {
            bool interim = blockStatus < 200;
            bool followed = blockStatus >= 300 && blockStatus < 400 && blockStatus != 304 && blockHasLocation;
            finalHeadersArrived = !interim && !followed;
        } else if (StartsWithNoCase(line, "location:")) {
            blockHasLocation = true;
        }
    }
};

std::string Prefix(const Request& request) { return "Post \"" + request.url + "\": "; }

Reply TransportFailure(const Request& request, std::string_view what) {
    Reply reply;
    reply.failure = Reply::Failure::Transport;
    reply.error = sign::Error::Of(Prefix(request) + std::string(what));
    return reply;
}

// Applies one option after another; the first failure sticks.
class Options {
public:
    explicit Options(CURL* easy) : easy_(easy) {}
    template <class Value>
    void Set(CURLoption option, Value value) {
        if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
    }
    CURLcode result() const { return result_; }

private:
    CURL* easy_;
    CURLcode result_ = CURLE_OK;
};

}  // namespace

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

std::string_view UserAgent() { return kUserAgent; }

Reply Post(const Request& request) {
    // Checked before anything is set up, so a refused header never leaves.
    // The value itself stays out of the text: it may be a credential.
    HeaderList headers;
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
    // Drop what libcurl would add by itself: Accept: */*, Expect:
    // 100-continue on larger bodies, and a form content type.
    for (const char* removed : {"Accept:", "Expect:"})
        if (!append(removed)) return TransportFailure(request, "out of memory");
    if (!hasContentType && !append("Content-Type:")) return TransportFailure(request, "out of memory");

    CURLSH* pool = SharedPool::Instance().share();
    if (!pool) return TransportFailure(request, "cannot set up libcurl");
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) return TransportFailure(request, "cannot set up libcurl");

    std::array<char, CURL_ERROR_SIZE> details{};
    Transfer transfer;
    Options options(easy.get());
    options.Set(CURLOPT_ERRORBUFFER, details.data());
    options.Set(CURLOPT_SHARE, pool);
    options.Set(CURLOPT_NOSIGNAL, 1L);
    options.Set(CURLOPT_URL, request.url.c_str());
    options.Set(CURLOPT_PROTOCOLS_STR, "https");
    options.Set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    options.Set(CURLOPT_POST, 1L);
    options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    options.Set(CURLOPT_POSTFIELDS, request.body.data());
    options.Set(CURLOPT_HTTPHEADER, headers.get());
    options.Set(CURLOPT_USERAGENT, kUserAgent.data());
    options.Set(CURLOPT_ACCEPT_ENCODING, "gzip");
    options.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    options.Set(CURLOPT_FOLLOWLOCATION, 1L);
    options.Set(CURLOPT_MAXREDIRS, 9L);
    options.Set(CURLOPT_POSTREDIR, 0L);
    options.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    options.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Both are set whenever anything was found, so an unset one cannot let
    // libcurl's compiled-in default add roots beside the chosen ones.
    const TrustRoots roots = FindTrustRoots();
    if (!roots.file.empty() || !roots.directory.empty()) {
        options.Set(CURLOPT_CAINFO, roots.file.empty() ? static_cast<const char*>(nullptr) : roots.file.c_str());
        options.Set(CURLOPT_CAPATH,
                    roots.directory.empty() ? static_cast<const char*>(nullptr) : roots.directory.c_str());
    }
    options.Set(CURLOPT_MAXAGE_CONN, 90L);
    options.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    options.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.callTimeout.count()));
    options.Set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    options.Set(CURLOPT_WRITEDATA, &transfer);
    options.Set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    options.Set(CURLOPT_HEADERDATA, &transfer);
    if (options.result() != CURLE_OK)
        return TransportFailure(request, std::string("cannot set up the request: ") +
                                             curl_easy_strerror(options.result()));

    CURLcode result = curl_easy_perform(easy.get());

    Reply reply;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    if (result == CURLE_OK) {
        reply.body = std::move(transfer.body);
        return reply;
    }
    std::string what = details[0] ? std::string(details.data()) : std::string(curl_easy_strerror(result));
    // The redirect limit trips once the last allowed response's headers are
    // in, but no reply to the call ever arrived.
    if (result == CURLE_TOO_MANY_REDIRECTS || !transfer.finalHeadersArrived) return TransportFailure(request, what);
    reply.failure = Reply::Failure::Read;
    reply.error = sign::Error::Of(Prefix(request) + what);
    reply.body = std::move(transfer.body);
    return reply;
}

}  // namespace http
