#pragma once
// A TLS server on loopback that speaks HTTP/1.1 by script, for what the
// stand-in cannot do: each accepted connection runs the script on a thread of
// its own, which reads requests and writes raw bytes, or closes without a
// word.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace httptest {

class ScriptedServer {
public:
    class Connection {
    public:
        virtual ~Connection() = default;
        // Reads one request: its head and as many body bytes as its
        // Content-Length says. False once the client closed.
        virtual bool ReadRequest() = 0;
        virtual bool Write(std::string_view bytes) = 0;
        // 0 for the first connection accepted, then 1, 2, ...
        virtual std::size_t index() const = 0;
    };
    using Script = std::function<void(Connection&)>;  // returning closes the connection

    ScriptedServer();
    ~ScriptedServer();  // closes every connection and joins every thread
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    struct Behaviour {
        // The port is taken but refuses connections until Listen().
        bool listenLater = false;
        // The first this many connections are closed before the TLS handshake.
        std::size_t cutHandshakes = 0;
    };

    // Makes a test CA and a server certificate, writes the CA to `caFile`
    // and starts listening.
    sign::Error Start(Script script, const std::filesystem::path& caFile, Behaviour behaviour);
    sign::Error Start(Script script, const std::filesystem::path& caFile) { return Start(script, caFile, {}); }
    // After Behaviour::listenLater: connections are accepted from now on.
    void Listen();

    std::string Origin() const;       // "https://127.0.0.1:PORT"
    std::size_t RequestsRead() const;  // whole requests read, on every connection

private:
    class Server;
    std::unique_ptr<Server> server_;
};

// A 200 reply with this JSON body that keeps the connection open.
std::string JsonReply(std::string_view body);

}  // namespace httptest
