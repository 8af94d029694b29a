/*
 * Checks the conversion between absolute paths and file URLs in both directions, then that a path
 * survives the trip there and back.
 */
#include "engine/capabilities/codeintel/lsp/uri.h"

#include <gtest/gtest.h>

namespace vintrel::codeintel {
namespace {

TEST(LspUriTest, PathsBecomeFileUrls) {
  struct Case {
    std::string_view path;
    std::string_view uri;
  };
  // Escaping works byte by byte, so one accented letter becomes %C3%A9. The path is also tidied: a
  // doubled slash, a "." component and a trailing slash disappear from the URL.
  const Case cases[] = {
      {"/", "file:///"},
      {"/src/a.rs", "file:///src/a.rs"},
      {"/src/my file.c", "file:///src/my%20file.c"},
      {"/x/\"#%<>?`{}", "file:///x/%22%23%25%3C%3E%3F%60%7B%7D"},
      {"/keep/a-b_c~!$&'()*+,;=:@[]", "file:///keep/a-b_c~!$&'()*+,;=:@[]"},
      {"/caf\xC3\xA9", "file:///caf%C3%A9"},
      {"/ctl\x01\x1F\x7F", "file:///ctl%01%1F%7F"},
      {"/a//b/./c/", "file:///a/b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto uri = path_to_uri(c.path);
    ASSERT_TRUE(uri) << uri.error().message;
    EXPECT_EQ(*uri, c.uri);
  }
}

TEST(LspUriTest, ARelativePathHasNoFileUrl) {
  auto uri = path_to_uri("src/project");
  ASSERT_FALSE(uri);
  EXPECT_EQ(uri.error().message, "not an absolute path: src/project");
}

TEST(LspUriTest, PublishedUrlsNameLocalPathsOnly) {
  struct Case {
    std::string_view uri;
    std::optional<std::string_view> path;
  };
  // An empty host or localhost in any letter case is local; another host gives no path. The scheme
  // is not compared, so other-scheme:/a/b converts, while untitled: and mailto: fail for want of a
  // path starting with a slash.
  const Case cases[] = {
      {"file:///src/a.rs", "/src/a.rs"},
      {"file:///src/my%20file.c", "/src/my file.c"},
      {"file://localhost/src/a.rs", "/src/a.rs"},
      {"file://LocalHost/src/a.rs", "/src/a.rs"},
      {"file:///a/./b/../c", "/a/c"},
      {"file:///a/b?query#fragment", "/a/b"},
      {"file:///", "/"},
      {"file:///caf%C3%A9", "/caf\xC3\xA9"},
      {"other-scheme:/a/b", "/a/b"},
      {"file://server/share/a.rs", std::nullopt},
      {"untitled:Untitled-1", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"no scheme at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto path = uri_to_path(c.uri);
    if (!c.path) {
      EXPECT_FALSE(path) << *path;
      continue;
    }
    ASSERT_TRUE(path);
    // Compares the text itself, because comparing paths would treat "/a//b" and "/a/b" as equal.
    EXPECT_EQ(path->native(), *c.path);
  }
}

TEST(LspUriTest, AFileUrlReadsBackAsItsPath) {
  // The literal "%41" must be sent as "%2541", or it would come back as "A". All of these paths
  // are already tidy; "/a//b" would return as "/a/b".
  for (const std::string_view path :
       {"/", "/src/a.rs", "/with space/and#hash", "/caf\xC3\xA9/%41", "/q?/{x}"}) {
    SCOPED_TRACE(path);
    auto uri = path_to_uri(path);
    ASSERT_TRUE(uri);
    const auto back = uri_to_path(*uri);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->native(), path);
  }
}

}  // namespace
}  // namespace vintrel::codeintel
