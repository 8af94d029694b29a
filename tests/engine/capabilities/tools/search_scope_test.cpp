#include "engine/capabilities/tools/search_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vintrel::tools {
namespace {

TEST(SkipDirFilter, SkipsNoiseNamesAndTheProductDirectoryExactly) {
  const world::DirPredicate skip =
      skip_dir_filter(capabilities::ProductDirs("/home/u/.vintrel", ".vintrel"));
  struct Case {
    std::string_view name;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"node_modules", true}, {".git", true},     {"datalog", true},   {".venv-3.12", true},
      {"AppData", true},      {".vintrel", true}, {".Vintrel", false}, {"data", false},
      {"src", false},         {"Build", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skip(c.name), c.skipped);
  }
}

TEST(PathBelow, StripsADirectoryComponentByComponent) {
  struct Case {
    std::string_view path;
    std::string_view dir;
    std::optional<std::string_view> below;
  };
  const std::vector<Case> cases = {
      {"/w/src/a.c", "/w", "src/a.c"},
      {"/w/./src/a.c", "/w", "src/a.c"},
      {"/w/src/a.c", "/w/.", "src/a.c"},
      {"/w/src/a.c", "/w/", "src/a.c"},
      {"/w", "/w", ""},
      {"/w2/a.c", "/w", std::nullopt},
      {"/x/a.c", "/w", std::nullopt},
      {"/w/a.c", "", std::nullopt},
      {"w/a.c", "/w", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " below " + std::string(c.dir));
    const auto below = path_below(c.path, c.dir);
    ASSERT_EQ(below.has_value(), c.below.has_value());
    if (below) {
      EXPECT_EQ(below->native(), *c.below);
    }
  }
  EXPECT_EQ(shown_from("/w/./src/a.c", "/w"), "src/a.c");
  EXPECT_EQ(shown_from("/x/a.c", "/w"), "/x/a.c");
}

}  // namespace
}  // namespace vintrel::tools
