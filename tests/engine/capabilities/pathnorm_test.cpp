/*
 * Checks the path helpers against fixed tables and against a real temporary folder. The prefix and
 * folder-name tables are plain string work, while canonicalisation needs links on disk and the
 * home lookup needs the process environment. That environment is shared by the whole test process,
 * so the home test saves HOME before changing it and restores it at the end.
 */
#include "engine/capabilities/pathnorm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace vintrel::capabilities::pathnorm {
namespace {

TEST(StripVerbatimTest, RemovesOnlyExtendedLengthPrefixes) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Upper-case UNC turns back into the two leading backslashes of a share, while lower-case unc is
  // no keyword and merely loses the four-character prefix.
  const Case cases[] = {
      {R"(\\?\UNC\server\share\a.txt)", R"(\\server\share\a.txt)"},
      {R"(\\?\C:\work\a.txt)", R"(C:\work\a.txt)"},
      {R"(\\?\)", ""},
      {R"(\\server\share)", R"(\\server\share)"},
      {"/home/user/a.txt", "/home/user/a.txt"},
      {R"(\\?\unc\x)", R"(unc\x)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_verbatim(c.input), c.expected);
  }
}

TEST(ToDisplayTest, ReadsPathBytesAsLossyUtf8) {
  EXPECT_EQ(to_display("/tmp/\xE4\xB8\xAD.txt"), "/tmp/\xE4\xB8\xAD.txt");
  // The literal is split because a hex escape takes as many hex digits as follow, so the b would
  // join it. The invalid byte becomes the three bytes of U+FFFD and the b survives.
  EXPECT_EQ(to_display("/tmp/a\xFF"
                       "b"),
            "/tmp/a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(strip_verbatim_path(R"(\\?\C:\x)"), std::filesystem::path(R"(C:\x)"));
}

TEST(CanonicalizeTest, ResolvesLinksAndPassesErrorsThrough) {
  const kelvane::testing::TempDir dir;
  const auto file = dir.write("real/a.txt", "x");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");

  const auto real = canonicalize(dir.path() / "link" / ".." / "link" / "a.txt");
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, std::filesystem::canonical(file));

  const auto missing = canonicalize(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(HomeDirFromEnvTest, TakesHomeOnlyWhenSetAndNotEmpty) {
  const char* old = std::getenv("HOME");
  // Copied into a string because the setenv calls below may invalidate the pointer getenv
  // returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(home_dir_from_env(), std::filesystem::path("/home/someone"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(home_dir_from_env(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(home_dir_from_env(), std::nullopt);

  if (saved) ::setenv("HOME", saved->c_str(), 1);
}

TEST(IsSkippedDirNameTest, TableWithCaseVenvVersionsAndAppdataInAnyCase) {
  struct Case {
    std::string_view name;
    bool skipped;
  };
  // AppData matches in any case, but Node_modules and Temp do not match. After .venv a hyphen is
  // needed, with or without text behind it, so .venv- is skipped and .venv3 is not.
  const Case cases[] = {
      {"node_modules", true}, {"Node_modules", false}, {".git", true},       {"target", true},
      {"__pycache__", true},  {".venv", true},         {".venv-3.12", true}, {".venv-", true},
      {".venv3", false},      {"venv", true},          {"AppData", true},    {"APPDATA", true},
      {"appdata2", false},    {"temp", true},          {"Temp", false},      {"src", false},
      {".claude", true},      {"datalog", true},       {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_skipped_dir_name(c.name), c.skipped);
  }
}

}  // namespace
}  // namespace vintrel::capabilities::pathnorm
