// The workspace key (its SipHash-1-3 values computed with an independent implementation written
// from the paper) and the owner-only store folders in the case's temporary HOME.
#include "app/sessions/rewind_store_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/app/sessions/entry_mode.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;

TEST(WorkspaceKeyTest, SpellingsOfOnePathShareAKeyOfSixteenDigits) {
  struct Case {
    std::string_view path;
    std::string_view key;  // SipHash-1-3, zero keys, computed independently
  };
  for (const Case& c :
       {Case{"/", "bd60acb658c79e45"}, Case{"/home/ada/projects/app", "6ecb5675a5cb4776"},
        Case{"/home//ada/./projects/app/", "6ecb5675a5cb4776"},
        Case{"/home/ada/projects/app/.", "6ecb5675a5cb4776"}, Case{"/tmp/x", "9752049078daaacb"},
        Case{"/srv/\xe4\xbb\xa3\xe7\xa0\x81/repo", "ac3130fed28b6a1e"}}) {
    SCOPED_TRACE(c.path);
    const std::optional<std::string> key = workspace_key(stdfs::path(c.path));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, c.key);
  }
  // The component bytes are fed without separators, and their count after them.
  EXPECT_EQ(workspace_hash_input("/a/bc"), std::string("abc\x03\0\0\0\0\0\0\0", 11));
  EXPECT_EQ(workspace_hash_input("./a"), std::string(".a\x02\0\0\0\0\0\0\0", 10));
  EXPECT_NE(*workspace_key("/a/bc"), *workspace_key("/ab/c/d"));
}

TEST(RewindStoreDirTest, FoldersAreOwnerOnlyAndALinkIsRefused) {
  kelvane::testing::TempDir dir;
  const kelvane::testing::ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(rewind_store_root(), dir.path() / ".config" / "kelvane" / "rewind-store");
  {
    const kelvane::testing::ScopedEnv vintrel_home("VINTREL_HOME", (dir.path() / "v").string());
    EXPECT_EQ(rewind_store_root(), dir.path() / ".config" / "kelvane" / "rewind-store");
  }

  const stdfs::path root = rewind_store_root();
  auto folder = rewind_store_dir(root, "/home/ada/projects/app");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, root / "6ecb5675a5cb4776");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(*folder), 0700u);

  // A link planted where a workspace folder belongs is neither used nor changed.
  const stdfs::path outside = dir.path() / "outside";
  stdfs::create_directories(outside);
  stdfs::permissions(outside, stdfs::perms(0755), stdfs::perm_options::replace);
  stdfs::create_directory_symlink(outside, root / *workspace_key("/tmp/x"));
  auto linked = rewind_store_dir(root, "/tmp/x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), kStoreDirOutsideRoot);
  EXPECT_EQ(mode_of(outside), 0755u);
}

}  // namespace
}  // namespace kelvane::sessions
