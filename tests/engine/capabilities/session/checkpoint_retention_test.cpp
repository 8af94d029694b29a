// Which captured trees the store keeps when retention runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "tests/engine/capabilities/session/restore_fixture.h"
#include "tests/support/child_program.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using testing::Files;
using testing::point;
using testing::records;
using testing::RestoreTest;
using Error = WorkspaceCheckpointError;

TEST_F(RestoreTest, CapturedTreesSurviveACollectionUntilRetentionDecides) {
  init_repository();
  write("a.txt", "tracked\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  write("loose.txt", "first\n");
  const std::string first = capture_tree(*store);
  write("loose.txt", "second\n");
  const std::string second = capture_tree(*store);
  store_git({"gc", "--quiet", "--prune=now"});
  EXPECT_EQ(store_files(first), (Files{{"a.txt", "tracked\n"}, {"loose.txt", "first\n"}}));

  auto retained = store->retain_points({point(1, second, second)});
  ASSERT_TRUE(retained) << retained.error().display();
  EXPECT_TRUE(retained->empty());
  // The first tree is no point's yet: its pin is held over this retention.
  EXPECT_EQ(store_refs(),
            (std::vector<std::string>{std::string(kHeldPinRefPrefix) + first,
                                      "refs/vintrel/turn-1/after", "refs/vintrel/turn-1/before"}));
  EXPECT_EQ(store_files(second), (Files{{"a.txt", "tracked\n"}, {"loose.txt", "second\n"}}));
  EXPECT_EQ(store_files(first), (Files{{"a.txt", "tracked\n"}, {"loose.txt", "first\n"}}));
}

TEST_F(RestoreTest, APendingTreeOutlivesTheNextRetentionAndGoesWithTheOneAfter) {
  init_repository();
  write("a.txt", "tracked\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const auto object_exists = [&](const std::string& tree) {
    return kelvane::testing::run_program({kelvane::testing::find_program("git")->string(),
                                          "--git-dir=" + store_dir().string(), "cat-file", "-e",
                                          tree},
                                         git_env(), {}, workspace())
               .exit_code == 0;
  };

  // A turn's before tree, while another user of the store retains its own points.
  write("loose.txt", "before\n");
  const std::string before = capture_tree(*store);
  ASSERT_TRUE(store->retain_points({}));
  write("loose.txt", "after\n");
  const std::string after = capture_tree(*store);
  auto changes = store->diff(before, after);
  ASSERT_TRUE(changes) << changes.error().display();
  EXPECT_EQ(*changes, (std::vector<FileChangeSummary>{{"loose.txt", 1, 1, false}}));

  // The after tree was pinned after that retention: it outlives this one, the before tree not.
  ASSERT_TRUE(store->retain_points({}));
  EXPECT_EQ(store_refs(), (std::vector<std::string>{std::string(kHeldPinRefPrefix) + after}));
  EXPECT_EQ(store_files(after), (Files{{"a.txt", "tracked\n"}, {"loose.txt", "after\n"}}));
  EXPECT_FALSE(object_exists(before));

  // Retained in a point, the tree needs its pin no more; captured again, it is pinned afresh.
  write("loose.txt", "again\n");
  const std::string again = capture_tree(*store);
  ASSERT_TRUE(store->retain_points({point(2, after, again)}));
  EXPECT_EQ(store_refs(),
            (std::vector<std::string>{"refs/vintrel/turn-2/after", "refs/vintrel/turn-2/before"}));
  EXPECT_EQ(capture_tree(*store), again);
  ASSERT_TRUE(store->retain_points({}));
  EXPECT_EQ(store_refs(), (std::vector<std::string>{std::string(kHeldPinRefPrefix) + again}));
  EXPECT_FALSE(object_exists(after));
  EXPECT_EQ(store_files(again), (Files{{"a.txt", "tracked\n"}, {"loose.txt", "again\n"}}));
  ASSERT_TRUE(store->retain_points({}));
  EXPECT_TRUE(store_refs().empty());
}

TEST_F(RestoreTest, ARetentionNamingATreeTheStoreNeverHadChangesNothing) {
  init_repository();
  write("a.txt", "tracked\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  write("loose.txt", "kept\n");
  const std::string kept = capture_tree(*store);
  ASSERT_TRUE(store->retain_points({point(1, kept, kept)}));
  write("loose.txt", "pending\n");
  const std::string pending = capture_tree(*store);
  const std::vector<std::string> refs = store_refs();
  const std::string objects = store_git({"count-objects", "-v"});

  for (const std::string unknown : {"0123456789abcdef0123456789abcdef01234567", "abcd"}) {
    SCOPED_TRACE(unknown);
    auto retained = store->retain_points({point(2, pending, unknown)});
    ASSERT_FALSE(retained);
    EXPECT_TRUE(retained.error().display().starts_with("workspace checkpoint git command failed: "))
        << retained.error().display();
    EXPECT_EQ(store_refs(), refs);
    EXPECT_EQ(store_git({"count-objects", "-v"}), objects);
    EXPECT_EQ(store_files(kept), (Files{{"a.txt", "tracked\n"}, {"loose.txt", "kept\n"}}));
    EXPECT_EQ(store_files(pending), (Files{{"a.txt", "tracked\n"}, {"loose.txt", "pending\n"}}));
  }
}

TEST_F(RestoreTest, RetentionKeepsExactlyTheRefsOfCompletePointsAndRecoveryRefs) {
  init_repository();
  write("a.txt", "a\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string one = capture_tree(*store);
  write("loose.txt", "two\n");
  const std::string two = capture_tree(*store);
  write("loose.txt", "three\n");
  const std::string three = capture_tree(*store);
  store_git({"update-ref", "refs/vintrel/recovery/manual", one});
  store_git({"update-ref", "refs/vintrel/turn-9/before", one});
  store_git({"update-ref", "refs/vintrel/turn-9/after", one});

  const std::vector<RewindPoint> points = {
      point(3, one, two),
      point(4, two, std::nullopt),
      point(5, two, three),
  };
  ASSERT_TRUE(store->retain_points(points));
  EXPECT_EQ(store_refs(),
            (std::vector<std::string>{"refs/vintrel/recovery/manual", "refs/vintrel/turn-3/after",
                                      "refs/vintrel/turn-3/before", "refs/vintrel/turn-5/after",
                                      "refs/vintrel/turn-5/before"}));
  EXPECT_EQ(store_git({"rev-parse", "refs/vintrel/turn-5/after"}), three + "\n");

  ASSERT_TRUE(store->retain_points({}));
  EXPECT_EQ(store_refs(), (std::vector<std::string>{"refs/vintrel/recovery/manual"}));
  // Collected: no loose object is left behind.
  EXPECT_NE(store_git({"count-objects", "-v"}).find("count: 0\n"), std::string::npos);
}

// A retention that only hands a turn's pins over to its point frees no tree: the store is not
// collected (its objects stay as they were) and both trees stay whole. A point's refs that go
// have the store collected, even where another point keeps their trees.
TEST_F(RestoreTest, ARetentionThatFreesNoTreeLeavesTheObjectsAsTheyWere) {
  init_repository();
  write("a.txt", "a\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  write("loose.txt", "before\n");
  const std::string before = capture_tree(*store);
  write("loose.txt", "after\n");
  const std::string after = capture_tree(*store);
  const std::string objects = store_git({"count-objects", "-v"});
  ASSERT_EQ(objects.find("count: 0\n"), std::string::npos) << objects;

  ASSERT_TRUE(store->retain_points({point(1, before, after)}));
  EXPECT_EQ(store_refs(),
            (std::vector<std::string>{"refs/vintrel/turn-1/after", "refs/vintrel/turn-1/before"}));
  EXPECT_EQ(store_git({"count-objects", "-v"}), objects);
  EXPECT_EQ(store_files(before), (Files{{"a.txt", "a\n"}, {"loose.txt", "before\n"}}));
  EXPECT_EQ(store_files(after), (Files{{"a.txt", "a\n"}, {"loose.txt", "after\n"}}));

  ASSERT_TRUE(store->retain_points({point(2, before, after)}));
  EXPECT_EQ(store_refs(),
            (std::vector<std::string>{"refs/vintrel/turn-2/after", "refs/vintrel/turn-2/before"}));
  EXPECT_NE(store_git({"count-objects", "-v"}).find("count: 0\n"), std::string::npos);
  EXPECT_EQ(store_files(before), (Files{{"a.txt", "a\n"}, {"loose.txt", "before\n"}}));
  EXPECT_EQ(store_files(after), (Files{{"a.txt", "a\n"}, {"loose.txt", "after\n"}}));
}

TEST_F(RestoreTest, RetentionDropsTheRefsOfTreesTheProjectPrunedSoTheStoreStillCollects) {
  struct Case {
    std::string_view name;
    // As in the restore case above: with an untracked file only the tracked contents are lost.
    bool untracked_file;
  };
  const std::vector<Case> cases = {
      {"the tree itself was pruned", false},
      {"only the contents were pruned", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write("a.txt", "only in the project's repository\n");
    write("b.txt", "b\n");
    commit_all();
    if (c.untracked_file) write("loose.txt", "loose\n");
    const auto store = open_roomy();
    ASSERT_TRUE(store);
    const std::string before = capture_tree(*store);
    write("a.txt", "agent\n");
    write("b.txt", "agent\n");
    const std::string after = capture_tree(*store);
    git({"commit", "--quiet", "--amend", "-a", "-m", "rewritten"});
    git({"reflog", "expire", "--expire=now", "--all"});
    git({"gc", "--quiet", "--prune=now"});

    // Twice: a store that collected once must keep collecting.
    // Each round reports the lost tree; a marker remembers that the store once had it.
    for (int round = 0; round < 2; ++round) {
      auto retained = store->retain_points({point(1, before, after)});
      ASSERT_TRUE(retained) << retained.error().display();
      EXPECT_EQ(*retained, (std::vector<std::string>{before}));
      EXPECT_EQ(store_refs(), (std::vector<std::string>{std::string(kLostRefPrefix) + before,
                                                        "refs/vintrel/turn-1/after"}));
      // The collection ran to its end: it left no partial pack and no loose object behind.
      for (const auto& entry : stdfs::directory_iterator(store_dir() / "objects" / "pack")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("tmp_")) << entry.path();
      }
      EXPECT_NE(store_git({"count-objects", "-v"}).find("count: 0\n"), std::string::npos);
    }
    Files kept{{"a.txt", "agent\n"}, {"b.txt", "agent\n"}};
    if (c.untracked_file) kept["loose.txt"] = "loose\n";
    EXPECT_EQ(store_files(after), kept);

    // Once no point names the lost tree, its marker goes too.
    ASSERT_TRUE(store->retain_points({}));
    EXPECT_TRUE(store_refs().empty());
  }
}

}  // namespace
}  // namespace vintrel::session
