// The connection pool every transfer of the process shares, and libcurl's
// process-wide state.
#include "http/pool.h"

#include <array>
#include <memory>
#include <mutex>

#include "http/libcurl.h"

namespace http {
namespace {

// Made on first use, torn down at exit (curl_share_cleanup refuses while a
// transfer still uses the pool).
class Pool {
public:
    static Pool& Instance() {
        static Pool pool;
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

    Pool() {
        if (!global_.ok) return;
        std::unique_ptr<CURLSH, ShareCleanup> share(curl_share_init());
        if (!share) return;
        bool ok = curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Pool::Lock) == CURLSHE_OK &&
                  curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Pool::Unlock) == CURLSHE_OK &&
                  curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK;
        for (curl_lock_data shared : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
            ok = ok && curl_share_setopt(share.get(), CURLSHOPT_SHARE, shared) == CURLSHE_OK;
        if (ok) share_ = std::move(share);
    }

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
        static_cast<Pool*>(pool)->locks_[static_cast<std::size_t>(data)].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* pool) {
        static_cast<Pool*>(pool)->locks_[static_cast<std::size_t>(data)].unlock();
    }

    // Declaration order is teardown order reversed: the pool goes first, while
    // its locks and libcurl itself still exist.
    GlobalInit global_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::unique_ptr<CURLSH, ShareCleanup> share_;
};

}  // namespace

CURLSH* SharedPool() { return Pool::Instance().share(); }

bool LibcurlReady() { return SharedPool() != nullptr; }

}  // namespace http
