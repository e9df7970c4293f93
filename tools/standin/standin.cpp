#include "tools/standin/standin.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "tools/standin/ca_file.h"
#include "tools/standin/certificates.h"
#include "tools/standin/file_descriptor.h"
#include "tools/standin/replies.h"

namespace standin {
namespace {

// Ranges of different length compare unequal. Only ASCII letters are folded, whatever the locale,
// which is enough for header names.
bool SameNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

// Compresses in a single call, with no loop. An empty result means that zlib could not be set up:
// even empty input yields a gzip header and trailer.
std::string Gzip(std::string_view data) {
    z_stream stream{};
    // 15 is the largest window, 32 KiB; adding 16 asks zlib for a gzip header and trailer instead
    // of its own framing.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound gives the worst-case size, so one deflate call with Z_FINISH has room for
    // everything; the string is cut to the real length afterwards.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

namespace {

// Where each TLS connection is known: an id for the request record, its
// socket so that stopping can wake a thread that waits for the next request
// on an idle connection, and the handshake counts.
class Connections : public std::enable_shared_from_this<Connections> {
public:
    // Attached to each SSL object; freed with it, which forgets the socket
    // before the server library closes it.
    struct Connection {
        // A shared owner, because the destructor calls into the registry and an SSL object may be
        // freed late.
        std::shared_ptr<Connections> registry;
        // Real ids start at 1, so 0 in a request record means that no connection was found.
        std::uint64_t id = 0;
        // OpenSSL can report a finished handshake more than once for one connection; this keeps
        // the count at one.
        bool handshakeCounted = false;
        ~Connection() { registry->Forget(id); }
    };

    // The slot number is reserved once for the whole process, and registering FreeConnection with
    // it ties each Connection's life to its SSL object.
    static int Index() {
        static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeConnection);
        return index;
    }

    // Runs from the ClientHello callback, when the socket is already set on the SSL object.
    // registry is the raw pointer given in Configure; shared_from_this works on it because the
    // service holds it in a shared_ptr.
    static void Attach(SSL* ssl, void* registry) {
        if (SSL_get_ex_data(ssl, Index())) return;  // a second ClientHello on one connection
        auto* self = static_cast<Connections*>(registry);
        auto connection = std::make_unique<Connection>();
        connection->registry = self->shared_from_this();
        int fd = SSL_get_fd(ssl);
        // The server library writes a reply's headers and body separately;
        // with Nagle's algorithm the body would wait for the client's delayed
        // ACK, some 40 ms per request.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
            // Entering the socket and testing closing_ happen under one lock. So either CloseAll
            // finds the socket in the map, or this sees the flag and shuts it down; no connection
            // slips between them.
            std::lock_guard lock(self->mutex_);
            connection->id = ++self->lastId_;
            self->sockets_[connection->id] = fd;
            if (self->closing_) ::shutdown(fd, SHUT_RDWR);
        }
        // Ownership passes to the SSL object only if storing succeeds. Otherwise the unique_ptr
        // frees the connection, and its destructor takes the socket out of the map again.
        if (SSL_set_ex_data(ssl, Index(), connection.get()) == 1) (void)connection.release();
    }

    // Null for a null ssl or one that was never attached. The result belongs to the SSL object and
    // must not be kept beyond it.
    static const Connection* Of(const SSL* ssl) {
        return ssl ? static_cast<const Connection*>(SSL_get_ex_data(ssl, Index())) : nullptr;
    }

    // OpenSSL calls this at many points of a connection, hence the filter on the first line. The
    // per-connection flag is set without the lock, but the totals need it, as connections of both
    // servers add to them.
    static void OnInfo(const SSL* ssl, int where, int) {
        if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
        auto* connection = static_cast<Connection*>(SSL_get_ex_data(ssl, Index()));
        if (!connection || connection->handshakeCounted) return;
        connection->handshakeCounted = true;
        Connections& self = *connection->registry;
        std::lock_guard lock(self.mutex_);
        ++self.handshakes_;
        if (SSL_session_reused(ssl)) ++self.resumed_;
    }

    // Ends every open connection, and each one that opens from now on.
    void CloseAll() {
        // Sockets are shut down, not closed, since the server library owns the descriptors. A
        // blocked read then returns. Holding the lock makes Forget wait, so a number in the map
        // cannot be closed and reused for another file during the loop.
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (const auto& [id, fd] : sockets_) ::shutdown(fd, SHUT_RDWR);
    }

    std::size_t Handshakes() const {
        std::lock_guard lock(mutex_);
        return handshakes_;
    }
    std::size_t Resumed() const {
        std::lock_guard lock(mutex_);
        return resumed_;
    }

private:
    // The pointer is null for an SSL object that was never attached; the unique_ptr then does
    // nothing.
    static void FreeConnection(void*, void* connection, CRYPTO_EX_DATA*, int, long, void*) {
        std::unique_ptr<Connection> owned(static_cast<Connection*>(connection));
    }
    void Forget(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        sockets_.erase(id);
    }

    // Guards all the fields below it.
    mutable std::mutex mutex_;
    std::uint64_t lastId_ = 0;
    std::map<std::uint64_t, int> sockets_;
    std::size_t handshakes_ = 0;
    std::size_t resumed_ = 0;
    bool closing_ = false;
};

// Runs at the start of the handshake, before it can be reported as done, so OnInfo finds the
// connection attached. It lets each handshake go on.
int OnClientHello(SSL* ssl, int*, void* registry) {
    Connections::Attach(ssl, registry);
    return SSL_CLIENT_HELLO_SUCCESS;
}

// "/user/addlike?hop=12" gives 12. A missing marker, or one with no digits after it, gives 0, and
// so does "?a=1&hop=2", because hop must be the first parameter.
std::size_t HopOf(std::string_view target) {
    auto at = target.find("?hop=");
    std::size_t hop = 0;
    if (at == std::string_view::npos) return 0;
    for (std::size_t i = at + 5; i < target.size() && target[i] >= '0' && target[i] <= '9'; ++i)
        hop = hop * 10 + static_cast<std::size_t>(target[i] - '0');
    return hop;
}

}  // namespace

std::string Received::Header(std::string_view name) const {
    // With a repeated header the first entry wins. An empty result may also be a header sent
    // empty; HeaderCount tells the two apart.
    for (const auto& [key, value] : headers)
        if (SameNoCase(key, name)) return value;
    return {};
}

std::size_t Received::HeaderCount(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& header) { return SameNoCase(header.first, name); }));
}

