/*
 * Checks how backslashes in URL text are turned into slashes and how a scheme is recognised at its
 * start. The two belong together, as the rewriting applies only to text with a special scheme such
 * as http, ws or file. It stops at the first `?` or `#`, so queries and fragments keep their
 * backslashes.
 */
#include "engine/toolkit/url_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vintrel::url_text {
namespace {

TEST(UrlTextTest, SlashesBackslashesOfSpecialSchemesUpToTheQuery) {
  struct Case {
    std::string_view name;
    std::string_view url;
    std::string_view slashed;
  };
  const Case cases[] = {
      {"authority", "http://evil.test\\@good.test/", "http://evil.test/@good.test/"},
      {"after the scheme", "HTTPS:\\\\host\\a", "HTTPS://host/a"},
      {"query and fragment kept", "ws://h/a\\b?x\\y#z\\w", "ws://h/a/b?x\\y#z\\w"},
      {"fragment before any query", "ftp://h/a#\\b", "ftp://h/a#\\b"},
      {"leading space before the scheme", "  file:\\\\\\etc", "  file:///etc"},
      {"other schemes unchanged", "mailto:a\\b@c", "mailto:a\\b@c"},
      {"a scheme-like prefix that is no scheme", "1http:\\\\x", "1http:\\\\x"},
      {"no scheme", "\\\\host\\a", "\\\\host\\a"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slashed_backslashes(c.url), c.slashed);
  }
  // This variant asks for no scheme, so it rewrites the text that the table above expects
  // unchanged.
  EXPECT_EQ(backslashes_to_slashes("\\\\host\\a?b\\c"), "//host/a?b\\c");
}

TEST(UrlTextTest, RecognisesSchemes) {
  EXPECT_TRUE(has_scheme("x-custom+v1.2:rest"));
  EXPECT_TRUE(has_scheme(" mailto:a"));
  EXPECT_FALSE(has_scheme("/path:with-colon"));
  EXPECT_FALSE(has_scheme("no-colon"));
  EXPECT_FALSE(has_scheme(":empty"));
  EXPECT_TRUE(has_special_scheme("Wss://h"));
  // Without the colon the name alone is no scheme.
  EXPECT_FALSE(has_special_scheme("https"));
  EXPECT_FALSE(has_special_scheme("httpx://h"));
}

}  // namespace
}  // namespace vintrel::url_text
