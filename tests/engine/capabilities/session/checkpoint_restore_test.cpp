#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
#include "tests/engine/capabilities/session/checkpoint_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using testing::CheckpointFixture;
using testing::Files;
using Error = WorkspaceCheckpointError;

RewindPoint point(std::uint64_t turn, std::optional<std::string> before,
                  std::optional<std::string> after) {
  RewindPoint made;
  made.turn_id = turn;
  made.prompt_number = turn;
  made.before_tree = std::move(before);
  made.after_tree = std::move(after);
  return made;
}

// The bytes git reads from a "--pathspec-from-file=- --pathspec-file-nul" list of `paths`.
std::string records(const std::vector<std::string>& paths) {
  return nul_terminated(paths);
}

class RestoreTest : public CheckpointFixture {
 public:
  // A store on a file system with room to spare, whatever the test machine has.
  std::unique_ptr<WorkspaceCheckpoint> open_roomy() const {
    CheckpointOptions options;
    options.available_space = [](const stdfs::path&) {
      return std::optional<std::uint64_t>(DISK_FLOOR_BYTES + 1);
    };
    auto store = open(std::move(options));
    EXPECT_TRUE(store) << (store ? "" : store.error().display());
    return store ? std::move(*store) : nullptr;
  }

  // An empty repository and no store, for the next case of a table.
  void start_over() const {
    stdfs::remove_all(workspace());
    stdfs::remove_all(store_dir());
    stdfs::create_directories(workspace());
    init_repository();
  }

  // Every file of the workspace outside ".git", links as "-> target".
  Files workspace_files() const {
    Files files;
    for (auto it = stdfs::recursive_directory_iterator(workspace());
         it != stdfs::recursive_directory_iterator(); ++it) {
      const std::string relative = it->path().lexically_relative(workspace()).generic_string();
      if (relative == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink()) {
        files[relative] = "-> " + stdfs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        files[relative] = read_file(it->path());
      }
    }
    return files;
  }

  // `workspace_files` with " +x" after the contents of an executable file.
  Files workspace_entries() const {
    Files files = workspace_files();
    for (auto& [path, shown] : files) {
      const stdfs::file_status status = stdfs::symlink_status(workspace() / path);
      if (status.type() == stdfs::file_type::regular &&
          (status.permissions() & stdfs::perms::owner_exec) != stdfs::perms::none) {
        shown += " +x";
      }
    }
    return files;
  }

  std::vector<std::string> store_refs() const {
    std::vector<std::string> refs;
    std::string listed = store_git({"for-each-ref", "--format=%(refname)"});
    for (std::size_t at = 0; at < listed.size();) {
      const std::size_t end = listed.find('\n', at);
      refs.push_back(listed.substr(at, end - at));
      at = end + 1;
    }
    return refs;
  }
};

TEST_F(RestoreTest, DiffListsEachChangedFileWithItsLineCounts) {
  init_repository();
  write("keep.txt", "same\n");
  write("edit.txt", "one\ntwo\nthree\n");
  write("old name.txt", "moved\n");
  write("gone.txt", "a\nb\n");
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
  write("\xC3\xA9t\xC3\xA9/caf\xC3\xA9.txt", "x\ny\n");
  const std::string after = capture_tree(*store);

  auto changes = store->diff(before, after);
  ASSERT_TRUE(changes) << changes.error().display();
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
    auto compensated = store->compensate(bad, {"a.txt"});
    ASSERT_FALSE(compensated);
    EXPECT_EQ(compensated.error().display(), text);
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
  const Files before_files = workspace_files();

  // The agent's turn.
  write("modified.txt", "agent\n");
  remove("deleted.txt");
  write("created.txt", "agent made this\n");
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
  EXPECT_EQ(receipt->paths,
            (std::vector<std::string>{"created.txt", "deleted.txt", "folder", "folder/inner.txt",
                                      "modified.txt", "swap", "swap/nested.txt"}));
  Files restored = before_files;
  restored["untouched.txt"] = "user edit\n";
  restored[".env"] = "TOKEN=2\n";
  restored["out/build.log"] = "ignored, changed\n";
  EXPECT_EQ(workspace_files(), restored);

  auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
  ASSERT_TRUE(undone) << undone.error().display();
  Files compensated = after_files;
  compensated["untouched.txt"] = "user edit\n";
  compensated[".env"] = "TOKEN=2\n";
  compensated["out/build.log"] = "ignored, changed\n";
  EXPECT_EQ(workspace_files(), compensated);
}

