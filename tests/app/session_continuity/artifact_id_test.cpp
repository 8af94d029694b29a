/*
 * Fixes two string rules: how a readable prefix and a digest of two parts make an artifact id, and
 * how a reference is cut into a database path and a session id.
 */
#include "app/session_continuity/artifact_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::session_continuity {
namespace {

TEST(ArtifactId, SlugAndDigestOfTheTwoParts) {
  struct Case {
    std::string_view first;
    std::string_view second;
    std::string_view prefix;
  };
  // Letters are lowered and other characters become "-", followed by one more "-" before the
  // digest. "Kimi Code!" thus ends in two, and an empty first part leaves the separator alone.
  const Case cases[] = {
      {"claude", "/tmp/a.jsonl", "claude-"},
      {"Kimi Code!", "/x", "kimi-code--"},
      {"Zé1", "", "z-1-"},  // one "-" for the two-byte character
      {"", "", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string id = artifact_id_for_parts(c.first, c.second);
    EXPECT_EQ(id.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(id.size(), c.prefix.size() + kArtifactIdHashChars);
  }
  // A literal id, because stored folders are named by it: a changed digest rule would stop finding
  // them.
  EXPECT_EQ(artifact_id_for_parts("claude", "/tmp/a.jsonl"), "claude-d592341073e6");
  // The line feed separates the parts, so moving text across the boundary changes the id.
  EXPECT_NE(artifact_id_for_parts("ab", "c"), artifact_id_for_parts("a", "bc"));
}

TEST(ArtifactId, SplitsAProductReferenceAtTheLastMarker) {
  using Parts = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view path;
    Parts parts;
  };
  // Either half may be empty, but a missing marker gives no result.
  const Case cases[] = {
      {"/h/kelvane.db#sessions/s1", Parts{{"/h/kelvane.db", "s1"}}},
      {"/a#sessions/b#sessions/c", Parts{{"/a#sessions/b", "c"}}},
      {"#sessions/", Parts{{"", ""}}},
      {"/h/kelvane.db#session/s1", std::nullopt},
      {"/h/kelvane.db", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split_kelvane_source_path(c.path), c.parts);
  }
}

}  // namespace
}  // namespace kelvane::session_continuity
