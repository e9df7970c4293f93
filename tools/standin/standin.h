#pragma once
// A stand-in for the game's community service, for tests, benchmarks and the
// demo: both endpoints over real HTTPS on loopback, each on a port the system
// picks, with a test CA of its own made at start. It answers the five paths
// with plausible replies (and takes failure notices and run pings on paths of
// their own), records every request it receives, counts TLS
// handshakes, and fails on request: a status, another body, a body that
// breaks off, gzip or any other content encoding, redirects (also without
// end), a delay, a closed connection. Connections stay open the way a real service keeps them (1000
// requests, 120 s idle), so connection reuse is real.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tools/standin/key_kind.h"

namespace standin {

enum class Endpoint { Information, Interaction };

// The paths each endpoint serves; any other path is answered 404.
inline constexpr std::string_view kFeedPath = "/info/listinfov2";
inline constexpr std::string_view kSignInPath = "/operation/action/signin";
inline constexpr std::string_view kLikePath = "/user/addlike";
inline constexpr std::string_view kDetailPath = "/game/detailinfov3";  // browse and rewards
inline constexpr std::string_view kTaskConditionPath = "/play/gettaskconditiondata";
// Not the community service's: a receiver of the failure notice, served on
// the information endpoint, that answers 200 and records what it is sent.
inline constexpr std::string_view kNoticePath = "/hook/notice";
// Nor these: a check that a run pings, on the information endpoint too. As
// healthchecks.io serves one: GET or POST on the check's path, or on it with
// /start or /fail, answered 200 "OK" (text/plain) with the header
// "Ping-Body-Limit: 100000", the bytes of a ping's body it keeps.
inline constexpr std::string_view kCheckPath = "/ping/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278";
inline constexpr std::string_view kCheckStartPath = "/ping/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278/start";
inline constexpr std::string_view kCheckFailPath = "/ping/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278/fail";
// As Uptime Kuma serves a push monitor: a GET with status and msg in the
// query, answered 200 {"ok":true}.
inline constexpr std::string_view kPushPath = "/api/push/hT4xQ9vLmP";

// How one path misbehaves; the default is a plain 200 with the usual reply.
struct Fault {
    int status = 200;
    std::optional<std::string> body;  // instead of the usual reply
    // Kept off the types the server library compresses by itself, so that
    // `gzip` alone decides about compression.
    std::string contentType = "application/json; charset=utf-8";
    bool gzip = false;                     // sent with Content-Encoding: gzip
    std::optional<std::string> contentEncoding;  // sent as Content-Encoding instead, the body as it is
    std::optional<std::size_t> cutAfter;   // only this many body bytes (after gzip), then the
                                           // connection closes; Content-Length announces all
    int redirect = 0;                      // a 3xx status: answered first with it and a Location
    int redirectHops = 1;                  // redirects before the answer; negative: without end
    std::chrono::milliseconds delay{0};    // before the reply
    bool closeConnection = false;          // answer with Connection: close
    std::map<std::string, std::string> headers;  // sent with the answer too
};

// The data in gzip framing, at the default level.
std::string Gzip(std::string_view data);

struct Received {
    Endpoint endpoint = Endpoint::Information;
    std::string method;
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;  // names as they arrived
    std::string body;
    std::uint64_t connection = 0;  // equal numbers: the same TLS connection

    // The value of the header, names compared without case; "" when absent.
    std::string Header(std::string_view name) const;
    std::size_t HeaderCount(std::string_view name) const;
};

struct Options {
    bool sessionResumption = true;  // TLS session cache and tickets
    KeyKind key = KeyKind::EcdsaP256;  // of the test CA and the server certificate
    std::function<void(const Received&)> onRequest;  // called on a server thread, as each request arrives
};

class Standin {
public:
    Standin();
    ~Standin();  // stops serving, closes every connection, removes the CA file
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    sign::Error Start(Options options = {});

    std::string Origin(Endpoint endpoint) const;  // "https://127.0.0.1:PORT"
    std::string RefusedOrigin() const;            // a loopback port where connections are refused
    const std::string& CaFile() const;            // PEM of the CA that signed the server certificate
    const std::string& CaHashedName() const;      // the CA's file name in a hashed CA folder (SSL_CERT_DIR)

    void SetFault(std::string_view path, Fault fault);
    void ClearFaults();

    std::vector<Received> Requests() const;
    void ClearRequests();
    std::size_t Handshakes() const;         // TLS handshakes completed
    std::size_t ResumedHandshakes() const;  // of those, the ones that resumed a session

private:
    class Service;
    std::unique_ptr<Service> service_;
};

}  // namespace standin
