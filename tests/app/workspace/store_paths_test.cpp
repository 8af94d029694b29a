/*
 * Checks the path rules of the registry with tables of cases: the form a path is stored in, the
 * form it is compared in, the name taken from it, and whether one path lies inside another. The
 * functions that resolve links run against a temporary tree with real folders and symbolic links,
 * while the others get literal paths that need not exist.
 */
#include "app/workspace/store_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

TEST(NormalizePathForStoreTest, TrimsThenCanonicalisesWhatExists) {
  TempDir dir;
  // The temporary folder may itself lie behind a link, so the expected texts are built from its
  // canonical path.
  const stdfs::path real = stdfs::canonical(dir.path());
  stdfs::create_directories(real / "app" / "src");
  stdfs::create_directory_symlink(real / "app", real / "link");
  struct Case {
    std::string_view name;
    std::string given;
    std::string expected;
  };
  // Trimming also covers the wide space U+3000. A path that exists is resolved, so link/src
  // becomes app/src, but a missing one keeps its dots: gone/../x stays as written.
  const Case cases[] = {
      {"empty", "", ""},
      {"blanks only", " \t\u3000\n", ""},
      {"existing, trimmed", "  " + (real / "app").string() + " \n", (real / "app").string()},
      {"through a symbolic link", (real / "link" / "src").string(), (real / "app/src").string()},
      {"dots resolved", (real / "app/src/../.").string(), (real / "app").string()},
      {"missing stays as trimmed", " " + (real / "gone/../x").string() + " ",
       (real / "gone/../x").string()},
      {"relative and missing", "not/here", "not/here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_path_for_store(c.given), c.expected);
  }
}

TEST(FolderNameFromPathTest, TakesTheLastComponentOrFallsBack) {
  struct Case {
    std::string_view path;
    std::string_view expected;
  };
  // A trailing slash or "/." is skipped to reach the real name. Paths that end in no usable name,
  // such as "/", "." or "..", give "workspace", and an ill-formed byte becomes U+FFFD.
  const Case cases[] = {
      {"/home/ada/app", "app"},  {"/home/ada/app/", "app"}, {"/home/ada/app/.", "app"},
      {"relative/项目", "项目"}, {"single", "single"},      {"/", "workspace"},
      {"", "workspace"},         {".", "workspace"},        {"/home/ada/..", "workspace"},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(folder_name_from_path(c.path), c.expected);
  }
}

TEST(IsStrictlyInsideTest, ComparesPathComponents) {
  struct Case {
    std::string_view outer;
    std::string_view inner;
    bool expected;
  };
  // A shared text prefix is not enough: /p/application is outside /p/app. Equal paths are not
  // strictly inside, and an empty outer path contains nothing, although "/" contains /p.
  const Case cases[] = {
      {"/p/app", "/p/app/src", true},
      {"/p/app", "/p/app/src/deep", true},
      {"/p/app/", "/p/app/src", true},
      {"/p/app", "/p/application", false},
      {"/p/app", "/p/app", false},
      {"/p/app/src", "/p/app", false},
      {"/", "/p", true},
      {"", "/p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outer) + " / " + std::string(c.inner));
    EXPECT_EQ(is_strictly_inside(c.outer, c.inner), c.expected);
  }
}

TEST(ComparablePathTest, ResolvesWhatExistsAndFoldsTheRest) {
  TempDir dir;
  const stdfs::path real = stdfs::canonical(dir.path());
  stdfs::create_directories(real / "base" / "inner");
  stdfs::create_directories(real / "outside");
  stdfs::create_directory_symlink(real / "outside", real / "base" / "escape");
  struct Case {
    std::string_view name;
    std::string given;
    std::string expected;
  };
  // Unlike the stored form, a missing path is folded too. In base/escape/new the existing part
  // resolves to outside, which gives outside/new; in base/gone/../../x the first ".." cancels gone
  // and the second leaves base, which gives x.
  const Case cases[] = {
      {"blank", "  ", ""},
      {"existing, trimmed", " " + (real / "base").string() + " ", (real / "base").string()},
      {"existing through a link", (real / "base/escape").string(), (real / "outside").string()},
      {"missing below a link", (real / "base/escape/new").string(),
       (real / "outside/new").string()},
      {"missing with dots", (real / "base/./new/../other").string(),
       (real / "base/other").string()},
      {"missing, climbing out", (real / "base/gone/../../x").string(), (real / "x").string()},
      {"ill-formed bytes", (real / "bad\xff").string(), (real / "bad\uFFFD").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(comparable_path(c.given), c.expected);
  }
}

TEST(SameComponentsTest, IgnoresTrailingSeparatorsAndDots) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
    bool inside;  // is_at_or_inside(a, b)
  };
  // The first path is the container, so swapping the two changes `inside` but not `same`. Equal
  // paths count as inside here, which `is_strictly_inside` denies.
  const Case cases[] = {
      {"/p/app", "/p/app", true, true},           {"/p/app/", "/p/app", true, true},
      {"/p/./app", "/p/app", true, true},         {"/p/app", "/p/app/src", false, true},
      {"/p/app", "/p/application", false, false}, {"/p/app/src", "/p/app", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(same_components(c.a, c.b), c.same);
    EXPECT_EQ(is_at_or_inside(c.a, c.b), c.inside);
  }
}

}  // namespace
}  // namespace kelvane::workspace