class Standin::Service {
public:
    // Handlers use this object through a captured pointer, so the threads must be joined before
    // any member is destroyed.
    ~Service() { Stop(); }

    sign::Error Start(Options options) {
        options_ = std::move(options);
        ServerIdentity identity;
        if (auto error = MakeServerIdentity(identity, {}, options_.key)) return error;
        if (auto error = caFile_.Write(identity.caPem)) return error;
        caHashedName_ = identity.caHashedName;
        if (auto error = Refuser()) return error;

        for (auto& [endpoint, paths] :
             {std::pair{Endpoint::Information, std::vector{kFeedPath, kSignInPath, kNoticePath, kCheckPath,
                                                           kCheckStartPath, kCheckFailPath, kPushPath}},
              std::pair{Endpoint::Interaction, std::vector{kLikePath, kDetailPath, kTaskConditionPath}}}) {
            Listener& listener = listeners_[Slot(endpoint)];
            listener.server = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
            if (!listener.server->is_valid()) return sign::Error::Of("cannot set up TLS for the stand-in");
            Configure(*listener.server, endpoint, paths);
            listener.port = listener.server->bind_to_any_port("127.0.0.1");
            if (listener.port <= 0) return sign::Error::Of("cannot listen on a loopback port");
            listener.thread = std::thread([server = listener.server.get()] { server->listen_after_bind(); });
            // stop() only reaches a server whose accept loop has begun.
            for (int i = 0; i < 5000 && !listener.server->is_running(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
    }

    // Also copes with a Start that failed halfway: servers never made and threads never started
    // are skipped.
    void Stop() {
        {
            // Set under the mutex so that a handler in Serve cannot test the flag, miss the
            // notification and then sleep for its whole delay.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (Listener& listener : listeners_)
            if (listener.server) listener.server->stop();
        // Threads waiting on idle keep-alive connections would otherwise sit
        // out the whole idle time.
        connections_->CloseAll();
        for (Listener& listener : listeners_)
            if (listener.thread.joinable()) listener.thread.join();
    }

    std::string Origin(Endpoint endpoint) const {
        return "https://127.0.0.1:" + std::to_string(listeners_[Slot(endpoint)].port);
    }
    std::string RefusedOrigin() const { return "https://127.0.0.1:" + std::to_string(refusedPort_); }
    const std::string& CaFile() const { return caFile_.path(); }
    const std::string& CaHashedName() const { return caHashedName_; }

    // Replaces the whole earlier fault for the path rather than merging with it. The key must
    // equal a served path exactly, without a query; the handler for unknown paths does not look
    // here. A request that has already copied its fault keeps the old one.
    void SetFault(std::string_view path, Fault fault) {
        std::lock_guard lock(mutex_);
        faults_[std::string(path)] = std::move(fault);
    }
    void ClearFaults() {
        std::lock_guard lock(mutex_);
        faults_.clear();
    }
    // Returns a copy, so the caller can go through it while new requests are being recorded.
    std::vector<Received> Requests() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    void ClearRequests() {
        std::lock_guard lock(mutex_);
        received_.clear();
    }
    std::size_t Handshakes() const { return connections_->Handshakes(); }
    std::size_t ResumedHandshakes() const { return connections_->Resumed(); }

private:
    struct Listener {
        std::unique_ptr<httplib::SSLServer> server;
        std::thread thread;
        int port = 0;
    };

    static std::size_t Slot(Endpoint endpoint) { return endpoint == Endpoint::Information ? 0 : 1; }

    // A loopback port where connections are refused.
    sign::Error Refuser() {
        std::uint16_t port = 0;
        refuser_ = BindLoopback(port);
        if (refuser_.get() < 0) return sign::Error::Of("cannot reserve a loopback port");
        refusedPort_ = port;
        return {};
    }

    void Configure(httplib::SSLServer& server, Endpoint endpoint, const std::vector<std::string_view>& paths) {
        server.set_keep_alive_max_count(1000);
        server.set_keep_alive_timeout(120);
        SSL_CTX* context = server.ssl_context();
        SSL_CTX_set_client_hello_cb(context, &OnClientHello, connections_.get());
        SSL_CTX_set_info_callback(context, &Connections::OnInfo);
        // Three settings for three ways to resume: the cache holds sessions on the server,
        // NO_TICKET stops stateless tickets, and a ticket count of 0 stops TLS 1.3 from sending
        // any.
        if (!options_.sessionResumption) {
            SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
            SSL_CTX_set_num_tickets(context, 0);
        }
        // Requests are recorded in the handlers: only there has the body been read.
        for (std::string_view path : paths) {
            // Capturing path as a view is sound because it points at the constants in the header,
            // which live as long as the program.
            auto handler = [this, endpoint, path](const httplib::Request& request, httplib::Response& response) {
                Record(endpoint, request);
                Serve(path, request, response);
            };
            server.Post(std::string(path), handler);
            server.Get(std::string(path), handler);
        }
        auto unknown = [this, endpoint](const httplib::Request& request, httplib::Response& response) {
            Record(endpoint, request);
            response.status = 404;
            response.set_content(R"({"returnCode":404,"returnMsg":"no such path"})", "application/json; charset=utf-8");
        };
        // The server tries patterns in the order they were added, so this catch-all has to come
        // after the real paths.
        server.Post(".*", unknown);
        server.Get(".*", unknown);
    }

    // Called before the reply is built, so a request is on record even if its reply is delayed,
    // redirected or cut off.
    void Record(Endpoint endpoint, const httplib::Request& request) {
        Received received;
        received.endpoint = endpoint;
        received.method = request.method;
        received.target = request.target;
        for (const auto& [name, value] : request.headers) {
            // Put there by the server library, not sent by the client.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            // Repeated headers stay separate entries, which HeaderCount relies on.
            received.headers.emplace_back(name, value);
        }
        received.body = request.body;
        if (const auto* connection = Connections::Of(request.ssl)) received.connection = connection->id;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(received);
        }
        // Called after the lock is released, so the callback may itself call Requests or SetFault
        // without deadlock. It can run on several threads at once.
        if (options_.onRequest) options_.onRequest(received);
    }

    void Serve(std::string_view path, const httplib::Request& request, httplib::Response& response) {
        Fault fault;
        fault.contentType = UsualContentType(path);
        {
            std::unique_lock lock(mutex_);
            if (auto found = faults_.find(std::string(path)); found != faults_.end()) fault = found->second;
            if (fault.delay.count() > 0) wake_.wait_for(lock, fault.delay, [this] { return stopping_; });
        }
        if (fault.closeConnection) response.set_header("Connection", "close");
        // healthchecks answers every ping with the body size it keeps; a
        // fault's headers stand for a self-hosted check's setting.
        if (IsCheckPath(path) && !fault.headers.count("Ping-Body-Limit")) response.set_header("Ping-Body-Limit", "100000");
        for (const auto& [name, value] : fault.headers) response.set_header(name, value);

        std::size_t hop = HopOf(request.target);
        if (fault.redirect != 0 && (fault.redirectHops < 0 || hop < static_cast<std::size_t>(fault.redirectHops))) {
            response.status = fault.redirect;
            response.set_header("Location", std::string(path) + "?hop=" + std::to_string(hop + 1));
            response.set_content("moved", "text/plain; charset=utf-8");
            return;
        }

        std::string body = fault.body ? *fault.body : UsualReply(path, request.get_header_value("Content-Type"));
        if (fault.gzip) body = Gzip(body);
        if (fault.contentEncoding) {
            response.set_header("Content-Encoding", *fault.contentEncoding);
        } else if (fault.gzip) {
            response.set_header("Content-Encoding", "gzip");
        }
        response.status = fault.status;
        if (fault.cutAfter && *fault.cutAfter < body.size()) {
            auto shared = std::make_shared<const std::string>(std::move(body));
            std::size_t cut = *fault.cutAfter;
            response.set_content_provider(
                shared->size(), fault.contentType,
                [shared, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // Declining to go on makes the server drop the connection.
                    if (offset >= cut) return false;
                    return sink.write(shared->data() + offset, std::min(length, cut - offset));
                });
            return;
        }
        response.set_content(body, fault.contentType);
    }

    Options options_;
    standin::CaFile caFile_;
    std::string caHashedName_;
    // Kept open for the life of the service; closing it would free the port for others.
    FileDescriptor refuser_;
    int refusedPort_ = 0;
    std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
    std::array<Listener, 2> listeners_;

    // Guards the stop flag, the faults and the request log. The members above it are set up by
    // Start and read without it.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Fault> faults_;
    std::vector<Received> received_;
};

Standin::Standin() : service_(std::make_unique<Service>()) {}
// Defined here, not in the header, because the unique_ptr needs the complete Service to delete it.
Standin::~Standin() = default;

sign::Error Standin::Start(Options options) { return service_->Start(std::move(options)); }
std::string Standin::Origin(Endpoint endpoint) const { return service_->Origin(endpoint); }
std::string Standin::RefusedOrigin() const { return service_->RefusedOrigin(); }
const std::string& Standin::CaFile() const { return service_->CaFile(); }
const std::string& Standin::CaHashedName() const { return service_->CaHashedName(); }
void Standin::SetFault(std::string_view path, Fault fault) { service_->SetFault(path, std::move(fault)); }
void Standin::ClearFaults() { service_->ClearFaults(); }
std::vector<Received> Standin::Requests() const { return service_->Requests(); }
void Standin::ClearRequests() { service_->ClearRequests(); }
std::size_t Standin::Handshakes() const { return service_->Handshakes(); }
std::size_t Standin::ResumedHandshakes() const { return service_->ResumedHandshakes(); }

}  // namespace standin
