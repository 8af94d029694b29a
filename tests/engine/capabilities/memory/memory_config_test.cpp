/*
 * Runs the memory file functions against real files in temporary directories, with HOME redirected
 * where user files are involved, so a developer's own configuration stays untouched. Saved text is
 * loaded back, while failed writes must name their target and leave no temporary file behind,
 * which directory entry counts reveal.
 */
#include "engine/capabilities/memory/memory_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::memory {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Counts direct children only, dot files included: "blocked/inside" adds nothing to its
// grandparent's count, while a hidden temporary file would.
std::size_t entries_in(const stdfs::path& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir)) ++count;
  return count;
}

TEST(MemoryConfigTest, LoadsAndSavesBothUserFiles) {
  TempDir home;
  const ScopedEnv env("HOME", home.path().string());
  const stdfs::path dir = home.path() / ".config" / "kelvane";

  const GlobalMemory fresh = load_user_memory_files().value();
  EXPECT_EQ(fresh, (GlobalMemory{.memory_path = (dir / "memory.md").string(),
                                 .memory_exists = false,
                                 .memory_content = "",
                                 .instructions_path = (dir / "VINTREL.md").string(),
                                 .instructions_exists = false,
                                 .instructions_content = ""}));
  // Comparing dumped text pins the key order as well as the values. The path is spliced in raw, so
  // it must hold no character that JSON escapes.
  EXPECT_EQ(to_json(fresh).dump(),
            R"({"memory_path":")" + (dir / "memory.md").string() +
                R"(","memory_exists":false,"memory_content":"","instructions_path":")" +
                (dir / "VINTREL.md").string() +
                R"(","instructions_exists":false,"instructions_content":""})");

  ASSERT_TRUE(save_user_memory_files("- tabs\n", "Be brief.").has_value());
  const GlobalMemory saved = load_user_memory_files().value();
  EXPECT_TRUE(saved.memory_exists);
  EXPECT_EQ(saved.memory_content, "- tabs\n");
  EXPECT_TRUE(saved.instructions_exists);
  EXPECT_EQ(saved.instructions_content, "Be brief.");
  EXPECT_EQ(entries_in(dir), 2u);
}

TEST(MemoryConfigTest, ReplaceMemoryFileReplacesTheFileAndCleansUpOnFailure) {
  TempDir dir;
  const stdfs::path target = dir.write("memory.md", "old");
  ASSERT_TRUE(replace_memory_file(target, "new").has_value());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // A target the rename cannot replace (a non-empty directory) is reported, and the temporary
  // file goes.
  const stdfs::path blocked = dir.path() / "blocked";
  dir.write("blocked/inside", "x");
  auto failed = replace_memory_file(blocked, "bytes");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("写入 " + blocked.string() + " 失败："));
  EXPECT_EQ(entries_in(dir.path()), 2u);

  // Root ignores permission bits, so mode 0500 would not stop the write and the case is skipped.
  if (::geteuid() != 0) {
    const stdfs::path locked = dir.path() / "locked";
    stdfs::create_directory(locked);
    ::chmod(locked.c_str(), 0500);
    auto denied = replace_memory_file(locked / "memory.md", "x");
    ::chmod(locked.c_str(), 0700);
    // The mode goes back to 0700 before this check because a failed ASSERT returns at once and
    // would leave the directory locked.
    ASSERT_FALSE(denied.has_value());
    EXPECT_TRUE(denied.error().starts_with("写入 " + (locked / "memory.md").string() + " 失败："));
    EXPECT_EQ(entries_in(locked), 0u);
  }
}

TEST(MemoryConfigTest, ReadOptionalTellsMissingFromUnreadable) {
  TempDir dir;
  EXPECT_EQ(read_optional(dir.path() / "none").value(), OptionalFile{});
  EXPECT_EQ(read_optional(dir.write("a", "text")).value(), (OptionalFile{true, "text"}));
  // The byte 0xFF never occurs in UTF-8, so a file that exists but cannot be decoded is an error,
  // whereas a missing one succeeds with a default OptionalFile.
  auto bad = read_optional(dir.write("b", "\xff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("读取 " + (dir.path() / "b").string() + " 失败："));
  EXPECT_FALSE(read_optional(dir.path()).has_value());
}

}  // namespace
}  // namespace vintrel::memory