TEST_F(RestoreTest, RestoreToTheExpectedTreeWritesNothingButStillCaptures) {
  init_repository();
  write("a.txt", "a");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string tree = capture_tree(*store);
  write("b.txt", "new since");

  auto receipt = store->restore(tree, tree);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_TRUE(receipt->paths.empty());
  EXPECT_NE(receipt->pre_restore_tree, tree);
  EXPECT_EQ(store_files(receipt->pre_restore_tree),
            (Files{{"a.txt", "a"}, {"b.txt", "new since"}}));
  EXPECT_EQ(workspace_files(), (Files{{"a.txt", "a"}, {"b.txt", "new since"}}));
}

TEST_F(RestoreTest, ChangesSinceTheExpectedTreeBlockTheRestoreAndNothingIsWritten) {
  struct Case {
    std::string_view name;
    std::function<void(const RestoreTest&)> user_change;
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
         t.write("c.txt", std::string(UNTRACKED_FILE_LIMIT_BYTES + 1, 'x'));
       },
       {"c.txt"}},
      {"an ignored file where the restore writes back a deleted one",
       [](const RestoreTest& t) {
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
    remove("c.txt");
    remove("e");
    write("e/agent.txt", "agent\n");
    const std::string after = capture_tree(*store);
    write("a.txt", "user edit elsewhere\n");
    c.user_change(*this);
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
  write("a.txt", "user\n");

  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(workspace_files(), (Files{{"a.txt", "user\n"}, {"b.txt", "b\n"}}));
}

TEST_F(RestoreTest, PathsThatLookLikePatternsRestoreOnlyThemselves) {
  init_repository();
  const std::vector<std::string> names = {":!x", "*.c", "a.c", "x", "[ab].txt", "a.txt", "-n"};
  for (const std::string& name : names) write(name, name + " v1\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);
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

  ASSERT_TRUE(store->compensate(tree, {"./a.txt", "new.txt"}));
  EXPECT_EQ(workspace_files(), (Files{{"a.txt", "a\n"}, {"dir/b.txt", "changed\n"}}));

  for (const std::string bad : {"../outside", "/etc/passwd", "", ".", "dir/../a.txt"}) {
    SCOPED_TRACE(bad);
    auto refused = store->compensate(tree, {bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(Error::UnsafePath{bad}));
  }

  // A deletion never follows a link out of the workspace.
  const stdfs::path outside = root_dir() / "outside";
  stdfs::create_directories(outside);
  std::ofstream(outside / "victim.txt") << "keep";
  stdfs::create_directory_symlink(outside, workspace() / "link");
  auto through_link = store->compensate(tree, {"link/victim.txt"});
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), Error(Error::UnsafePath{"link/victim.txt"}));
  EXPECT_TRUE(stdfs::exists(outside / "victim.txt"));
}

TEST_F(RestoreTest, TooLittleFreeDiskStopsARestoreBeforeItCaptures) {
  init_repository();
  write("a.txt", "a");
  commit_all();
  auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string tree = capture_tree(*store);
  store.reset();
  write("a.txt", "changed");

  for (const std::optional<std::uint64_t> space :
       {std::optional<std::uint64_t>(DISK_FLOOR_BYTES), std::optional<std::uint64_t>(0),
        std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(space ? std::to_string(*space) : "unknown");
    CheckpointOptions options;
    options.available_space = [space](const stdfs::path&) {
      return space;
    };
    auto tight = open(std::move(options));
    ASSERT_TRUE(tight);
    auto refused = (*tight)->restore(tree, tree);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "insufficient free disk for a safe rewind (need \u22652 GiB)");
    EXPECT_EQ(store_refs(), (std::vector<std::string>{std::string(kPinRefPrefix) + tree}));
  }
}

TEST_F(RestoreTest, ARestoreWhoseContentsWerePrunedFromTheProjectFailsBeforeWriting) {
  struct Case {
    std::string_view name;
    // An untracked file makes the captured tree one the project's repository never had, so only
    // the contents of the tracked files are lost; without it the tree itself is.
    bool untracked_file;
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
    git({"reflog", "expire", "--expire=now", "--all"});
    git({"gc", "--quiet", "--prune=now"});
    const Files changed = workspace_files();

    auto receipt = store->restore(before, after);
    ASSERT_FALSE(receipt);
    const std::string text = receipt.error().display();
    EXPECT_NE(text.find("objects are neither in the store nor in the project's repository"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(workspace_files(), changed);
  }
}

TEST_F(RestoreTest, NonAsciiNamesAreCheckedRestoredAndCompensatedByTheirOwnBytes) {
  const std::string cafe = "\xC3\xA9t\xC3\xA9/caf\xC3\xA9.txt";      // été/café.txt
  const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC.md";           // 日本.md
  const std::string created = "\xC3\xBCn\xC3\xAF/\xE6\x96\xB0.txt";  // ünï/新.txt
  const std::string naive = "na\xC3\xAFve.txt";                      // naïve.txt
  init_repository();
  write(cafe, "caf\xC3\xA9 v1\n");
  write(nihon, "\xE6\x97\xA5\xE6\x9C\xAC\n");
  write(naive, "naive v1\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);
  const Files before_files = workspace_files();
  write(cafe, "agent\n");
  remove(nihon);
  write(created, "agent made this\n");
  const std::string after = capture_tree(*store);
  const Files after_files = workspace_files();
  write(naive, "user\n");

  // The user's edit of a file the restore would write is named by its own text.
  write(cafe, "user\n");
  auto refused = store->restore(before, after);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "workspace changed after checkpoint: " + cafe);
  EXPECT_EQ(read_file(workspace() / cafe), "user\n");
  EXPECT_TRUE(stdfs::exists(workspace() / created));
  write(cafe, "agent\n");

  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->paths, (std::vector<std::string>{cafe, created, nihon}));
  Files restored = before_files;
  restored[naive] = "user\n";
  EXPECT_EQ(workspace_files(), restored);
  Files pre_restore = after_files;
  pre_restore[naive] = "user\n";
  EXPECT_EQ(store_files(receipt->pre_restore_tree), pre_restore);

  auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
  ASSERT_TRUE(undone) << undone.error().display();
  EXPECT_EQ(workspace_files(), pre_restore);
}

TEST_F(RestoreTest, RestoreAndCompensationCarryModesLinksFolderSwapsAndOddNames) {
  // Each case starts from "keep.txt" and its own files, lets the agent change them, and restores.
  struct Case {
    std::string_view name;
    std::function<void(const RestoreTest&)> original;
    std::function<void(const RestoreTest&)> agent;
  };
  const auto executable = [](const RestoreTest& t, std::string_view path, bool on) {
    stdfs::permissions(t.workspace() / path, stdfs::perms::owner_exec,
                       on ? stdfs::perm_options::add : stdfs::perm_options::remove);
  };
  const auto link = [](const RestoreTest& t, std::string_view path, std::string_view target) {
    t.remove(path);
    stdfs::create_symlink(std::string(target), t.workspace() / path);
  };
  const std::string newline = "new\nline.txt";
  const std::string latin1 = "caf\xE9 dir/\xFF.txt";
  const std::vector<Case> cases = {
      {"a file made executable", [](const RestoreTest& t) { t.write("run.sh", "echo\n"); },
       [&](const RestoreTest& t) { executable(t, "run.sh", true); }},
      {"an executable made plain and edited",
       [&](const RestoreTest& t) {
         t.write("run.sh", "echo\n");
         executable(t, "run.sh", true);
       },
       [&](const RestoreTest& t) {
         t.write("run.sh", "echo agent\n");
         executable(t, "run.sh", false);
       }},
      {"a file replaced by a link", [](const RestoreTest& t) { t.write("l", "a file\n"); },
       [&](const RestoreTest& t) { link(t, "l", "keep.txt"); }},
      {"a link replaced by a file", [&](const RestoreTest& t) { link(t, "l", "keep.txt"); },
       [](const RestoreTest& t) {
         t.remove("l");
         t.write("l", "now a file\n");
       }},
      {"a link pointed elsewhere, one deleted, one created",
       [&](const RestoreTest& t) {
         link(t, "l", "keep.txt");
         link(t, "gone", "keep.txt");
       },
       [&](const RestoreTest& t) {
         link(t, "l", "missing.txt");
         t.remove("gone");
         link(t, "made", "keep.txt");
       }},
      {"a file replaced by a deep folder", [](const RestoreTest& t) { t.write("a", "a file\n"); },
       [](const RestoreTest& t) {
         t.remove("a");
         t.write("a/b/c.txt", "deep\n");
         t.write("a/d.txt", "shallow\n");
       }},
      {"a deep folder replaced by a file",
       [](const RestoreTest& t) {
         t.write("a/b/c.txt", "deep\n");
         t.write("a/d.txt", "shallow\n");
       },
       [](const RestoreTest& t) {
         t.remove("a");
         t.write("a", "a file\n");
       }},
      {"a folder emptied, its sibling folder kept",
       [](const RestoreTest& t) {
         t.write("x/one.txt", "1\n");
         t.write("x/two.txt", "2\n");
         t.write("y/three.txt", "3\n");
       },
       [](const RestoreTest& t) { t.remove("x"); }},
      {"names with spaces, a new line, a tab and bytes that are not UTF-8",
       [&](const RestoreTest& t) {
         t.write("with space.txt", "v1\n");
         t.write(newline, "v1\n");
         t.write("tab\there/x.txt", "v1\n");
         t.write(latin1, "v1\n");
       },
       [&](const RestoreTest& t) {
         t.write("with space.txt", "agent\n");
         t.remove(newline);
         t.remove("tab\there");
         t.write("tab\there", "now a file\n");
         t.write(latin1, "agent\n");
         t.write("caf\xE9 dir/new\n\xFE", "agent\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write("keep.txt", "keep\n");
    c.original(*this);
    commit_all();
    const auto store = open_roomy();
    ASSERT_TRUE(store);
    const std::string before = capture_tree(*store);
    const Files before_files = workspace_entries();
    c.agent(*this);
    const std::string after = capture_tree(*store);
    const Files after_files = workspace_entries();
    ASSERT_NE(before_files, after_files);

    auto receipt = store->restore(before, after);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(workspace_entries(), before_files);
    EXPECT_EQ(capture_tree(*store), before);
    auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ(workspace_entries(), after_files);
    EXPECT_EQ(capture_tree(*store), after);
  }
}

TEST_F(RestoreTest, AnUncapturedFileWhereTheRestoreWritesAFolderBackBlocksIt) {
  // The original has "d/x.txt"; the user's own file "d" at the end is one no capture keeps.
  struct Case {
    std::string_view name;
    std::function<void(const RestoreTest&)> agent;
    std::function<void(const RestoreTest&)> user;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"the agent deleted the folder", [](const RestoreTest& t) { t.remove("d"); }, nullptr,
       {"d"}},
      {"the agent edited the file, the user deleted the folder",
       [](const RestoreTest& t) { t.write("d/x.txt", "agent\n"); },
       [](const RestoreTest& t) { t.remove("d"); }, {"d", "d/x.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write("d/x.txt", "x\n");
    commit_all();
    const auto store = open_roomy();
    ASSERT_TRUE(store);
    const std::string before = capture_tree(*store);
    c.agent(*this);
    const std::string after = capture_tree(*store);
    if (c.user) c.user(*this);
    write(".gitignore", "d\n");
    write("d", "ignored but the user's\n");
    const Files changed = workspace_files();

    auto receipt = store->restore(before, after);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().display(), Error(Error::WorkspaceChanged{c.refused}).display());
    EXPECT_EQ(workspace_files(), changed);
  }
}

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

TEST_F(RestoreTest, FilesTheProjectStoresConvertedAreCapturedAndRestoredWithTheirOwnBytes) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> config;
    std::string attributes;
    std::string path;
    std::string content;
    // Whether the project's index may still seed the store (it may not with "core.autocrlf").
    bool seeded;
  };
  const std::vector<Case> cases = {
      {"a clean and smudge filter, as Git LFS has",
       {{"filter.fake-lfs.clean", "printf 'pointer size '; wc -c"},
        {"filter.fake-lfs.smudge", "cat"}},
       "*.bin filter=fake-lfs\n",
       "assets/data.bin",
       std::string("large\x01\x02\0binary contents\n", 24),
       true},
      {"line endings converted to the repository's",
       {},
       "*.txt text eol=crlf\n",
       "crlf.txt",
       "one\r\ntwo\r\n",
       true},
      {"text detected automatically", {}, "* text=auto\n", "auto.txt", "one\r\ntwo\r\n", true},
      {"an ident keyword", {}, "*.c ident\n", "id.c", "/* $Id: 0123456789 $ */\n", true},
      {"a working-tree encoding",
       {},
       "*.u16 working-tree-encoding=UTF-16LE\n",
       "utf16.u16",
       std::string("h\0i\0\n\0", 6),
       true},
      {"core.autocrlf", {{"core.autocrlf", "true"}}, "", "windows.txt", "one\r\ntwo\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    for (const auto& [key, value] : c.config) git({"config", key, value});
    if (!c.attributes.empty()) write(".gitattributes", c.attributes);
    write("plain.txt", "plain\n");
    write(c.path, c.content);
    // Older than the index that "git add" writes: the entries' stat data match, so nothing makes
    // git look at the files' contents again.
    const auto past = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const std::string& name :
         {std::string(".gitattributes"), std::string("plain.txt"), c.path}) {
      if (stdfs::exists(workspace() / name)) stdfs::last_write_time(workspace() / name, past);
    }
    commit_all();
    ASSERT_NE(git({"cat-file", "blob", ":" + c.path}), c.content) << "git stored it unconverted";

    const auto store = open_roomy();
    ASSERT_TRUE(store);
    kelvane::testing::LogCapture logs;
    const std::string before = capture_tree(*store);
    EXPECT_EQ(logs.count("workspace checkpoint seeded from repository index"), c.seeded ? 1u : 0u);
    Files expected{{"plain.txt", "plain\n"}, {c.path, c.content}};
    if (!c.attributes.empty()) expected[".gitattributes"] = c.attributes;
    EXPECT_EQ(store_files(before), expected);

    write(c.path, "the agent's version\n");
    const std::string after = capture_tree(*store);
    auto receipt = store->restore(before, after);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->paths, (std::vector<std::string>{c.path}));
    EXPECT_EQ(workspace_files(), expected);
  }
}

TEST_F(RestoreTest, ATrackedNameThatIsNotUtf8IsCapturedRestoredAndCompensated) {
  const std::string latin1 = "caf\xE9.txt";      // "café.txt" in Latin-1
  const std::string folder = "d\xFF/inner.txt";  // a folder name that is no UTF-8 either
  init_repository();
  write(latin1, "latin-1 v1\n");
  write(folder, "inner v1\n");
  write("plain.txt", "plain\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  kelvane::testing::LogCapture logs;
  const std::string before = capture_tree(*store);
  EXPECT_EQ(logs.count("workspace checkpoint seeded from repository index"), 1u);
  const Files before_files = workspace_files();
  EXPECT_EQ(store_files(before), before_files);

  write(latin1, "agent\n");
  remove("d\xFF");
  write("new\xE9.txt", "agent made this\n");
  const std::string after = capture_tree(*store);
  const Files after_files = workspace_files();
  EXPECT_EQ(store_files(after), after_files);
  // An unchanged workspace captures the same tree again.
  EXPECT_EQ(capture_tree(*store), after);

  // A conflict names the file by its bytes; its text replaces what is not UTF-8.
  write(latin1, "user\n");
  auto refused = store->restore(before, after);
  ASSERT_FALSE(refused);
  const auto* changed = refused.error().get_if<Error::WorkspaceChanged>();
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->paths, (std::vector<std::string>{latin1}));
  EXPECT_EQ(refused.error().display(), "workspace changed after checkpoint: caf\xEF\xBF\xBD.txt");
  write(latin1, "agent\n");

  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->paths, (std::vector<std::string>{latin1, folder, "new\xE9.txt"}));
  EXPECT_EQ(workspace_files(), before_files);
  auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
  ASSERT_TRUE(undone) << undone.error().display();
  EXPECT_EQ(workspace_files(), after_files);
}

// ---------------------------------------------------------------------------------------------
// A `git` first on PATH that logs the arguments of every run and the standard input of every
// checkout, then runs the real git. The checkouts listed in "failing" (numbered from 1) report a
// failure after git has written their files, as a checkout that breaks off part-way does.

class LoggedGitTest : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    if (IsSkipped()) return;
    const auto real_git = kelvane::testing::find_program("git");
    ASSERT_TRUE(real_git);
    const stdfs::path bin = root_dir() / "bin";
    stdfs::create_directories(bin);
    forget_runs();
    std::string script = R"(#!/bin/sh
dir='@LOG@'
printf '%s\0' "$#" "$@" >> "$dir/argv"
sub=; skip=
for arg in "$@"; do
  if [ -n "$skip" ]; then skip=; continue; fi
  case "$arg" in -c|-C) skip=1 ;; -*) ;; *) sub=$arg; break ;; esac
