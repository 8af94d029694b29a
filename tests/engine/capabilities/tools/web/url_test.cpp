#include "engine/capabilities/tools/web/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vintrel::tools {
namespace {

TEST(UrlTest, ParsesAndNormalisesAbsoluteUrls) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view text;
    std::string_view scheme;
    std::string_view host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"scheme and host lower-cased, default port dropped", "HTTPS://Example.COM:443/a",
       "https://example.com/a", "https", "example.com", std::nullopt},
      {"explicit port kept", "http://example.com:8080/", "http://example.com:8080/", "http",
       "example.com", 8080},
      {"decimal IPv4 host", "http://2130706433/", "http://127.0.0.1/", "http", "127.0.0.1",
       std::nullopt},
      {"hexadecimal IPv4 host", "http://0x7f000001:8080/x", "http://127.0.0.1:8080/x", "http",
       "127.0.0.1", 8080},
      {"short IPv4 host", "http://127.1/", "http://127.0.0.1/", "http", "127.0.0.1", std::nullopt},
      {"IPv6 host keeps its brackets", "http://[::FFFF:10.0.0.1]/", "http://[::ffff:10.0.0.1]/",
       "http", "[::ffff:10.0.0.1]", std::nullopt},
      {"surrounding space and inner tabs and line breaks", " \thttps://host/a\n b\r\n ",
       "https://host/a%20b", "https", "host", std::nullopt},
      {"fragment and query kept", "https://host/p?q=1#top", "https://host/p?q=1#top", "https",
       "host", std::nullopt},
      {"other schemes parse", "ftp://files.example/x", "ftp://files.example/x", "ftp",
       "files.example", std::nullopt},
      {"a URL without host", "file:///etc/passwd", "file:///etc/passwd", "file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
  }
}

TEST(UrlTest, RefusesTextsThatAreNotAbsoluteUrls) {
  using namespace std::string_view_literals;
  for (const std::string_view text : {"example.com/page"sv, "http://"sv, "http://host:99999/"sv,
                                      "http://a b/"sv, ""sv, "http://host/\0x"sv}) {
    SCOPED_TRACE(text);
    const auto url = Url::parse(text);
    ASSERT_FALSE(url);
    EXPECT_FALSE(url.error().empty());
  }
}

TEST(UrlTest, JoinsReferencesAgainstABase) {
  struct Case {
    std::string_view base;
    std::string_view reference;
    std::string_view joined;
  };
  const Case cases[] = {
      {"https://host/a", "/next", "https://host/next"},
      {"https://host/a/b?q", "c d", "https://host/a/c%20d"},
      {"https://host/a/b/c", "../up", "https://host/a/up"},
      {"https://host/a", "?page=2", "https://host/a?page=2"},
      {"https://host/a", "//other.example/x", "https://other.example/x"},
      {"https://host/a", "HTTP://Other.Example:80/", "http://other.example/"},
      {"https://host/a", "http://10.0.0.5/", "http://10.0.0.5/"},
      {"https://host/a#frag", "", "https://host/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.reference));
    const auto base = Url::parse(c.base);
    ASSERT_TRUE(base);
    const auto joined = base->join(c.reference);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->text(), c.joined);
  }

  const auto base = Url::parse("https://host/a");
  ASSERT_TRUE(base);
  const auto bad = base->join("http://[bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Bad IPv6 address");
}

}  // namespace
}  // namespace vintrel::tools
