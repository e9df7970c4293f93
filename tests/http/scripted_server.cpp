#include "tests/http/scripted_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <fstream>

#include "tools/standin/certificates.h"
#include "tools/standin/loopback_server.h"

namespace httptest {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t ContentLength(const std::string& head) {
    std::string lower(head);
    for (char& c : lower) c = Lower(c);
    std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    std::size_t length = 0;
    for (std::size_t i = at + 17; i < lower.size() && lower[i] != '\r'; ++i)
        if (lower[i] >= '0' && lower[i] <= '9') length = length * 10 + static_cast<std::size_t>(lower[i] - '0');
    return length;
}

class TlsConnection : public ScriptedServer::Connection {
public:
    TlsConnection(SSL* ssl, std::size_t index, std::atomic<std::size_t>& requests)
        : ssl_(ssl), index_(index), requests_(requests) {}

    bool ReadRequest() override {
        std::string head;
        while (!head.ends_with("\r\n\r\n")) {
            char c;
            if (SSL_read(ssl_, &c, 1) != 1) return false;
            head += c;
        }
        for (std::size_t left = ContentLength(head); left > 0;) {
            char buffer[4096];
            int n = SSL_read(ssl_, buffer, static_cast<int>(std::min(left, sizeof buffer)));
            if (n <= 0) return false;
            left -= static_cast<std::size_t>(n);
        }
        ++requests_;
        return true;
    }

    bool Write(std::string_view bytes) override {
        return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                    static_cast<int>(bytes.size());
    }

    std::size_t index() const override { return index_; }

private:
    SSL* ssl_;
    std::size_t index_;
    std::atomic<std::size_t>& requests_;
};

}  // namespace

class ScriptedServer::Server {
public:
    sign::Error Start(Script script, const std::filesystem::path& caFile, Behaviour behaviour) {
        script_ = std::move(script);
        behaviour_ = behaviour;
        standin::ServerIdentity identity;
        if (auto error = standin::MakeServerIdentity(identity)) return error;
        {
            std::ofstream out(caFile, std::ios::binary | std::ios::trunc);
            out << identity.caPem;
            if (!out) return sign::Error::Of("cannot write " + caFile.string());
        }
        context_ = standin::ServerContext(identity);
        if (!context_) return sign::Error::Of("cannot set up TLS for the scripted server");
        return behaviour.listenLater ? connections_.Bind() : connections_.Listen();
    }

    void Listen() { (void)connections_.Listen(); }

    std::string Origin() const { return "https://127.0.0.1:" + std::to_string(connections_.Port()); }
    std::size_t RequestsRead() const { return requests_; }

private:
    void Serve(int socket, std::size_t index) {
        standin::TlsSession ssl(SSL_new(context_.get()));
        if (index >= behaviour_.cutHandshakes && ssl && SSL_set_fd(ssl.get(), socket) == 1 &&
            SSL_accept(ssl.get()) == 1) {
            TlsConnection connection(ssl.get(), index, requests_);
            script_(connection);
        }
    }

    Script script_;
    Behaviour behaviour_;
    standin::TlsContext context_;
    std::atomic<std::size_t> requests_{0};
    standin::LoopbackServer connections_{[this](int socket, std::size_t index) { Serve(socket, index); }};
};

ScriptedServer::ScriptedServer() : server_(std::make_unique<Server>()) {}
ScriptedServer::~ScriptedServer() = default;
sign::Error ScriptedServer::Start(Script script, const std::filesystem::path& caFile, Behaviour behaviour) {
    return server_->Start(std::move(script), caFile, behaviour);
}
void ScriptedServer::Listen() { server_->Listen(); }
std::string ScriptedServer::Origin() const { return server_->Origin(); }
std::size_t ScriptedServer::RequestsRead() const { return server_->RequestsRead(); }

std::string JsonReply(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

}  // namespace httptest