done
[ "$sub" = checkout ] || exec '@GIT@' "$@"
n=$(( $(cat "$dir/checkouts" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/checkouts"
cat > "$dir/checkout-$n.stdin"
case " $(cat "$dir/failing" 2>/dev/null) " in
  *" $n "*) '@GIT@' "$@" < "$dir/checkout-$n.stdin" 2>/dev/null || exit
            echo "error: checkout $n refused" >&2; exit 1 ;;
esac
exec '@GIT@' "$@" < "$dir/checkout-$n.stdin"
)";
    for (const auto& [placeholder, value] :
         {std::pair{std::string_view("@LOG@"), log_dir().string()},
          std::pair{std::string_view("@GIT@"), real_git->string()}}) {
      for (std::size_t at; (at = script.find(placeholder)) != std::string::npos;) {
        script.replace(at, placeholder.size(), value);
      }
    }
    std::ofstream(bin / "git") << script;
    stdfs::permissions(bin / "git", stdfs::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

 public:
  stdfs::path log_dir() const { return root_dir() / "git-log"; }

  // Starts a new log: no runs, no checkouts, none failing.
  void forget_runs() const {
    stdfs::remove_all(log_dir());
    stdfs::create_directories(log_dir());
  }
  void fail_checkouts(std::string_view numbers) const {
    std::ofstream(log_dir() / "failing") << numbers;
  }

  // The arguments of every logged run, in order.
  std::vector<std::vector<std::string>> runs() const {
    const std::string log = read_file(log_dir() / "argv");
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\0', at);
      fields.push_back(log.substr(at, end - at));
      at = end + 1;
    }
    std::vector<std::vector<std::string>> out;
    for (std::size_t at = 0; at < fields.size();) {
      const std::size_t count = std::stoul(fields[at]);
      out.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(at + 1),
                       fields.begin() + static_cast<std::ptrdiff_t>(at + 1 + count));
      at += 1 + count;
    }
    return out;
  }
  int checkouts() const {
    const std::string count = read_file(log_dir() / "checkouts");
    return count.empty() ? 0 : std::stoi(count);
  }
  std::string checkout_input(int number) const {
    return read_file(log_dir() / ("checkout-" + std::to_string(number) + ".stdin"));
  }

 private:
  std::optional<ScopedEnv> path_;
};

