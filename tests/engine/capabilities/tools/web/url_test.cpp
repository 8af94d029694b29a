/*
 * Pins down how Url::parse normalises or refuses an address and how join resolves a reference
 * against a parsed base. Rows are compared by their whole normalised text, and the parse table
 * also checks the scheme, host and port read back from it. A result tests true when it holds a URL
 * and otherwise holds an error text, so the tests assert which one it is before they read it. No
 * network is needed, and the tests share no state.
 */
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
    // Empty when the input names no port and also when it names the scheme's default: 443 on https
    // is dropped, while 8080 on http is kept and appears in the text too.
    std::optional<std::uint16_t> port;
  };
  // The IPv4 rows are arithmetic on one 32-bit number. 2130706433 is 127 * 16777216 + 1, hence
  // 127.0.0.1. In 127.1 the last part fills the three remaining bytes, and 0177 is octal for 127.
  // A host that takes part in access decisions therefore has one spelling after parsing.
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
      // International names become ASCII whatever the locale (the tests run in "C").
      {"international name", "https://Bücher.example/a", "https://xn--bcher-kva.example/a", "https",
       "xn--bcher-kva.example", std::nullopt},
      {"percent-encoded international name", "http://b%C3%BCcher.example/",
       "http://xn--bcher-kva.example/", "http", "xn--bcher-kva.example", std::nullopt},
      {"ideographic full stops", "http://例え。テスト/", "http://xn--r8jz45g.xn--zckzah/", "http",
       "xn--r8jz45g.xn--zckzah", std::nullopt},
      // Hosts that end in a number are IPv4 addresses in every spelling browsers accept.
      {"IPv4 host with a trailing dot", "http://127.0.0.1./", "http://127.0.0.1/", "http",
       "127.0.0.1", std::nullopt},
      {"short IPv4 host with a trailing dot", "http://127.1.:8080/", "http://127.0.0.1:8080/",
       "http", "127.0.0.1", 8080},
      {"octal and hexadecimal parts", "http://0177.0x0.0.01/", "http://127.0.0.1/", "http",
       "127.0.0.1", std::nullopt},
      {"fullwidth digits and dots", "http://１２７．０．０．１/", "http://127.0.0.1/", "http",
       "127.0.0.1", std::nullopt},
      {"percent-encoded trailing dot", "http://10.0.0.1%2e/", "http://10.0.0.1/", "http",
       "10.0.0.1", std::nullopt},
      {"a name with a trailing dot stays a name", "http://Example.com./", "http://example.com./",
       "http", "example.com.", std::nullopt},
      {"a number inside a name", "http://v1.2x.example/", "http://v1.2x.example/", "http",
       "v1.2x.example", std::nullopt},
      // A backslash is a slash in http(s) URLs: the host is the one before it.
      {"backslash before a user-info sign", "http://evil.example\\@good.example/",
       "http://evil.example/@good.example/", "http", "evil.example", std::nullopt},
      {"backslashes after the scheme", "https:\\\\evil.example\\p", "https://evil.example/p",
       "https", "evil.example", std::nullopt},
      {"backslash in the query kept", "http://host/a\\b?c\\d", "http://host/a/b?c\\d", "http",
       "host", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.input);
    // Stops the test on failure, because the checks below dereference the result. The error is
    // only evaluated when the assertion fails, which is also the only time there is one.
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
  }
}

// Each text must fail as a whole instead of being repaired. Port 99999 is above 65535, 256 does
// not fit a byte, 0x1ff is 511 in a last part that has one byte left, and 99999999999 does not fit
// 32 bits.
TEST(UrlTest, RefusesTextsThatAreNotAbsoluteUrls) {
  using namespace std::string_view_literals;
  for (const std::string_view text :
       {"example.com/page"sv, "http://"sv, "http://host:99999/"sv, "http://a b/"sv, ""sv,
        "http://host/\0x"sv,
        // Ends in a number but is no IPv4 address.
        "http://foo.123/"sv, "http://1.2.3.4.5/"sv, "http://256.0.0.1/"sv, "http://1.2.3.0x1ff/"sv,
        "http://99999999999/"sv, "http://1..2/"sv,
        // International names without a valid ASCII form, or that map to forbidden characters.
        "http://a\u200db.example/"sv, "http://evil．example／x/"sv,
        "http://\xff\xfe.example/"sv}) {
    SCOPED_TRACE(text);
    const auto url = Url::parse(text);
    ASSERT_FALSE(url);
    EXPECT_FALSE(url.error().empty());
  }
}

// Joining normalises its outcome just as parsing does, so host spellings, default ports and
// international names are covered again here for references.
TEST(UrlTest, JoinsReferencesAgainstABase) {
  struct Case {
    std::string_view base;
    std::string_view reference;
    std::string_view joined;
  };
  // For "../up" against /a/b/c, the last segment c goes first, then one step up from /a/b/ leads
  // to /a/, giving /a/up. A query alone keeps the base's path, a leading // keeps only its scheme,
  // and an empty reference drops the fragment.
  const Case cases[] = {
      {"https://host/a", "/next", "https://host/next"},
      {"https://host/a/b?q", "c d", "https://host/a/c%20d"},
      {"https://host/a/b/c", "../up", "https://host/a/up"},
      {"https://host/a", "?page=2", "https://host/a?page=2"},
      {"https://host/a", "//other.example/x", "https://other.example/x"},
      {"https://host/a", "HTTP://Other.Example:80/", "http://other.example/"},
      {"https://host/a", "http://10.0.0.5/", "http://10.0.0.5/"},
      {"https://host/a#frag", "", "https://host/a"},
      // Relative references follow their base's rules: backslashes are slashes.
      {"https://host/a", "\\\\other.example\\x", "https://other.example/x"},
      {"https://host/a/b", "..\\c", "https://host/c"},
      {"https://host/a", "http://evil.example\\@good.example/",
       "http://evil.example/@good.example/"},
      {"https://host/a", "http://127.0.0.1./", "http://127.0.0.1/"},
      {"https://host/a", "//bücher.example/", "https://xn--bcher-kva.example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.reference));
    const auto base = Url::parse(c.base);
    ASSERT_TRUE(base);
    const auto joined = base->join(c.reference);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->text(), c.joined);
  }

  // A good base does not excuse a bad absolute reference: the bracket opens an IPv6 host that is
  // never closed. The message is compared exactly, so new wording for it has to be changed here as
  // well.
  const auto base = Url::parse("https://host/a");
  ASSERT_TRUE(base);
  const auto bad = base->join("http://[bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Bad IPv6 address");
}

}  // namespace
}  // namespace vintrel::tools
