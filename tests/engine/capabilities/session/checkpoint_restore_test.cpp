/*
 * Each test builds a real git workspace, captures it as a tree before and after a simulated agent
 * turn, and checks what diff, restore and compensate do to the files on disk. The usual path is to
 * commit a start state, open the store, capture, edit, capture again and call restore(before,
 * after). The receipt that comes back carries the touched paths and a pre_restore_tree, which
 * compensate takes to undo the restore. Tests of refusals snapshot workspace_files just before the
 * call and expect the same files after it. FrozenFolder makes a deletion fail on demand, and a
 * replaced available_space option simulates a full disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "tests/engine/capabilities/session/restore_fixture.h"
#include "tests/support/immutable_flag.h"
#include "tests/support/temp_dir.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using testing::Files;
using testing::point;
using testing::records;
using testing::RestoreTest;
using Error = WorkspaceCheckpointError;

// A folder in which no entry can be made or removed, whoever runs the test: read-only for a user,
// immutable for root, whom permissions do not stop. Thawed when dropped.
class FrozenFolder {
 public:
  // Tries the weaker means first and checks each by really creating a file, since a permission
  // change can succeed and still not bind root. A caller must read why_not() before relying on the
  // folder: when both means fail, the constructor returns normally and the folder stays writable.
  explicit FrozenFolder(stdfs::path folder) : folder_(std::move(folder)) {
    // Read and execute stay on, so the folder can still be listed and its files read while entries
    // cannot be added or removed.
    stdfs::permissions(folder_, stdfs::perms::owner_read | stdfs::perms::owner_exec);
    if (refuses_entries()) return;
    // The permissions go back before the flag is set, because an immutable folder would refuse the
    // change.
    stdfs::permissions(folder_, stdfs::perms::owner_all);
    if (kelvane::testing::set_immutable(folder_, true)) {
      // Recorded before the second probe, so the destructor clears the flag even if that probe
      // still manages to create a file.
      immutable_ = true;
      if (refuses_entries()) return;
    }
    // Reached when the flag cannot be set, and also when it was set but the probe still got
    // through.
    why_not_ = "this user can write a read-only folder and cannot make it immutable";
  }
  // A copy would thaw the folder when it died, while the first object still counted on it being
  // frozen.
  FrozenFolder(const FrozenFolder&) = delete;
  FrozenFolder& operator=(const FrozenFolder&) = delete;
  ~FrozenFolder() {
    // The flag must go first: while it is set, the permission change below would be refused and
    // the folder could not be cleaned up.
    if (immutable_) (void)kelvane::testing::set_immutable(folder_, false);
    std::error_code ignored;
    // The overload with an error code keeps the destructor from throwing.
    stdfs::permissions(folder_, stdfs::perms::owner_all, ignored);
  }

  // Empty when frozen; else why not.
  [[nodiscard]] const std::string& why_not() const { return why_not_; }
  // The error a change in the folder meets.
  [[nodiscard]] int refusal() const { return refusal_; }

 private:
  // Asks the kernel instead of reading the mode bits, so the answer holds for whichever user runs
  // the test. A probe that succeeds is removed again and leaves the folder as it was.
  bool refuses_entries() {
    const stdfs::path probe = folder_ / ".probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Kept for the test to compare with: a read-only folder typically gives EACCES and an
      // immutable one EPERM. It stays 0 if no probe is ever refused.
      refusal_ = errno;
      return true;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

  stdfs::path folder_;
  bool immutable_ = false;
  int refusal_ = 0;
  std::string why_not_;
};

TEST_F(RestoreTest, DiffListsEachChangedFileWithItsLineCounts) {
  init_repository();
  write("keep.txt", "same\n");
  write("edit.txt", "one\ntwo\nthree\n");
  write("old name.txt", "moved\n");
  write("gone.txt", "a\nb\n");
  // The explicit length is needed, as a plain literal would end at its first NUL byte. That NUL is
  // also what makes git treat the file as binary.
  write("image.bin", std::string("\0\1\2", 3));
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);

  write("edit.txt", "one\n2\nthree\nfour\n");
  remove("old name.txt");
  write("new name.txt", "moved\n");
  remove("gone.txt");
  write("image.bin", std::string("\0\3\4\5", 4));
  // The name holds UTF-8 bytes beyond ASCII, which git by default prints quoted and escaped; the
  // diff must return the raw bytes.
  write("\xC3\xA9t\xC3\xA9/caf\xC3\xA9.txt", "x\ny\n");
  const std::string after = capture_tree(*store);

  auto changes = store->diff(before, after);
  ASSERT_TRUE(changes) << changes.error().display();
  // In edit.txt, "two" becoming "2" counts as one line added and one removed, and "four" is the
  // second added line, hence 2 and 1. The rename appears as a deletion plus a creation, not as one
  // entry. Binary files carry zero counts and the flag. The order is by byte, so the name starting
  // with 0xC3 comes last.
  const std::vector<FileChangeSummary> expected = {
      {"edit.txt", 2, 1, false},     {"gone.txt", 0, 2, false},
      {"image.bin", 0, 0, true},     {"new name.txt", 1, 0, false},
      {"old name.txt", 0, 1, false}, {"\xC3\xA9t\xC3\xA9/caf\xC3\xA9.txt", 2, 0, false},
  };
  EXPECT_EQ(*changes, expected);

  auto none = store->diff(after, after);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RestoreTest, TreeIdsThatAreNotHexIdsAreRefused) {
  init_repository();
  write("a.txt", "a");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string tree = capture_tree(*store);

  // "HEAD~1" and "main" are names git itself would resolve, "abc" is a shortened id, 65 digits is
  // one more than a SHA-256 id has, and "--help" would be read as an option.
  for (const std::string& bad :
       std::vector<std::string>{"HEAD~1", "abc", "main", std::string(65, 'a'), "--help"}) {
    SCOPED_TRACE(bad);
    const std::string text = "unsafe workspace checkpoint path: " + bad;
    auto diffed = store->diff(tree, bad);
    ASSERT_FALSE(diffed);
    EXPECT_EQ(diffed.error().display(), text);
    auto restored = store->restore(bad, tree);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(), text);
    // The path is a valid one, so only the tree id can cause the refusal.
    auto compensated = store->compensate(bad, {"a.txt"});
    ASSERT_FALSE(compensated);
    EXPECT_EQ(compensated.error().display(), text);
    // The bad id is the point's after tree beside a valid before tree, so one good id does not let
    // the point through.
    auto retained = store->retain_points({point(1, tree, bad)});
    ASSERT_FALSE(retained);
    EXPECT_EQ(retained.error().display(), text);
  }
  EXPECT_EQ(workspace_files(), (Files{{"a.txt", "a"}}));
}

TEST_F(RestoreTest, RestoreTakesTheTouchedPathsBackAndCompensationUndoesIt) {
  init_repository();
  write(".gitignore", "out/\n");
  write("modified.txt", "original\n");
  write("deleted.txt", "keep me\n");
  write("swap", "a file\n");
  write("folder/inner.txt", "inner\n");
  write("untouched.txt", "untouched\n");
  commit_all();
  write("notes.txt", "untracked notes\n");
  write(".env", "TOKEN=1\n");
  write("out/build.log", "ignored\n");
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);
  // Taken after the untracked, credential and ignored files were written, so the comparison after
  // the restore covers them as well.
  const Files before_files = workspace_files();

  // The agent's turn.
  write("modified.txt", "agent\n");
  remove("deleted.txt");
  write("created.txt", "agent made this\n");
  // The file has to go before a folder can take its name; the reverse swap below likewise removes
  // the folder first.
  remove("swap");
  write("swap/nested.txt", "now a folder\n");
  remove("folder");
  write("folder", "now a file\n");
  const std::string after = capture_tree(*store);
  const Files after_files = workspace_files();
  // The user's own edits to a file the turn did not touch, and to files no capture keeps.
  write("untouched.txt", "user edit\n");
  write(".env", "TOKEN=2\n");
  write("out/build.log", "ignored, changed\n");

  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  // A path that changed between file and folder is listed in both shapes: "swap" from the before
  // tree and "swap/nested.txt" from the after tree. untouched.txt is absent although the user
  // edited it, because the two trees agree on it.
  EXPECT_EQ(receipt->paths,
            (std::vector<std::string>{"created.txt", "deleted.txt", "folder", "folder/inner.txt",
                                      "modified.txt", "swap", "swap/nested.txt"}));
  Files restored = before_files;
  restored["untouched.txt"] = "user edit\n";
  restored[".env"] = "TOKEN=2\n";
  restored["out/build.log"] = "ignored, changed\n";
  EXPECT_EQ(workspace_files(), restored);

  // pre_restore_tree also holds the user's edit to untouched.txt, but only the receipt's paths are
  // written back.
  auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
  ASSERT_TRUE(undone) << undone.error().display();
  Files compensated = after_files;
  compensated["untouched.txt"] = "user edit\n";
  compensated[".env"] = "TOKEN=2\n";
  compensated["out/build.log"] = "ignored, changed\n";
  EXPECT_EQ(workspace_files(), compensated);
}

// Enough paths for git to spread the writes over worker processes, with the kinds of entry a
// worker writes apart: links, executables, and a file that became a folder.
TEST_F(RestoreTest, ARestoreOfManyPathsWritesEachAsItWas) {
  init_repository();
  for (int i = 0; i < 300; ++i) {
    write("many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
          "original " + std::to_string(i) + "\n");
  }
  write("run.sh", "#!/bin/sh\n");
  stdfs::permissions(workspace() / "run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
  write("swap", "a file\n");
  stdfs::create_symlink("many/d0/f0.txt", workspace() / "link");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);
  const Files before_entries = workspace_entries();

  for (int i = 0; i < 300; ++i) {
    const std::string path = "many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
    // Indexes 0, 3, up to 297 are deleted, which is 100 files, and the other 200 are rewritten, so
    // all 300 paths differ between the trees.
    if (i % 3 == 0) {
      remove(path);
    } else {
      write(path, "agent " + std::to_string(i) + "\n");
    }
  }
  for (int i = 0; i < 150; ++i) write("made/m" + std::to_string(i) + ".txt", "new\n");
  // Only the mode changes here, not the contents, and the path must still count as touched.
  stdfs::permissions(workspace() / "run.sh", stdfs::perms::owner_exec, stdfs::perm_options::remove);
  remove("swap");
  write("swap/nested.txt", "now a folder\n");
  // Removes the link itself, not its target. The target, many/d0/f0.txt, is already gone at this
  // point, as index 0 was among the deleted files.
  stdfs::remove(workspace() / "link");
  stdfs::create_symlink("run.sh", workspace() / "link");
  const std::string after = capture_tree(*store);

  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  // The last four are run.sh, link, swap and swap/nested.txt.
  EXPECT_EQ(receipt->paths.size(), 300u + 150u + 4u);
  EXPECT_EQ(workspace_entries(), before_entries);
}

TEST_F(RestoreTest, RestoreToTheExpectedTreeWritesNothingButStillCaptures) {
  init_repository();
  write("a.txt", "a");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string tree = capture_tree(*store);
  write("b.txt", "new since");

  // With the same tree as target and expected state there are no touched paths, so b.txt cannot
  // conflict even though neither tree has it.
  auto receipt = store->restore(tree, tree);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_TRUE(receipt->paths.empty());
  // The capture was made at the time of the call and includes b.txt, so its id differs from the
  // tree passed in.
  EXPECT_NE(receipt->pre_restore_tree, tree);
  EXPECT_EQ(store_files(receipt->pre_restore_tree),
            (Files{{"a.txt", "a"}, {"b.txt", "new since"}}));
  EXPECT_EQ(workspace_files(), (Files{{"a.txt", "a"}, {"b.txt", "new since"}}));
}

TEST_F(RestoreTest, ChangesSinceTheExpectedTreeBlockTheRestoreAndNothingIsWritten) {
  struct Case {
    std::string_view name;
    std::function<void(const RestoreTest&)> user_change;
    // The exact paths the error must name, in order. The unrelated edit to a.txt made in every
    // case must not be among them.
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"an edit to a touched file",
       [](const RestoreTest& t) { t.write("b.txt", "user\n"); },
       {"b.txt"}},
      {"a deleted touched file", [](const RestoreTest& t) { t.remove("b.txt"); }, {"b.txt"}},
      {"a file created where the restore writes back a deleted one",
       [](const RestoreTest& t) { t.write("c.txt", "user's own c\n"); },
       {"c.txt"}},
      {"a file created below a path the restore writes as a file",
       [](const RestoreTest& t) { t.write("c.txt/mine.txt", "user\n"); },
       {"c.txt", "c.txt/mine.txt"}},
      {"a file too large to capture where the restore writes back a deleted one",
       [](const RestoreTest& t) {
         // One byte over the limit keeps the file out of any capture, so comparing captured trees
         // alone would miss it and the restore would overwrite it.
         t.write("c.txt", std::string(UNTRACKED_FILE_LIMIT_BYTES + 1, 'x'));
       },
       {"c.txt"}},
      {"an ignored file where the restore writes back a deleted one",
       [](const RestoreTest& t) {
         // The new .gitignore is itself a user change, but the turn never touched that path, so
         // only c.txt is refused.
         t.write(".gitignore", "c.txt\n");
         t.write("c.txt", "ignored but the user's\n");
       },
       {"c.txt"}},
      {"a credential file inside a folder the restore turns back into a file",
       [](const RestoreTest& t) { t.write("e/.env", "SECRET=1\n"); },
       {"e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves its edits behind because the restore is refused, so the next one needs a
    // fresh workspace.
    start_over();
    write("a.txt", "a\n");
    write("b.txt", "b\n");
    write("c.txt", "c\n");
    write("d", "d file\n");
    write("e", "e file\n");
    commit_all();
    const auto store = open_roomy();
    ASSERT_TRUE(store);
    const std::string before = capture_tree(*store);
    write("b.txt", "agent\n");
    // With c.txt deleted by the turn, the restore has to create it again, and whatever the user
    // has put at that path since would be lost.
    remove("c.txt");
    remove("e");
    write("e/agent.txt", "agent\n");
    const std::string after = capture_tree(*store);
    write("a.txt", "user edit elsewhere\n");
    c.user_change(*this);
    // Taken after the user's change, so the last check shows that a refused restore left both the
    // agent's and the user's work in place.
    const Files changed = workspace_files();

    auto receipt = store->restore(before, after);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().display(), Error(Error::WorkspaceChanged{c.refused}).display());
    EXPECT_EQ(workspace_files(), changed);
  }
}

TEST_F(RestoreTest, EditsToOtherFilesDoNotBlockARestore) {
  init_repository();
  write("a.txt", "a\n");
  write("b.txt", "b\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);
  write("b.txt", "agent\n");
  const std::string after = capture_tree(*store);
  // This differs from the after tree too, but before and after hold the same a.txt, so the restore
  // has no need to write it.
  write("a.txt", "user\n");

  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(workspace_files(), (Files{{"a.txt", "user\n"}, {"b.txt", "b\n"}}));
}

TEST_F(RestoreTest, PathsThatLookLikePatternsRestoreOnlyThemselves) {
  init_repository();
  // Read as git pathspecs, ":!x" would mean everything except x, "*.c" would take in a.c and
  // "[ab].txt" would take in a.txt, while "-n" looks like an option.
  const std::vector<std::string> names = {":!x", "*.c", "a.c", "x", "[ab].txt", "a.txt", "-n"};
  for (const std::string& name : names) write(name, name + " v1\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);
  // Only the four odd names change in the turn; a.c, x and a.txt stay equal in both trees.
  for (const std::string name : {":!x", "*.c", "[ab].txt", "-n"}) write(name, "agent\n");
  const std::string after = capture_tree(*store);
  // The user's edits to files the patterns would match.
  write("a.c", "user\n");
  write("x", "user\n");
  write("a.txt", "user\n");

  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(workspace_files(), (Files{{":!x", ":!x v1\n"},
                                      {"*.c", "*.c v1\n"},
                                      {"a.c", "user\n"},
                                      {"x", "user\n"},
                                      {"[ab].txt", "[ab].txt v1\n"},
                                      {"a.txt", "user\n"},
                                      {"-n", "-n v1\n"}}));
}

TEST_F(RestoreTest, CompensateWritesChosenFilesWithoutAConflictCheck) {
  init_repository();
  write("a.txt", "a\n");
  write("dir/b.txt", "b\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string tree = capture_tree(*store);
  write("a.txt", "changed\n");
  write("dir/b.txt", "changed\n");
  write("new.txt", "not in the tree\n");

  // "./a.txt" is accepted and matches the tree's "a.txt". new.txt is not in the tree, so bringing
  // it back to that state means deleting it. dir/b.txt also differs but is not named, so it keeps
  // its change.
  ASSERT_TRUE(store->compensate(tree, {"./a.txt", "new.txt"}));
  EXPECT_EQ(workspace_files(), (Files{{"a.txt", "a\n"}, {"dir/b.txt", "changed\n"}}));

  // "dir/../a.txt" would end up inside the workspace and is refused all the same: a parent step is
  // not resolved first. The empty path and "." name no file.
  for (const std::string bad : {"../outside", "/etc/passwd", "", ".", "dir/../a.txt"}) {
    SCOPED_TRACE(bad);
    auto refused = store->compensate(tree, {bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(Error::UnsafePath{bad}));
  }

  // A deletion never follows a link out of the workspace.
  const stdfs::path outside = root_dir() / "outside";
  stdfs::create_directories(outside);
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the deletion is tried.
  std::ofstream(outside / "victim.txt") << "keep";
  stdfs::create_directory_symlink(outside, workspace() / "link");
  // The tree has no such path, so this asks for a deletion, and following the link would remove
  // the file outside.
  auto through_link = store->compensate(tree, {"link/victim.txt"});
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), Error(Error::UnsafePath{"link/victim.txt"}));
  EXPECT_TRUE(stdfs::exists(outside / "victim.txt"));
}

TEST_F(RestoreTest, ASubmodulesEmptyFolderGoesAndOneHoldingFilesStays) {
  init_repository();
  write("a.txt", "a\n");
  add_submodule("sub");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  // A submodule is kept as its commit: a restore that brings it back can only make its folder,
  // and an undo then deletes that folder again.
  const std::string with = capture_tree(*store);
  remove("sub");
  const std::string without = capture_tree(*store);
  // Guards the premise: if captures left the submodule out, the restore below would have nothing
  // to bring back.
  ASSERT_NE(with, without);

  for (const bool holds_a_file : {false, true}) {
    SCOPED_TRACE(holds_a_file ? "the folder holds a file" : "the folder is empty");
    // Both rounds must start from the state without the submodule, so this also checks what the
    // first round's undo left.
    ASSERT_EQ(capture_tree(*store), without);
    auto receipt = store->restore(with, without);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->paths, std::vector<std::string>{"sub"});
    ASSERT_TRUE(stdfs::is_directory(workspace() / "sub"));
    // Written after the restore took its pre_restore_tree, so that tree cannot hold the file
    // either.
    if (holds_a_file) write("sub/mine.txt", "no tree has this\n");

    auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
    if (!holds_a_file) {
      ASSERT_TRUE(undone) << undone.error().display();
      EXPECT_FALSE(stdfs::exists(workspace() / "sub"));
      continue;
    }
    // Its files are in no tree, so nothing could bring them back: the undo refuses.
    ASSERT_FALSE(undone);
    EXPECT_EQ(read_file(workspace() / "sub" / "mine.txt"), "no tree has this\n");
    remove("sub");
  }
}

TEST_F(RestoreTest, AFailedWriteWhoseUndoSucceedsReturnsTheFirstErrorUnchanged) {
  init_repository();
  write("a.txt", "before\n");
  write("ro/keep.txt", "kept\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);
  write("a.txt", "after\n");
  // Created during the turn, so going back means deleting it, which needs write access to the
  // folder ro and not to the file.
  write("ro/new.txt", "new\n");
  const std::string after = capture_tree(*store);
  const Files after_files = workspace_files();

  // The restore cannot delete ro/new.txt; the undo rewrites only what it changed, which is
  // nothing, so it needs no change in the frozen folder either.
  const FrozenFolder frozen(workspace() / "ro");
  // Without a frozen folder the deletion would simply succeed and the test would prove nothing, so
  // it is skipped with the reason.
  if (!frozen.why_not().empty()) GTEST_SKIP() << frozen.why_not();
  auto receipt = store->restore(before, after);
  ASSERT_FALSE(receipt);
  // The expected errno is the one the probe met, so the check holds for an ordinary user and for
  // root alike.
  EXPECT_EQ(receipt.error(), Error::io(workspace() / "ro/new.txt", frozen.refusal()))
      << receipt.error().display();
  EXPECT_EQ(workspace_files(), after_files);
}

TEST_F(RestoreTest, TooLittleFreeDiskStopsARestoreBeforeItCaptures) {
  init_repository();
  write("a.txt", "a");
  commit_all();
  auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string tree = capture_tree(*store);
  // The store with ample space is dropped here; each round below opens its own with a simulated
  // amount.
  store.reset();
  write("a.txt", "changed");

  // Having exactly the floor is already too little, and an amount that cannot be determined is
  // treated like a full disk.
  for (const std::optional<std::uint64_t> space :
       {std::optional<std::uint64_t>(DISK_FLOOR_BYTES), std::optional<std::uint64_t>(0),
        std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(space ? std::to_string(*space) : "unknown");
    CheckpointOptions options;
    options.available_space = [space](const stdfs::path&) {
      return space;
    };
    auto tight = open(std::move(options));
    // Opening succeeds whatever the space is; the refusal comes only from the restore.
    ASSERT_TRUE(tight);
    // Even a restore with no paths to write is refused, since it would still have to store a
    // capture.
    auto refused = (*tight)->restore(tree, tree);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "insufficient free disk for a safe rewind (need \u22652 GiB)");
    // a.txt has changed since the first capture, so a new capture would have pinned a second tree.
    // The single pin shows that none was made.
    EXPECT_EQ(store_refs(), (std::vector<std::string>{std::string(kPinRefPrefix) + tree}));
  }
}

TEST_F(RestoreTest, ARestoreWhoseContentsWerePrunedFromTheProjectFailsBeforeWriting) {
  struct Case {
    std::string_view name;
    // An untracked file makes the captured tree one the project's repository never had, so only
    // the contents of the tracked files are lost; without it the tree itself is.
    bool untracked_file;
    // The part of the message that tells the two losses apart; the rest of the text is common to
    // both.
    std::string_view cause;
  };
  const std::vector<Case> cases = {
      {"the tree itself was pruned", false, "cannot be read"},
      {"only the contents were pruned", true, "missing contents of a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write("a.txt", "only in the project's repository\n");
    write("b.txt", "b\n");
    commit_all();
    // Has to exist before the first capture, since it is what gives the before tree an id the
    // project's repository does not know.
    if (c.untracked_file) write("loose.txt", "loose\n");
    const auto store = open_roomy();
    ASSERT_TRUE(store);
    // Seeded from the project's index: the store keeps no copy of the tracked contents.
    const std::string before = capture_tree(*store);
    write("a.txt", "agent\n");
    write("b.txt", "agent\n");
    const std::string after = capture_tree(*store);
    // The user rewrites the commit and prunes the old contents.
    git({"commit", "--quiet", "--amend", "-a", "-m", "rewritten"});
    // The reflog would otherwise keep the replaced commit reachable, and the collection would
    // spare its contents.
    git({"reflog", "expire", "--expire=now", "--all"});
    // Pruning now skips git's usual grace period for unreachable objects, so the old contents are
    // gone at once.
    git({"gc", "--quiet", "--prune=now"});
    const Files changed = workspace_files();

    auto receipt = store->restore(before, after);
    ASSERT_FALSE(receipt);
    const std::string text = receipt.error().display();
    EXPECT_NE(text.find("objects are neither in the store nor in the project's repository"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    // The loss has to be found before the first write; otherwise b.txt or a.txt could be left half
    // restored.
    EXPECT_EQ(workspace_files(), changed);
  }
}

}  // namespace
}  // namespace vintrel::session