TEST_F(LoggedGitTest, AWriteThatFailsPartWayIsUndoneFromThePreRestoreTree) {
  struct Case {
    std::string_view name;
    std::string_view failing;
    Error error;
    bool undone;
  };
  const std::string first = "workspace checkpoint git command failed: error: checkout 1 refused";
  const std::string second = "workspace checkpoint git command failed: error: checkout 2 refused";
  const std::vector<Case> cases = {
      {"the undo succeeds: the restore's own error comes back", "1",
       Error::Git{std::string(kGitOpCommand), "error: checkout 1 refused"}, true},
      {"the undo fails too: both errors come back", "1 2", Error::CompensationFailed{first, second},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write("modified.txt", "original\n");
    write("deleted.txt", "keep me\n");
    write("swap", "a file\n");
    write("folder/inner.txt", "inner\n");
    write("untouched.txt", "untouched\n");
    commit_all();
    const auto store = open_roomy();
    ASSERT_TRUE(store);
    const std::string before = capture_tree(*store);
    write("modified.txt", "agent\n");
    remove("deleted.txt");
    write("created.txt", "agent made this\n");
    remove("swap");
    write("swap/nested.txt", "now a folder\n");
    remove("folder");
    write("folder", "now a file\n");
    const std::string after = capture_tree(*store);
    write("untouched.txt", "user edit\n");
    const Files pre_restore_files = workspace_files();
    const std::string pre_restore = capture_tree(*store);
    forget_runs();
    fail_checkouts(c.failing);

    auto receipt = store->restore(before, after);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), c.error) << receipt.error().display();
    // The restore's checkout had its paths (and wrote them) before it failed; the undo ran one
    // of its own.
    EXPECT_EQ(checkout_input(1),
              records({"deleted.txt", "folder/inner.txt", "modified.txt", "swap"}));
    EXPECT_EQ(checkouts(), 2);
    if (!c.undone) continue;
    EXPECT_EQ(checkout_input(2),
              records({"created.txt", "folder", "modified.txt", "swap/nested.txt"}));
    EXPECT_EQ(workspace_files(), pre_restore_files);
    // The store's index agrees: the next capture finds the pre-restore workspace.
    fail_checkouts("");
    EXPECT_EQ(capture_tree(*store), pre_restore);
  }
}

