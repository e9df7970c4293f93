// Trying again a request that never left, as the time limit of the call
// allows: the waits, the connect that times out, and the sleep without a
// seam.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/http.h"
#include "tests/http/fixture.h"
#include "tools/standin/file_descriptor.h"
#include "tools/standin/replies.h"

namespace httptest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Waits = std::vector<milliseconds>;

const Waits kBoth = {seconds(1), seconds(3)};
const Waits kFirst = {seconds(1)};

// The waits count against the call's one time limit: a wait that would end
// after it is not waited, and the last attempt's error is the call's.
TEST_F(HttpTest, TryingAgainStaysWithinTheCallsLimit) {
    struct Case {
        milliseconds limit;
        Waits waits;
    };
    for (const Case& c : {Case{milliseconds(800), {}}, Case{milliseconds(2500), kFirst},
                          Case{milliseconds(60'000), kBoth}}) {
        SCOPED_TRACE(c.limit.count());
        http::Request request;
        request.url = service.RefusedOrigin() + std::string(standin::kLikePath);
        request.body = "{}";
        request.callTimeout = c.limit;
        Waits seen;
        request.wait = [&](milliseconds wait) { seen.push_back(wait); };
        const http::Response reply = http::Send(request);
        EXPECT_EQ(reply.failure, http::Response::Failure::Transport);
        EXPECT_NE(reply.error.text().find("Couldn't connect to server"), std::string::npos) << reply.error.text();
        EXPECT_EQ(seen, c.waits);
    }
}

// A loopback port whose listener never accepts and whose queue is full, so
// that a connect to it waits until it times out.
class SilentPort {
public:
    SilentPort() {
        listener_ = standin::FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_.get(), 0) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "cannot listen on a loopback port";
        port_ = ntohs(address.sin_port);
        // The one connection the queue holds.
        filler_ = standin::FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0)
            ADD_FAILURE() << "cannot fill the listener's queue";
    }
    std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    standin::FileDescriptor listener_, filler_;
    std::uint16_t port_ = 0;
};

// libcurl words a connect that timed out in one of three ways, depending on
// which of its checks notices it first: which one comes is a matter of
// timing (a slower build meets another).
bool SaysConnectTimedOut(const std::string& text) {
    for (const char* wording : {"Timeout was reached", "Connection timeout after ", "Connection timed out after "})
        if (text.find(wording) != std::string::npos) return true;
    return false;
}

// A connect that times out sent nothing: it is tried again like a refused
// one, and the attempts and waits together stay within the call's limit.
TEST_F(HttpTest, ConnectThatTimesOutIsTriedAgain) {
    SilentPort silent;
    struct Case {
        milliseconds limit;
        Waits waits;
    };
    for (const Case& c : {Case{milliseconds(1500), kFirst}, Case{milliseconds(60'000), kBoth}}) {
        SCOPED_TRACE(c.limit.count());
        http::Request request;
        request.url = silent.Origin() + std::string(standin::kLikePath);
        request.connectTimeout = milliseconds(200);
        request.callTimeout = c.limit;
        Waits seen;
        request.wait = [&](milliseconds wait) { seen.push_back(wait); };
        const auto start = std::chrono::steady_clock::now();
        const http::Response reply = http::Send(request);
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit);
        EXPECT_EQ(reply.failure, http::Response::Failure::Transport);
        EXPECT_TRUE(SaysConnectTimedOut(reply.error.text())) << reply.error.text();
        EXPECT_EQ(seen, c.waits);
    }
}

// A wait that is no seam sleeps for real: the second attempt starts a second
// after the first failed.
TEST_F(HttpTest, WithoutASeamTheCallSleeps) {
    http::Request request;
    request.url = service.RefusedOrigin() + std::string(standin::kLikePath);
    request.callTimeout = milliseconds(2500);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http::Send(request).failure, http::Response::Failure::Transport);
    EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(1));
}

}  // namespace
}  // namespace httptest
