// URLs as libcurl reads them, and percent decoding.

#include "http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

struct UrlCase {
    const char* url;
    std::optional<http::UrlParts> parts;  // none: not read
};

TEST(ReadUrl, ReadsWhatLibcurlConnectsTo) {
    using P = http::UrlParts;
    const UrlCase cases[] = {
        {"https://hooks.example/a/b?c=d", P{"https", "", "", "hooks.example", 0, "/a/b", "c=d"}},
        {"HTTPS://Hooks.Example:8443", P{"https", "", "", "hooks.example", 8443, "/", ""}},
        {"ntfys://us%3Aer:p%40ss@ntfy.example/alerts", P{"ntfys", "us:er", "p@ss", "ntfy.example", 0, "/alerts", ""}},
        {"ntfy://alerts", P{"ntfy", "", "", "alerts", 0, "/", ""}},
        {"mailtos://me:pw@smtp.example:465/a@x.example,b@x.example?from=me@x.example",
         P{"mailtos", "me", "pw", "smtp.example", 465, "/a@x.example,b@x.example", "from=me@x.example"}},
        {"https://[::1]:9/x", P{"https", "", "", "[::1]", 9, "/x", ""}},
        {"https://hooks.example:0/x", std::nullopt},
        {"https://hooks.example:65536/x", std::nullopt},
        {"https://hooks.example:80a/x", std::nullopt},
        {"https://hooks example/x", std::nullopt},
        {"https://hooks.example/a\nb", std::nullopt},
        {"https:///x", std::nullopt},
        {"hooks.example/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<http::UrlParts> parts = http::ReadUrl(c.url);
        ASSERT_EQ(parts.has_value(), c.parts.has_value());
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, c.parts->scheme);
        EXPECT_EQ(parts->user, c.parts->user);
        EXPECT_EQ(parts->password, c.parts->password);
        EXPECT_EQ(parts->host, c.parts->host);
        EXPECT_EQ(parts->port, c.parts->port);
        EXPECT_EQ(parts->path, c.parts->path);
        EXPECT_EQ(parts->query, c.parts->query);
    }
}

// An empty piece decodes to nothing, also where it is a view into the middle
// of a longer text or holds no data at all.
TEST(PercentDecoded, DecodesEscapesAndNothingOfAnEmptyPiece) {
    EXPECT_EQ(http::PercentDecoded("a%3Ab%40c+d%"), "a:b@c+d%");
    const std::string text = "tok%41en";
    EXPECT_EQ(http::PercentDecoded(std::string_view(text).substr(3, 0)), "");
    EXPECT_EQ(http::PercentDecoded(std::string_view()), "");
}

TEST(ReadUrl, OriginKeepsNoSecret) {
    EXPECT_EQ(http::OriginOf("https://user:pw@hooks.example:8443/a?k=s"), "https://hooks.example:8443");
    EXPECT_EQ(http::OriginOf("gotifys://push.example/p/TOKEN"), "gotifys://push.example");
    EXPECT_EQ(http::OriginOf("not a url"), "");
}

}  // namespace
