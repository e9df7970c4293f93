#pragma once
// What the HTTPS client's tests share: a started stand-in service whose CA
// the client trusts, proxies and SIGN_RETRY out of the way (and the proxy
// settings read again), a fresh working directory, and a wait that records
// its length instead of sleeping.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "tests/support/scoped.h"
#include "tools/standin/standin.h"

namespace httptest {

// The client as a test wants it: trusting the stand-in's CA alone, through
// no proxy (the proxy settings read again), SIGN_RETRY unset.
inline void TrustOnly(const standin::Standin& service, testsupport::EnvironmentGuard& environment) {
    environment.Set("SSL_CERT_FILE", service.CaFile());
    environment.Unset("SSL_CERT_DIR");
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
        environment.Unset(proxy);
    environment.Unset("SIGN_RETRY");
    http::ReadProxySettingsAgain();
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(service.Start()) << "stand-in did not start";
        TrustOnly(service, environment);
        directory.emplace("sign-http-test");
        ASSERT_FALSE(directory->path().empty()) << "cannot make a temporary working directory";
    }

    // A POST of `body` as JSON to the stand-in.
    http::Request To(standin::Endpoint endpoint, std::string_view path, std::string body = "{}") {
        http::Request request;
        request.url = service.Origin(endpoint) + std::string(path);
        request.body = std::move(body);
        request.headers = {{"Content-Type", "application/json"}};
        return request;
    }

    sign::Wait Recorded() {
        return [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
    }
    std::vector<std::chrono::milliseconds> waits;

    standin::Standin service;
    testsupport::EnvironmentGuard environment;
    std::optional<testsupport::ScratchDirectory> directory;
};

}  // namespace httptest
