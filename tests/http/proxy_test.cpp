// A proxy setting's user info, kept out of every text.

#include <gtest/gtest.h>

#include <utility>

#include "http/http.h"

namespace {

TEST(ProxyMask, UserInfoNeverShows) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@host:3128", "http://***@host:3128"},
        {"http://user:PASS WORD@host:3128", "http://***@host:3128"},
        {"http://user:PA#SS@host:3128", "http://***@host:3128"},
        {"http://user:PA/SS@host:3128/", "http://***@host:3128/"},
        {"http://us@er:p@ss@host:3128", "http://***@host:3128"},  // the last @ ends the user info
        {"user:pw@host:3128", "***@host:3128"},                    // no scheme: http
        {"socks5h://:pw@[::1]:1080", "socks5h://***@[::1]:1080"},
        {"http://host:3128", "http://host:3128"},
        {"host", "host"},
        {"", ""},
    };
    for (const auto& [setting, shown] : cases) EXPECT_EQ(http::MaskedProxy(setting), shown) << setting;
}

}  // namespace
