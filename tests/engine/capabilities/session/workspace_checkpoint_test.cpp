/*
 * Tests how a checkpoint store is created, reopened, refused and locked, with real git and real
 * directories. The first group opens stores for different workspaces and compares the files and
 * settings on disk, then captures trees under a hostile git configuration to show that contents
 * are stored byte for byte. The second group puts a logging wrapper in front of git and holds one
 * capture at its `write-tree` while other threads, handles or a child process try to capture as
 * well. The wrapper's log then tells which git commands ran at the same time.
 */
#include "engine/capabilities/session/workspace_checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/capabilities/session/checkpoint_paths.h"
#include "tests/engine/capabilities/session/checkpoint_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace vintrel::session {
namespace {

using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
namespace stdfs = std::filesystem;
using testing::CheckpointFixture;
using testing::Files;

class StoreTest : public CheckpointFixture {};

TEST_F(StoreTest, CreatesTheStoreLayoutForEachKindOfProject) {
  struct Case {
    std::string_view name;
    std::function<void(const StoreTest&)> prepare;
    // The two flags are separate because a linked work tree counts as a git work tree and still
    // gets no alternates file.
    bool git_worktree;
    bool alternates;
  };
  const std::vector<Case> cases = {
      {"repository", [](const StoreTest& f) { f.init_repository(); }, true, true},
      {"linked work tree",
       [](const StoreTest& f) {
         // The main repository lies beside the workspace, which is only a work tree of it. The
         // empty commit gives `worktree add` something to check out, and the workspace is removed
         // first so that git creates it afresh.
         const stdfs::path main = f.workspace().parent_path() / "main-repo";
         stdfs::create_directories(main);
         f.git({"init", "--quiet"}, {}, main);
         f.git({"commit", "--quiet", "--allow-empty", "-m", "one"}, {}, main);
         stdfs::remove_all(f.workspace());
         f.git({"worktree", "add", "--quiet", "--detach", f.workspace().string()}, {}, main);
       },
       true, false},
      {"plain folder", [](const StoreTest&) {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty workspace and no store. The main repository goes too, or the
    // linked case could meet leftovers of an earlier run.
    stdfs::remove_all(workspace());
    stdfs::remove_all(workspace().parent_path() / "main-repo");
    stdfs::remove_all(store_dir());
    stdfs::create_directories(workspace());
    c.prepare(*this);

    auto store = open();
    ASSERT_TRUE(store) << store.error().display();
    // The store reports the workspace with links resolved, so the expected path is resolved as
    // well.
    EXPECT_EQ((*store)->workspace(), stdfs::canonical(workspace()));
    EXPECT_EQ((*store)->git_dir(), store_dir());
    EXPECT_EQ((*store)->git_worktree(), c.git_worktree);

    EXPECT_EQ(store_git({"rev-parse", "--is-bare-repository"}), "true\n");
    // Line endings must be stored as they are; the next two settings make git track executable
    // bits and links.
    EXPECT_EQ(store_git({"config", "core.autocrlf"}), "false\n");
    EXPECT_EQ(store_git({"config", "core.filemode"}), "true\n");
    EXPECT_EQ(store_git({"config", "core.symlinks"}), "true\n");
    EXPECT_EQ(read_file(store_dir() / kVersionFileName), "vintrel-rewind-v1");
    EXPECT_EQ(read_file(store_dir() / "info" / "attributes"), kStoreAttributes);
    EXPECT_TRUE(stdfs::is_regular_file(store_dir() / kLockFileName));
    // An empty template: no sample hooks that a changed configuration could turn on.
    EXPECT_FALSE(stdfs::exists(store_dir() / "hooks"));
    const stdfs::path alternates = store_dir() / "objects" / "info" / "alternates";
    // The alternates file names the project's own object folder, which lets the store use objects
    // already there. In a linked work tree ".git" is a file, so there is no such folder below it.
    if (c.alternates) {
      EXPECT_EQ(read_file(alternates),
                stdfs::canonical(workspace() / ".git" / "objects").string() + "\n");
    } else {
      EXPECT_FALSE(stdfs::exists(alternates));
    }
  }
}

TEST_F(StoreTest, ReopeningKeepsTheStoreAndRefreshesTheAlternates) {
  init_repository();
  // The store object is a temporary and is gone after this line, so the second open works from
  // what is on disk.
  ASSERT_TRUE(open());
  // Hand edits that a second initialisation would undo.
  store_git({"config", "core.autocrlf", "input"});
  // The edits fall in two groups: the setting and the marker text must survive reopening, while
  // the alternates and the attributes are written again.
  std::ofstream(store_dir() / kVersionFileName) << "edited by hand";
  std::ofstream(store_dir() / "objects" / "info" / "alternates") << "/nowhere\n";
  // Left in place, this line would assign a filter to every path, so the attributes may not depend
  // on what was found on disk.
  std::ofstream(store_dir() / "info" / "attributes") << "* filter=lfs\n";

  auto reopened = open();
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(store_git({"config", "core.autocrlf"}), "input\n");
  EXPECT_EQ(read_file(store_dir() / kVersionFileName), "edited by hand");
  EXPECT_EQ(read_file(store_dir() / "objects" / "info" / "alternates"),
            stdfs::canonical(workspace() / ".git" / "objects").string() + "\n");
  EXPECT_EQ(read_file(store_dir() / "info" / "attributes"), kStoreAttributes);

  // A store that lost its marker gets it back.
  stdfs::remove(store_dir() / kVersionFileName);
  // An existing marker is kept whatever its text, as shown above; only an absent one is written
  // anew.
  ASSERT_TRUE(open());
  EXPECT_EQ(read_file(store_dir() / kVersionFileName), "vintrel-rewind-v1");
}

TEST_F(StoreTest, RefusesAStoreInsideTheWorkspaceAndAMissingWorkspace) {
  stdfs::create_directories(workspace() / "sub");
  stdfs::create_directories(root_dir() / "elsewhere");
  // The link lies outside the workspace but leads into it, so comparing the spelled paths alone
  // would accept a store below it.
  stdfs::create_symlink(workspace() / "sub", root_dir() / "elsewhere" / "link");
  const stdfs::path canonical = stdfs::canonical(workspace());
  std::ofstream(root_dir() / "a-file") << "not a folder";
  // A directory with the lock file's name makes opening the lock fail, whatever rights the test
  // runs with.
  stdfs::create_directories(root_dir() / "locked-store" / "operation.lock");

  struct Case {
    std::string_view name;
    stdfs::path workspace;
    stdfs::path store;
    std::string text;
  };
  // The messages quote the store path as the caller gave it, not resolved: the case with a link
  // expects the link's spelling, and the one with a trailing slash keeps the slash.
  const std::vector<Case> cases = {
      {"store directly inside", workspace(), canonical / ".store",
       "unsafe workspace checkpoint path: " + (canonical / ".store").string()},
      {"store deep inside, with a trailing slash", workspace(), canonical / "sub" / "s" / "",
       "unsafe workspace checkpoint path: " + (canonical / "sub" / "s" / "").string()},
      {"store through a link into the workspace", workspace(),
       root_dir() / "elsewhere" / "link" / "store",
       "unsafe workspace checkpoint path: " +
           (root_dir() / "elsewhere" / "link" / "store").string()},
      {"store is the workspace", workspace(), canonical,
       "unsafe workspace checkpoint path: " + canonical.string()},
      {"missing workspace", root_dir() / "missing", store_dir(),
       "workspace: No such file or directory"},
      {"store below a file", workspace(), root_dir() / "a-file" / "store",
       (root_dir() / "a-file" / "store").string() + ": Not a directory"},
      {"lock file that cannot be opened", workspace(), root_dir() / "locked-store",
       (root_dir() / "locked-store" / "operation.lock").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = WorkspaceCheckpoint::with_store(c.workspace, c.store);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), c.text);
  }
  // Refusing must happen before anything is created. The second path is where the store given
  // through the link would have ended up.
  EXPECT_FALSE(stdfs::exists(canonical / ".store"));
  EXPECT_FALSE(stdfs::exists(canonical / "sub" / "store"));

  // A sibling whose name merely begins with the workspace's is not inside it.
  const stdfs::path sibling = canonical.string() + "-store";
  EXPECT_TRUE(WorkspaceCheckpoint::with_store(workspace(), sibling));
  // Nor is a store whose path only spells its way through the workspace.
  const stdfs::path through = canonical / "sub" / ".." / ".." / "outside-store";
  auto outside = WorkspaceCheckpoint::with_store(workspace(), through);
  ASSERT_TRUE(outside) << outside.error().display();
  // The first ".." cancels "sub" and the second the workspace itself, so the store belongs beside
  // the workspace. Its HEAD shows that it was made there.
  EXPECT_TRUE(stdfs::exists(root_dir() / "outside-store" / "HEAD"));
}

TEST_F(StoreTest, TellsWhetherTheWorkspaceIsAGitWorkTree) {
  stdfs::create_directories(workspace() / "repo" / "inner");
  stdfs::create_directories(workspace() / "plain");
  git({"init", "--quiet"}, {}, workspace() / "repo");
  EXPECT_TRUE(ensure_git_worktree(workspace() / "repo", Clock::real()));
  // A folder below the top of a repository counts as well, not only the top itself.
  EXPECT_TRUE(ensure_git_worktree(workspace() / "repo" / "inner", Clock::real()));
  const auto plain = ensure_git_worktree(workspace() / "plain", Clock::real());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(), "code rewind requires a Git worktree");
  // Inside the repository's own folder git is not in a work tree.
  EXPECT_FALSE(ensure_git_worktree(workspace() / "repo" / ".git", Clock::real()));
}

TEST_F(StoreTest, ReportsGitFailuresWithGitsOwnText) {
  write("a.txt", "alpha\n");
  auto store = open();
  ASSERT_TRUE(store) << store.error().display();
  // Damaged after the store was opened, so that opening succeeds and the capture is what meets the
  // bad index.
  std::ofstream(store_dir() / kIndexFileName) << "not an index";
  auto tree = (*store)->capture();
  ASSERT_FALSE(tree);
  const std::string text = tree.error().display();
  EXPECT_TRUE(text.starts_with("workspace checkpoint git command failed: ")) << text;
  // Looks for one word only, since the exact wording of this message is git's own.
  EXPECT_NE(text.find("index"), std::string::npos) << text;
  // Git ends its error text with a newline, which has to be trimmed before the text goes into the
  // error.
  EXPECT_FALSE(text.ends_with("\n")) << text;

  const auto failed = (*store)->run_git({"cat-file", "-t", "0000"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "workspace checkpoint git command failed: fatal: Not a valid object name 0000");
}

TEST_F(StoreTest, RunsNoHookFilterOrMonitorOfTheUserAndIgnoresInheritedGitVariables) {
  init_repository();
  // Committed before the filters and line-ending settings exist, so the project's own objects hold
  // the original bytes.
  write("crlf.txt", "one\r\ntwo\r\n");
  write("plain.txt", "plain\n");
  commit_all();
  write("new.txt", "new\r\n");

  // From here on, every program git could be configured to run leaves a mark.
  const stdfs::path marks = root_dir() / "marks";
  stdfs::create_directories(marks);
  const stdfs::path hooks = root_dir() / "hooks";
  stdfs::create_directories(hooks);
  const auto script = [&](std::string_view name) {
    const stdfs::path path = root_dir() / name;
    // `cat` passes the contents through unchanged, so a filter that ran would not alter a stored
    // file; the mark is what gives it away.
    std::ofstream(path) << "#!/bin/sh\ntouch '" << (marks / name).string() << "'\ncat\n";
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path.string();
  };
  // Hooks get a script without `cat`, since they have no contents to hand on.
  for (std::string_view hook : {"post-index-change", "pre-auto-gc", "reference-transaction"}) {
    const stdfs::path path = hooks / hook;
    std::ofstream(path) << "#!/bin/sh\ntouch '" << (marks / hook).string() << "'\n";
    stdfs::permissions(path, stdfs::perms::owner_all);
  }
  // `autocrlf` would turn CRLF into LF on the way in, and `required` makes a failing filter an
  // error instead of letting git go on without it.
  std::ofstream(home() / ".gitconfig")
      << "[core]\n\thooksPath = " << hooks.string() << "\n\tfsmonitor = " << script("monitor")
      << "\n\tautocrlf = true\n[filter \"evil\"]\n\tclean = " << script("clean")
      << "\n\tsmudge = " << script("smudge") << "\n\trequired = true\n";
  // A second monitor in the repository's own configuration, because settings there take precedence
  // over those in the home folder.
  git({"config", "core.fsmonitor", script("repo-monitor")});
  // Applies to every path in the workspace: the filter, LF line endings and the expansion of $Id$.
  // The stored bytes must show none of these.
  write(".gitattributes", "* filter=evil text eol=lf ident\n");
  write("ident.txt", "$Id$\n");

  // These come after the test's own git calls, which they would otherwise lead astray. They name
  // paths that do not exist, so a git run that followed them could fail or create something there.
  ScopedEnv git_dir("GIT_DIR", (root_dir() / "decoy.git").string());
  ScopedEnv git_index("GIT_INDEX_FILE", (root_dir() / "decoy-index").string());
  ScopedEnv work_tree("GIT_WORK_TREE", (root_dir() / "decoy").string());

  auto store = open();
  ASSERT_TRUE(store) << store.error().display();
  std::string tree;
  tree = capture_tree(**store);
  // The second capture meets an index that already exists and a file that changed, a different
  // path through git from the first capture.
  write("plain.txt", "changed\n");
  tree = capture_tree(**store);
  ASSERT_FALSE(tree.empty());
  {
    // The test reads the tree back with git itself, so the decoys are cleared for this block and
    // return at its end. The configuration is removed as well, so that it cannot influence the
    // reading.
    ScopedEnv clear_dir("GIT_DIR", std::nullopt);
    ScopedEnv clear_index("GIT_INDEX_FILE", std::nullopt);
    ScopedEnv clear_tree("GIT_WORK_TREE", std::nullopt);
    stdfs::remove(home() / ".gitconfig");
    const Files files = store_files(tree);
    // The CRLF endings are still there, so neither `autocrlf` nor `eol=lf` took effect.
    EXPECT_EQ(files.at("crlf.txt"), "one\r\ntwo\r\n");
    EXPECT_EQ(files.at("new.txt"), "new\r\n");
    EXPECT_EQ(files.at("ident.txt"), "$Id$\n");
    EXPECT_EQ(files.at("plain.txt"), "changed\n");
  }
  EXPECT_TRUE(stdfs::is_empty(marks));
  // Git would have created an index or a repository here had it written where the inherited
  // variables point.
  EXPECT_FALSE(stdfs::exists(root_dir() / "decoy-index"));
  EXPECT_FALSE(stdfs::exists(root_dir() / "decoy.git"));
}

// ---------------------------------------------------------------------------------------------
// Locking. A wrapper in front of git logs when each git run starts and ends, and can hold the
// first "write-tree" until the test lets it go, so a test can keep one capture inside its locks.

class StoreLockTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip in the base class returns only from the base's SetUp, so it has to be checked before
    // going on.
    if (IsSkipped()) return;
    // Looked up before PATH changes, so the wrapper calls the real program by its full path and
    // not itself.
    const auto real_git = kelvane::testing::find_program("git");
    const stdfs::path bin = root_dir() / "bin";
    stdfs::create_directories(bin);
    stdfs::create_directories(gate());
    // Opening a FIFO blocks until the other side opens it, which gives a handshake without
    // polling: "entered" tells the test that a run is held, "release" lets it go. In the script
    // `mkdir` succeeds for one caller only, so just the first `write-tree` is held and later ones
    // pass.
    ASSERT_EQ(::mkfifo((gate() / "entered").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((gate() / "release").c_str(), 0600), 0);
    // Each line names the run's repository (the store's, or the project's own for a listing)
    // and the git command run in it: the argument after the store's work tree, or after the
    // project's folder.
    std::ofstream(bin / "git") << "#!/bin/sh\n"
                                  "case \" $* \" in *\" --git-dir=\"*) kind=store;; "
                                  "*) kind=workspace;; esac\n"
                                  "command=; previous=; before=\n"
                                  "for arg in \"$@\"; do case \"$previous\" in --work-tree=*) "
                                  "command=$arg;; esac\n"
                                  "  [ \"$before\" = -C ] && [ -z \"$command\" ] && command=$arg\n"
                                  "  before=$previous; previous=$arg; done\n"
                                  "echo \"start $$ $kind $command\" >> \"$CHECKPOINT_TEST_LOG\"\n"
                                  "case \" $* \" in *\" write-tree \"*)\n"
                                  "  if mkdir \"$CHECKPOINT_TEST_GATE/taken\" 2>/dev/null; then\n"
                                  "    echo in > \"$CHECKPOINT_TEST_GATE/entered\"\n"
                                  "    read go < \"$CHECKPOINT_TEST_GATE/release\"\n"
                                  "  fi;;\n"
                                  "esac\n"
                                  "'"
                               << real_git->string()
                               << "' \"$@\"\n"
                                  "status=$?\n"
                                  "echo \"end $$ $kind $command\" >> \"$CHECKPOINT_TEST_LOG\"\n"
                                  "exit $status\n";
    stdfs::permissions(bin / "git", stdfs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The scoped variables sit in optionals because their values depend on paths known only during
    // SetUp. They last until the fixture is destroyed.
    path_.emplace("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    log_env_.emplace("CHECKPOINT_TEST_LOG", log().string());
    gate_env_.emplace("CHECKPOINT_TEST_GATE", gate().string());

    init_repository();
    write("a.txt", "alpha\n");
    commit_all();
  }

  stdfs::path gate() const { return root_dir() / "gate"; }
  stdfs::path log() const { return root_dir() / "git.log"; }

  // Blocks until a git run sits in the gate.
  void wait_in_gate() const { EXPECT_EQ(read_file(gate() / "entered"), "in\n"); }
  // Blocks until the held run opens its end for reading, so it cannot come too early. With no run
  // held it would wait forever, so call it once, after `wait_in_gate`.
  void open_gate() const { std::ofstream(gate() / "release") << "go\n"; }

  // Every set of git commands in `kind`'s repository ("store" or "workspace") that was ever
  // under way at once, from the wrapper's log.
  std::set<std::multiset<std::string>> ran_together(std::string_view kind) const {
    std::istringstream lines(read_file(log()));
    // A multiset, since the same command running twice at once is just the overlap that has to be
    // seen.
    std::multiset<std::string> running;
    std::set<std::multiset<std::string>> together;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string event, pid, run_kind, command;
      fields >> event >> pid >> run_kind >> command;
      if (run_kind != kind) continue;
      if (event == "start") {
        running.insert(command);
        // Recording at each start is enough, because an end only makes the set smaller. The log
        // "start ls-files, start diff-files, end ls-files, end diff-files" yields {ls-files} and
        // {diff-files, ls-files}.
        together.insert(running);
      } else if (const auto found = running.find(command); found != running.end()) {
        // Erasing through the iterator removes one entry; erasing by name would drop every run of
        // that command.
        running.erase(found);
      }
    }
    return together;
  }

  // How many git runs have started so far.
  std::size_t runs_started() const {
    std::istringstream lines(read_file(log()));
    std::size_t started = 0;
    // The comparison adds 1 for a start line and 0 for an end line.
    for (std::string line; std::getline(lines, line);) started += line.starts_with("start ");
    return started;
  }

 private:
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> log_env_;
  std::optional<ScopedEnv> gate_env_;
};

TEST_F(StoreLockTest, HandlesAndThreadsNeverRunGitStepsTogether) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  // Drops the runs made by the setup and by opening the stores, so the log covers the captures
  // only. The wrapper appends and so creates the file again.
  stdfs::remove(log());

  std::optional<std::string> trees[3];
  // `value_or` turns a failed capture into an empty optional, the same as a capture without a
  // tree; the assertion after the joins catches both.
  std::jthread holder([&] { trees[0] = (*first)->capture().value_or(std::nullopt); });
  wait_in_gate();
  // The wrapper logs a start before it enters the gate, so the held `write-tree` is already
  // counted.
  const std::size_t started_by_the_holder = runs_started();
  // The second handle waits on the lock file; a thread sharing the first waits on its mutex.
  std::jthread other_handle([&] { trees[1] = (*second)->capture().value_or(std::nullopt); });
  // The second handle must be waiting on the lock file before the next thread starts, so that both
  // kinds of waiter are present.
  wait_for_lock_waiter();
  std::jthread same_handle([&] { trees[2] = (*first)->capture().value_or(std::nullopt); });
  // The holder runs nothing more while it is held, and the waiters have not begun.
  EXPECT_EQ(runs_started(), started_by_the_holder);
  // One release is enough: the other captures find the gate already taken and run through.
  open_gate();
  holder.join();
  other_handle.join();
  same_handle.join();

  // A capture lists the project beside its store steps, the store's index beside what changed
  // against it, and the project's index beside git's rules for the listing, but no two captures
  // meet.
  const std::pair<std::string_view, std::multiset<std::string>> overlaps[] = {
      {"store", {"diff-files", "ls-files"}}, {"workspace", {"config", "ls-files"}}};
  for (const auto& [kind, reads] : overlaps) {
    SCOPED_TRACE(kind);
    for (const auto& commands : ran_together(kind)) {
      // A set of one is a command running alone and is fine. A larger one must be exactly the
      // listed pair, so two captures reaching `write-tree` together would give {write-tree,
      // write-tree} and fail. The pair is allowed but not required, since its timing can vary.
      if (commands.size() > 1) {
        EXPECT_EQ(commands, reads);
      }
    }
  }
  // Read only after all three threads are joined, since each writes its own element.
  ASSERT_TRUE(trees[0] && trees[1] && trees[2]);
  // The workspace did not change between the captures, and a tree's id follows from its contents,
  // so all ids must agree.
  EXPECT_EQ(*trees[0], *trees[1]);
  EXPECT_EQ(*trees[0], *trees[2]);
}

TEST_F(StoreLockTest, AnotherProcessWaitsForTheLockFile) {
  auto first = open();
  ASSERT_TRUE(first);
  std::optional<std::string> tree;
  std::jthread holder([&] { tree = (*first)->capture().value_or(std::nullopt); });
  // Only now is the holder known to be inside its locks; a child started earlier could get them
  // first.
  wait_in_gate();

  // A program of its own, started afresh: a forked copy of this threaded process could only run
  // async-signal-safe code before an exec.
  const std::string program = kelvane::test_paths::kLockChild;
  const std::string workspace_arg = workspace().string();
  const std::string store_arg = store_dir().string();
  const std::string output = (gate() / "child-tree").string();
  // `posix_spawn` takes pointers to non-const characters and a closing null. The strings they
  // point into are named variables, so they outlive the call.
  std::vector<char*> argv = {
      const_cast<char*>(program.c_str()), const_cast<char*>(workspace_arg.c_str()),
      const_cast<char*>(store_arg.c_str()), const_cast<char*>(output.c_str()), nullptr};
  pid_t child = 0;
  // The child inherits this environment and with it the wrapper. The gate is already taken, so its
  // own `write-tree` will not be held.
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  wait_for_lock_waiter();
  int status = 0;
  // With WNOHANG, 0 means that the child is still running; its process id here would mean that it
  // had finished without waiting.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child did not wait";
  open_gate();
  holder.join();
  // This wait blocks until the child ends, which it can do only after the holder has let go of the
  // lock.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  // The child exits with 64 for wrong arguments, 2 if the store does not open and 3 if there is no
  // tree, so the status tells which step failed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(tree);
  // The child writes the id without a line end, so the file can be compared as it is.
  EXPECT_EQ(read_file(gate() / "child-tree"), *tree);
}

}  // namespace
}  // namespace vintrel::session
