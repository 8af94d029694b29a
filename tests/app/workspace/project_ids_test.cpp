/*
 * Checks the two kinds of project id: random ones, which must not repeat, and ones computed from a
 * path, which must match fixed values. Both go through one helper for the text form.
 */
#include "app/workspace/project_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace kelvane::workspace {
namespace {

// 36 characters, lower-case hexadecimal in 8-4-4-4-12 groups, with the given version digit and the
// RFC 4122 variant.
void expect_uuid_text(const std::string& id, char version) {
  // ASSERT_EQ returns from this helper alone, not from the calling test. It keeps the fixed
  // indexes below from reading past a short id.
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], version) << id;
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
}

TEST(ProjectIdsTest, RandomIdsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = random_id();
    expect_uuid_text(id, '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ProjectIdsTest, PathIdsAreTheVersionFiveIdsOfThePathBytes) {
  struct Case {
    std::string_view path;
    std::string_view expected;  // Python's uuid.uuid5(kProjectIdNamespace, path)
  };
  // The second path has non-ASCII letters, so it matches only if its UTF-8 bytes are hashed
  // unchanged.
  const Case cases[] = {
      {"/home/ada/app", "bda7ef07-7c1d-512f-af0f-5afe1fe1974f"},
      {"/tmp/项目", "0a75937f-f132-513e-87a4-17653b6d5344"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string id = path_project_id(c.path);
    expect_uuid_text(id, '5');
    EXPECT_EQ(id, c.expected);
  }
}

}  // namespace
}  // namespace kelvane::workspace