TEST_F(LoggedGitTest, RestoredPathsReachGitOnlyThroughStandardInput) {
  init_repository();
  const std::vector<std::string> names = {"-n",      "--all",  ":!x",        "*.c",
                                          ":(top)y", "sub/-q", "a b[1].txt", "HEAD"};
  for (const std::string& name : names) write(name, name + " v1\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);
  const Files before_files = workspace_files();
  write("-n", "agent\n");
  write(":!x", "agent\n");
  write("--all", "agent\n");
  write("a b[1].txt", "agent\n");
  write("HEAD", "agent\n");
  remove("*.c");
  remove("sub");
  remove(":(top)y");
  write(":(top)y/new", "agent\n");
  const std::string after = capture_tree(*store);
  const Files after_files = workspace_files();
  forget_runs();

  auto diffed = store->diff(before, after);
  ASSERT_TRUE(diffed) << diffed.error().display();
  EXPECT_EQ(diffed->size(), 9u);
  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->paths.size(), 9u);
  EXPECT_EQ(workspace_files(), before_files);
  auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
  ASSERT_TRUE(undone) << undone.error().display();
  EXPECT_EQ(workspace_files(), after_files);

  // The paths went to the two checkouts as NUL-terminated records on standard input.
  ASSERT_EQ(checkouts(), 2);
  EXPECT_EQ(checkout_input(1),
            records({"*.c", "--all", "-n", ":!x", ":(top)y", "HEAD", "a b[1].txt", "sub/-q"}));
  EXPECT_EQ(checkout_input(2),
            records({"--all", "-n", ":!x", ":(top)y/new", "HEAD", "a b[1].txt"}));
  // And never as arguments: no argument is a restored path or, for names no option could
  // contain, holds one.
  const std::vector<std::vector<std::string>> logged = runs();
  ASSERT_FALSE(logged.empty());
  std::vector<std::string> leaked;
  for (const std::vector<std::string>& argv : logged) {
    const bool checkout = std::find(argv.begin(), argv.end(), "checkout") != argv.end();
    if (checkout) {
      EXPECT_NE(std::find(argv.begin(), argv.end(), "--pathspec-from-file=-"), argv.end());
      EXPECT_NE(std::find(argv.begin(), argv.end(), "--pathspec-file-nul"), argv.end());
    }
    for (const std::string& arg : argv) {
      for (const std::string& path : receipt->paths) {
        if (arg == path || (!path.starts_with('-') && arg.find(path) != std::string::npos)) {
          leaked.push_back(arg);
        }
      }
    }
  }
  EXPECT_EQ(leaked, std::vector<std::string>{});
}

}  // namespace
}  // namespace vintrel::session
