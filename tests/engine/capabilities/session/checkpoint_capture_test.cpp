#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "tests/engine/capabilities/session/checkpoint_fixture.h"
#include "tests/support/log_capture.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::LogCapture;
using testing::CheckpointFixture;
using testing::Files;

constexpr std::string_view kSeeded = "workspace checkpoint seeded from repository index";

class CaptureTest : public CheckpointFixture {};

// One step of a workspace's life and the tree a capture must then produce.
struct Step {
  std::string_view name;
  std::function<void(const CaptureTest&)> change;
  Files expected;
};

TEST_F(CaptureTest, SeededThenIncrementalCapturesFollowTheWorkspace) {
  init_repository();
  write(".gitignore", "out/\n");
  write("a.txt", "alpha\n");
  write("dir/b.txt", "beta\n");
  write("\xC3\xBCnicode/\xE5\x90\x8D\xE5\x89\x8D.txt", "name\n");
  write("spaced name.txt", "spaces\n");
  write("docs/x.md", "docs\n");
  commit_all();
  write("untracked.txt", "loose\n");
  write("out/ignored.txt", "build output\n");

  const Files committed = {
      {".gitignore", "out/\n"},        {"a.txt", "alpha\n"},
      {"dir/b.txt", "beta\n"},         {"\xC3\xBCnicode/\xE5\x90\x8D\xE5\x89\x8D.txt", "name\n"},
      {"spaced name.txt", "spaces\n"}, {"docs/x.md", "docs\n"}};
  auto with = [](Files files, const Files& changes, const std::vector<std::string>& gone) {
    for (const auto& [path, content] : changes) files[path] = content;
    for (const auto& path : gone) files.erase(path);
    return files;
  };

  const std::vector<Step> steps = {
      {"first capture, seeded from the project index", [](const CaptureTest&) {},
       with(committed, {{"untracked.txt", "loose\n"}}, {})},
      {"modify a tracked file", [](const CaptureTest& f) { f.write("a.txt", "alpha two\n"); },
       with(committed, {{"untracked.txt", "loose\n"}, {"a.txt", "alpha two\n"}}, {})},
      {"create a file in a new folder",
       [](const CaptureTest& f) { f.write("new/deep/c.txt", "gamma\n"); },
       with(committed,
            {{"untracked.txt", "loose\n"}, {"a.txt", "alpha two\n"}, {"new/deep/c.txt", "gamma\n"}},
            {})},
      // Still in the project's index, so listed as tracked, but gone from disk.
      {"delete a tracked file", [](const CaptureTest& f) { f.remove("dir/b.txt"); },
       with(committed,
            {{"untracked.txt", "loose\n"}, {"a.txt", "alpha two\n"}, {"new/deep/c.txt", "gamma\n"}},
            {"dir/b.txt"})},
      {"delete an untracked file", [](const CaptureTest& f) { f.remove("untracked.txt"); },
       with(committed, {{"a.txt", "alpha two\n"}, {"new/deep/c.txt", "gamma\n"}}, {"dir/b.txt"})},
      {"replace a folder by a file of the same name",
       [](const CaptureTest& f) {
         f.remove("new");
         f.write("new", "now a file\n");
       },
       with(committed, {{"a.txt", "alpha two\n"}, {"new", "now a file\n"}}, {"dir/b.txt"})},
      {"replace a file by a folder of the same name",
       [](const CaptureTest& f) {
         f.remove("new");
         f.write("new/inner.txt", "a folder again\n");
       },
       with(committed, {{"a.txt", "alpha two\n"}, {"new/inner.txt", "a folder again\n"}},
            {"dir/b.txt"})},
      // The project's index still lists docs/x.md, so both names are staged in one update.
      {"replace a tracked folder by a file of the same name",
       [](const CaptureTest& f) {
         f.remove("docs");
         f.write("docs", "now a file\n");
       },
       with(committed,
            {{"a.txt", "alpha two\n"},
             {"new/inner.txt", "a folder again\n"},
             {"docs", "now a file\n"}},
            {"dir/b.txt", "docs/x.md"})},
  };

  LogCapture logs;
  auto store = open();
  ASSERT_TRUE(store) << store.error().display();
  std::string previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(*this);
    const std::string tree = capture_tree(**store);
    EXPECT_EQ(store_files(tree), step.expected);
    EXPECT_NE(tree, previous);
    previous = tree;
  }
  EXPECT_EQ(logs.count(kSeeded), 1u);
  // The project's repository is only read.
  EXPECT_EQ(git({"status", "--porcelain", "--", "a.txt"}), " M a.txt\n");
}

// One git run lists tracked and untracked files told apart by a tag in front of each name, so
// names that look like tags, or hold the bytes git's other listings quote, must come through it
// unchanged, whichever side they are on and however they change.
TEST_F(CaptureTest, NamesOfEveryKindKeepTheirBytesAndTheirSide) {
  const std::vector<std::string> names = {
      "tab\there.txt",       "line\nbreak.txt",    "bad\xFF\xFEname.txt", "? looks untracked.txt",
      "H looks tracked.txt", " leading space.txt", "dir name/sp ace.txt"};
  init_repository();
  write(".gitignore", "*.tmp\n");
  for (const std::string& name : names) write("tracked/" + name, "t " + name);
  write("forced.tmp", "tracked although ignored\n");
  git({"add", "-f", "forced.tmp"});
  commit_all();
  for (const std::string& name : names) write("loose/" + name, "u " + name);
  write("loose/skipped.tmp", "ignored\n");

  Files expected{{".gitignore", "*.tmp\n"}, {"forced.tmp", "tracked although ignored\n"}};
  for (const std::string& name : names) {
    expected["tracked/" + name] = "t " + name;
    expected["loose/" + name] = "u " + name;
  }
  auto store = open();
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store_files(capture_tree(**store)), expected);

  // Modified, deleted while still in the project's index, and deleted untracked: the store's own
  // listing must tell each apart by the same names.
  const std::vector<Step> steps = {
      {"modify every tracked file",
       [&](const CaptureTest& f) {
         for (const std::string& name : names) f.write("tracked/" + name, "t2 " + name);
       },
       {}},
      {"delete tracked and untracked files",
       [&](const CaptureTest& f) {
         for (const std::string& name : names) {
           f.remove("tracked/" + name);
           f.remove("loose/" + name);
         }
       },
       {}},
  };
  for (const std::string& name : names) expected["tracked/" + name] = "t2 " + name;
  const Files modified = expected;
  Files deleted{{".gitignore", "*.tmp\n"}, {"forced.tmp", "tracked although ignored\n"}};
  const Files* wanted[] = {&modified, &deleted};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    steps[i].change(*this);
    EXPECT_EQ(store_files(capture_tree(**store)), *wanted[i]);
  }
}

TEST_F(CaptureTest, AnUnmergedPathIsCapturedOnceFromTheWorkspace) {
  init_repository();
  write("f.txt", "base\n");
  commit_all();
  git({"checkout", "--quiet", "-b", "other"});
  write("f.txt", "other\n");
  commit_all("other");
  git({"checkout", "--quiet", "-"});
  write("f.txt", "mine\n");
  commit_all("mine");
  // The merge stops with the path in three stages of the index and conflict markers on disk.
  const auto ran = kelvane::testing::run_program(
      {kelvane::testing::find_program("git")->string(), "merge", "--quiet", "other"}, git_env(), {},
      workspace());
  ASSERT_NE(ran.exit_code, 0);
  const std::string on_disk = kelvane::testing::read_file(workspace() / "f.txt");
  ASSERT_NE(on_disk.find("<<<<<<<"), std::string::npos);

  auto store = open();
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store_files(capture_tree(**store)), (Files{{"f.txt", on_disk}}));
}

// The size a capture compares with the budget is kept between captures; whatever happens to the
// store in between, it must be the size a full walk finds.
TEST_F(CaptureTest, TheKeptStoreSizeFollowsEveryChangeOfTheStore) {
  init_repository();
  write("a.txt", "alpha\n");
  commit_all();
  auto store = open();
  ASSERT_TRUE(store) << store.error().display();
  const auto pad = [&](const stdfs::path& file, std::size_t bytes) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
  };
  const std::vector<std::pair<std::string_view, std::function<void()>>> steps = {
      {"nothing yet",
       [] {
       }},
      {"a capture",
       [&] {
         capture_tree(**store);
       }},
      {"a capture of a new file",
       [&] {
         write("b.txt", "beta\n");
         capture_tree(**store);
       }},
      {"an object written by another git",
       [&] {
         git({"--git-dir=" + store_dir().string(), "hash-object", "-w", "--stdin"}, "loose");
       }},
      {"a file in the store itself",
       [&] {
         pad(store_dir() / "pad.bin", 4096);
       }},
      {"a new folder deep down",
       [&] {
         pad(store_dir() / "deep" / "er" / "file", 100);
       }},
      {"a removed folder",
       [&] {
         stdfs::remove_all(store_dir() / "deep");
       }},
      {"a collection",
       [&] {
         git({"--git-dir=" + store_dir().string(), "gc", "--prune=now", "--quiet"});
       }},
      {"a corrupt cache file",
       [&] {
         std::ofstream(store_dir() / kSizeCacheFileName) << "vintrel-size-cache-v1\n1 2";
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    const std::uint64_t kept = cached_store_size(store_dir());
    EXPECT_EQ(kept, store_size(store_dir()));
    // A second reading trusts most folders and must agree.
    EXPECT_EQ(cached_store_size(store_dir()), kept);
  }
}

// A folder's time does not move when it changes twice in one tick of the file system's clock; a
// reading that close to the folder's time is not trusted later.
TEST_F(CaptureTest, TheKeptStoreSizeRereadsAFolderReadSoonAfterItChanged) {
  const stdfs::path folder = store_dir() / "objects" / "ab";
  stdfs::create_directories(folder);
  std::ofstream(folder / "first") << "1";
  struct stat before {};
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);
  const std::uint64_t kept = cached_store_size(store_dir());
  EXPECT_EQ(kept, store_size(store_dir()));

  std::ofstream(folder / "second") << "22";
  // The folder's time as it was, as a change in the same tick leaves it.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  EXPECT_EQ(cached_store_size(store_dir()), store_size(store_dir()));
  EXPECT_EQ(cached_store_size(store_dir()), kept + 2);
}

// A capture of an unchanged index gives the tree it gave last time, and takes the index's paths
// from the last listing, without asking git; anything that replaces the index, or drops the
// tree's pin, makes git list the index and write the tree again.
TEST_F(CaptureTest, AnUnchangedIndexGivesItsLastTreeOnlyWhileThatTreeIsPinned) {
  // No repository of the project: the store's index is all there is.
  write("a.txt", "alpha\n");
  auto store = open();
  ASSERT_TRUE(store) << store.error().display();
  const std::string first = capture_tree(**store);

  struct Case {
    std::string_view name;
    std::function<void()> between;
    bool writes_tree;
    Files expected;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, false, {{"a.txt", "alpha\n"}}},
      {"the pin was dropped",
       [&] {
         git({"--git-dir=" + store_dir().string(), "update-ref", "-d",
              std::string(kPinRefPrefix) + first});
       },
       true,
       {{"a.txt", "alpha\n"}}},
      {"the index was replaced by another git",
       [&] {
         // Staged behind the capture's back, so its stat data match and nothing is left to
         // stage: only the index itself says that the tree changed.
         write("a.txt", "alpha two\n");
         git({"--git-dir=" + store_dir().string(), "--work-tree=" + workspace().string(),
              "update-index", "a.txt"});
       },
       true,
       {{"a.txt", "alpha two\n"}}},
      {"another git staged a file that no capture keeps",
       [&] {
         // Unchanged on disk, so only a fresh listing of the index shows it.
         write("node_modules/ghost.txt", "ghost\n");
         git({"--git-dir=" + store_dir().string(), "--work-tree=" + workspace().string(),
              "update-index", "--add", "node_modules/ghost.txt"});
       },
       true,
       {{"a.txt", "alpha two\n"}}},
      {"nothing changed after that", [] {}, false, {{"a.txt", "alpha two\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.between();
    LogCapture logs;
    set_checkpoint_log_level(CheckpointLogLevel::Debug);
    const std::string tree = capture_tree(**store);
    set_checkpoint_log_level(CheckpointLogLevel::Info);
    EXPECT_EQ(logs.count("phase=write_tree"), c.writes_tree ? 1u : 0u);
    EXPECT_EQ(store_files(tree), c.expected);
    EXPECT_EQ(store_git({"rev-parse", "--verify", std::string(kPinRefPrefix) + tree}), tree + "\n");
  }
}

// The tracked and untracked paths of a listing, each sorted, as text.
struct Sides {
  std::vector<std::string> tracked;
  std::vector<std::string> untracked;
  friend bool operator==(const Sides&, const Sides&) = default;
};

Sides sides_of(std::string_view listing) {
  const std::optional<WorkspaceListing> parsed = parse_workspace_listing(listing);
  EXPECT_TRUE(parsed);
  if (!parsed) return {};
  return {{parsed->tracked.begin(), parsed->tracked.end()},
          {parsed->untracked.begin(), parsed->untracked.end()}};
}

void PrintTo(const Sides& sides, std::ostream* out) {
  *out << "tracked:";
  for (const std::string& path : sides.tracked) *out << " [" << path << "]";
  *out << "\nuntracked:";
  for (const std::string& path : sides.untracked) *out << " [" << path << "]";
}

// What the walk of the work tree lists, beside git's own listing of the same workspace.
class WalkListingTest : public CaptureTest {
 protected:
  std::optional<Sides> walked() {
    asked_.clear();
    const std::optional<std::string> listing = listing_by_walk(
        workspace().string() + "/", [&](std::vector<std::string> args) {
          asked_.push_back(args.back() == "-z" ? args[args.size() - 2] : args.back());
          return std::optional<std::string>(git(args));
        });
    if (!listing) return std::nullopt;
    return sides_of(*listing);
  }
  Sides gits() const {
    return sides_of(git({"ls-files", "--cached", "--others", "--exclude-standard", "-t", "-z"}));
  }
  std::vector<std::string> asked_;  // the last argument of each git run but "-z"
};

TEST_F(WalkListingTest, TheWalkListsTheWorkspaceAsGitDoes) {
  init_repository();
  std::ofstream(home() / ".gitconfig", std::ios::app)
      << "[core]\n\texcludesFile = ~/../ws-excludes\n";
  std::ofstream(root_dir() / "ws-excludes") << "*.global\nglobal-dir/\n";
  write(".git/info/exclude", "by-info.txt\n");
  write(".gitignore", "*.log\nbuild/\n!keep.log\n/top-only.txt\nwild/**/deep.txt\n\\#hash.txt\n");
  write("src/.gitignore", "*.tmp\n!wanted.tmp\nnested/\n");
  for (const char* path :
       {"a.txt", "src/main.c", "src/wanted.tmp", "keep.log", "tracked.log", "build/tracked.txt",
        "dir as file", "gone.txt", ".hidden/tracked.txt", "caf\xE9/tracked \xFF.txt"}) {
    write(path, std::string("tracked ") + path);
  }
  git({"add", "-f", "."});
  commit_all();
  for (const char* path :
       {"new.txt", "debug.log", "build/new.txt", "top-only.txt", "sub/top-only.txt",
        "wild/a/b/deep.txt", "wild/deep.txt", "#hash.txt", "by-info.txt", "x.global",
        "global-dir/y.txt", "src/scratch.tmp", "src/wanted2.tmp", "src/nested/inner.txt",
        "src/deeper/nested/inner.txt", ".hidden/new.txt", ".env", "caf\xE9/new \xFE.txt",
        "ignored\xFF.log", "node_modules/pkg/index.js"}) {
    write(path, std::string("new ") + path);
  }
  // Links of every kind, a fifo and an empty folder.
  stdfs::create_symlink("a.txt", workspace() / "link-to-file");
  stdfs::create_directory_symlink("src", workspace() / "link-to-dir");
  stdfs::create_symlink("missing", workspace() / "dangling");
  ASSERT_EQ(::mkfifo((workspace() / "pipe").c_str(), 0644), 0);
  stdfs::create_directories(workspace() / "empty");
  remove("gone.txt");
  std::optional<Sides> by_walk = walked();
  ASSERT_TRUE(by_walk);
  EXPECT_EQ(*by_walk, gits());
  // Without submodules, the index's paths are all the walk needs of it.
  EXPECT_EQ(asked_, (std::vector<std::string>{"--cached"}));
  // The rules above left files out, and kept some.
  EXPECT_NE(std::find(by_walk->untracked.begin(), by_walk->untracked.end(), "link-to-dir"),
            by_walk->untracked.end());
  EXPECT_EQ(std::find(by_walk->untracked.begin(), by_walk->untracked.end(), "x.global"),
            by_walk->untracked.end());

  // A submodule, checked out, with a file of its own that is none of the project's.
  add_submodule("vendor/lib");
  git({"commit", "--quiet", "-m", "submodule"});
  write("vendor/lib/untracked-in-submodule.txt", "theirs\n");
  by_walk = walked();
  ASSERT_TRUE(by_walk);
  EXPECT_EQ(*by_walk, gits());
  EXPECT_EQ(asked_, (std::vector<std::string>{"--cached", "--stage"}));

  // A tracked file that became a folder: its files are untracked, as a submodule's are not.
  git({"rm", "--quiet", "--cached", "-r", "vendor/lib"});
  remove("vendor");
  remove("dir as file");
  write("dir as file/inside.txt", "inside\n");
  by_walk = walked();
  ASSERT_TRUE(by_walk);
  EXPECT_EQ(*by_walk, gits());
  EXPECT_EQ(asked_, (std::vector<std::string>{"--cached", "--stage"}));
  EXPECT_NE(std::find(by_walk->untracked.begin(), by_walk->untracked.end(),
                      "dir as file/inside.txt"),
            by_walk->untracked.end());
}

// Enough files that the walk's are looked up among the index's paths in parts on several
// threads, tracked and untracked ones in every part.
TEST_F(WalkListingTest, AListingLookedUpInPartsIsGits) {
  init_repository();
  const auto write_files = [&](int remainder) {
    for (int i = 0; i < 13'000; ++i) {
      if (i % 3 != remainder) continue;
      const std::string n = std::to_string(i);
      std::ofstream(workspace() / ("f" + n)) << n;
      if (i % 100 == 0) write("d" + n + "/inner.txt", n);
    }
  };
  write_files(0);
  commit_all();
  write_files(1);
  write_files(2);
  const std::optional<Sides> by_walk = walked();
  ASSERT_TRUE(by_walk);
  EXPECT_EQ(by_walk->tracked.size(), 4'334u + 44u);
  EXPECT_EQ(by_walk->untracked.size(), 8'666u + 86u);
  EXPECT_EQ(*by_walk, gits());
}

TEST_F(WalkListingTest, ARepositoryInsideThatIsNoSubmoduleLeavesTheListingToGit) {
  init_repository();
  write("a.txt", "a\n");
  commit_all();
  const stdfs::path inner = workspace() / "inner";
  stdfs::create_directories(inner);
  git({"init", "--quiet", "--initial-branch=main"}, {}, inner);
  std::ofstream(inner / "b.txt") << "b\n";
  EXPECT_FALSE(walked());
  // git lists the repository as one folder, which the capture then stages as it would a
  // submodule; the walk would have listed its files.
  const Sides listed = gits();
  EXPECT_EQ(listed.untracked, (std::vector<std::string>{"inner/"}));
}

TEST_F(WalkListingTest, GitListsTheWorkspaceWhereItsRulesAreNotTheWalks) {
  struct Case {
    std::string_view name;
    std::vector<std::string> config;  // "git config" arguments in the workspace
    std::string kept;                 // the one new file git lists
  };
  const std::vector<Case> cases = {
      {"case-insensitive repository", {"core.ignoreCase", "true"}, "seen.excluded"},
      {"excludes file of the repository's own",
       {"core.excludesFile", "../repo-excludes"},
       "seen.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    stdfs::remove_all(workspace());
    stdfs::remove_all(store_dir());
    stdfs::create_directories(workspace());
    init_repository();
    std::ofstream(root_dir() / "repo-excludes") << "*.excluded\n";
    write(".gitignore", "*.LOG\n");
    write("a.txt", "a\n");
    commit_all();
    std::vector<std::string> args{"config"};
    args.insert(args.end(), c.config.begin(), c.config.end());
    git(args);
    write("seen.log", "new\n");       // ignored by git only without regard to case
    write("seen.excluded", "new\n");  // ignored by git only through the repository's setting
    ASSERT_EQ(gits().untracked, (std::vector<std::string>{c.kept}));
    auto store = open();
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(store_files(capture_tree(**store)),
              (Files{{".gitignore", "*.LOG\n"}, {"a.txt", "a\n"}, {c.kept, "new\n"}}));
  }
}

TEST_F(CaptureTest, CapturesEveryKindOfProjectDirectory) {
  struct Case {
    std::string_view name;
    std::function<void(const CaptureTest&)> prepare;
    bool git_worktree;
    Files expected;
  };
  const std::vector<Case> cases = {
      {"repository without commits",
       [](const CaptureTest& f) {
         f.init_repository();
         f.write("staged.txt", "staged\n");
         f.git({"add", "staged.txt"});
         f.write("loose.txt", "loose\n");
       },
       true,
       {{"staged.txt", "staged\n"}, {"loose.txt", "loose\n"}}},
      {"repository without commits or index",
       [](const CaptureTest& f) {
         f.init_repository();
         f.write("loose.txt", "loose\n");
       },
       true,
       {{"loose.txt", "loose\n"}}},
      {"detached HEAD",
       [](const CaptureTest& f) {
         f.init_repository();
         f.write("a.txt", "first\n");
         f.commit_all("one");
         f.write("a.txt", "second\n");
         f.commit_all("two");
         f.git({"checkout", "--quiet", "--detach", "HEAD~1"});
       },
       true,
       {{"a.txt", "first\n"}}},
      {"linked work tree whose .git is a file",
       [](const CaptureTest& f) {
         const stdfs::path main = f.workspace().parent_path() / "main-repo";
         stdfs::create_directories(main);
         f.git({"init", "--quiet", "--initial-branch=main"}, {}, main);
         std::ofstream(main / "a.txt") << "linked\n";
         f.git({"add", "-A"}, {}, main);
         f.git({"commit", "--quiet", "-m", "one"}, {}, main);
         stdfs::remove_all(f.workspace());
         f.git({"worktree", "add", "--quiet", "--detach", f.workspace().string()}, {}, main);
         f.write("extra.txt", "extra\n");
       },
       true,
       {{"a.txt", "linked\n"}, {"extra.txt", "extra\n"}}},
      {"plain folder with ignore rules",
       [](const CaptureTest& f) {
         f.write(".gitignore", "*.log\nskip/\n");
         f.write("keep.txt", "keep\n");
         f.write("debug.log", "noise\n");
         f.write("skip/inner.txt", "ignored\n");
         f.write("sub/.gitignore", "local.txt\n");
         f.write("sub/local.txt", "ignored too\n");
         f.write("sub/kept.txt", "kept\n");
         f.write("sub/.env", "SECRET=1\n");
         f.write("dist/bundle.js", "built\n");
       },
       false,
       {{".gitignore", "*.log\nskip/\n"},
        {"keep.txt", "keep\n"},
        {"sub/.gitignore", "local.txt\n"},
        {"sub/kept.txt", "kept\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(workspace());
    stdfs::remove_all(store_dir());
    stdfs::create_directories(workspace());
    c.prepare(*this);
    auto store = open();
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ((*store)->git_worktree(), c.git_worktree);
    const std::string tree = capture_tree(**store);
    EXPECT_EQ(store_files(tree), c.expected);
    // Captured again without a change: the same tree.
    EXPECT_EQ(capture_tree(**store), tree);
    EXPECT_FALSE(stdfs::exists(store_dir() / kListIndexFileName));
    EXPECT_FALSE(stdfs::exists(store_dir() / kIndexSeedFileName));
  }
}

TEST_F(CaptureTest, LeavesOutSecretsNoiseAndLargeUntrackedFiles) {
  struct Case {
    std::string_view path;
    bool tracked;
    std::size_t size;
    bool captured;
  };
  const std::vector<Case> cases = {
      {"limit.bin", false, UNTRACKED_FILE_LIMIT_BYTES, true},
      {"over.bin", false, UNTRACKED_FILE_LIMIT_BYTES + 1, false},
      {"tracked-big.bin", true, UNTRACKED_FILE_LIMIT_BYTES + 1, true},
      {".env", false, 4, false},
      {"conf/.env.local", false, 4, false},
      {"keys/ID_RSA", false, 4, false},
      {"server.PEM", false, 4, false},
      {"tracked.key", true, 4, false},
      {".envrc", false, 4, true},
      {"my.env", false, 4, true},
      {"packages/app/node_modules/lib/index.js", false, 4, false},
      {"dist/untracked.js", false, 4, false},
      {"dist/tracked.js", true, 4, true},
      {"src/__pycache__/m.pyc", false, 4, false},
      {"Build/upper.txt", false, 4, true},
  };
  init_repository();
  for (const Case& c : cases) write(c.path, std::string(c.size, 'x'));
  for (const Case& c : cases) {
    if (c.tracked) git({"add", "--force", "--", std::string(c.path)});
  }
  git({"commit", "--quiet", "-m", "tracked"});

  auto store = open();
  ASSERT_TRUE(store) << store.error().display();
  const Files files = store_files(capture_tree(**store));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(files.contains(std::string(c.path)), c.captured);
  }
}

TEST_F(CaptureTest, NeverSeedsFromAnIndexWithFlaggedEntries) {
  struct Case {
    std::string_view name;
    std::vector<std::string> flag;
  };
  const std::vector<Case> cases = {
      {"assume-unchanged", {"update-index", "--assume-unchanged", "a.txt"}},
      {"skip-worktree", {"update-index", "--skip-worktree", "a.txt"}},
      {"split index", {"update-index", "--split-index"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(workspace());
    stdfs::remove_all(store_dir());
    stdfs::create_directories(workspace());
    init_repository();
    write("a.txt", "committed\n");
    write("b.txt", "other\n");
    commit_all();
    git(c.flag);
    // A seed would carry the flag and hide this edit from the capture.
    write("a.txt", "edited after the flag\n");

    LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(store_files(capture_tree(**store)),
              (Files{{"a.txt", "edited after the flag\n"}, {"b.txt", "other\n"}}));
    EXPECT_EQ(logs.count(kSeeded), 0u);
  }
}

TEST_F(CaptureTest, SkipsWithoutLockingWhenTheDiskIsNearlyFull) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> space;
    bool captured;
  };
  const std::vector<Case> cases = {
      {"space unknown", std::nullopt, false},
      {"just under 2 GiB", DISK_FLOOR_BYTES - 1, false},
      {"2 GiB less one byte", DISK_FLOOR_BYTES, false},
      {"2 GiB", DISK_FLOOR_BYTES + 1, true},
  };
  write("a.txt", "alpha\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointOptions options;
    options.available_space = [space = c.space](const stdfs::path&) {
      return space;
    };
    auto store = open(std::move(options));
    ASSERT_TRUE(store) << store.error().display();
    if (!c.captured) {
      // Another process holds the store: a capture that took the lock would never return.
      const int held = ::open((store_dir() / kLockFileName).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
      auto tree = (*store)->capture();
      ::close(held);
      ASSERT_TRUE(tree) << tree.error().display();
      EXPECT_FALSE(tree->has_value());
    } else {
      EXPECT_FALSE(capture_tree(**store).empty());
    }
  }
}

TEST_F(CaptureTest, CollectsAnOverBudgetStoreBeforeCapturing) {
  write("a.txt", "alpha\n");
  {
    auto store = open();
    ASSERT_TRUE(store) << store.error().display();
    capture_tree(**store);
  }
  const std::uint64_t budget = store_size(store_dir()) + 64 * 1024;
  // Unreachable objects that a collection removes: 256 KiB of incompressible bytes.
  std::string garbage;
  std::uint32_t state = 2463534242u;
  for (int i = 0; i < 256 * 1024; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    garbage += static_cast<char>(state & 0xFF);
  }
  git({"--git-dir=" + store_dir().string(), "hash-object", "-w", "--stdin"}, garbage);
  ASSERT_GT(store_size(store_dir()), budget);

  LogCapture logs;
  CheckpointOptions options;
  options.store_budget_bytes = budget;
  auto store = open(options);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store_files(capture_tree(**store)), (Files{{"a.txt", "alpha\n"}}));
  EXPECT_LE(store_size(store_dir()), budget);

  // Bytes that no collection can remove keep the store over budget.
  {
    std::ofstream pad(store_dir() / "pad.bin", std::ios::binary);
    pad.seekp(static_cast<std::streamoff>(budget));
    pad << 'x';
  }
  auto skipped = (*store)->capture();
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_FALSE(skipped->has_value());
  const auto warned =
      logs.matching("code rewind capture skipped: store still over budget after gc");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos);
  EXPECT_NE(warned[0].find("git_dir=" + store_dir().string()), std::string::npos);
}

TEST_F(CaptureTest, ReportsALongWaitForTheProcessLock) {
  write("a.txt", "alpha\n");
  ManualClock clock;
  CheckpointOptions options;
  options.clock = &clock;
  auto store = open(options);
  ASSERT_TRUE(store) << store.error().display();

  struct Case {
    std::string_view name;
    std::chrono::milliseconds wait;
    std::size_t reported;
  };
  const Case cases[] = {
      {"short wait", std::chrono::milliseconds(999), 0},
      {"one second", std::chrono::milliseconds(1000), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const int held = ::open((store_dir() / kLockFileName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::optional<std::string> tree;
    std::jthread capture([&] { tree = (*store)->capture().value_or(std::nullopt); });
    wait_for_lock_waiter();
    clock.advance(c.wait);
    ::close(held);
    capture.join();
    EXPECT_TRUE(tree);
    EXPECT_EQ(logs.count("INFO workspace checkpoint phase finished phase=process_lock elapsed_ms=" +
                         std::to_string(c.wait.count()) + " process_id="),
              c.reported);
  }
}

TEST_F(CaptureTest, RecoversFromAStaleIndexLock) {
  init_repository();
  write("a.txt", "alpha\n");
  commit_all();
  auto store = open();
  ASSERT_TRUE(store) << store.error().display();
  const std::string first = capture_tree(**store);
  std::ofstream(store_dir() / kIndexLockFileName) << "left by a git that died";
  EXPECT_EQ(capture_tree(**store), first);
  EXPECT_FALSE(stdfs::exists(store_dir() / kIndexLockFileName));
}

TEST_F(CaptureTest, ReportsPhasesAndCountsAtDebugLevel) {
  init_repository();
  write("a.txt", "alpha\n");
  commit_all();
  write("b.txt", "beta\n");
  // A phase of a second or more is reported at info level: on the manual clock every phase takes
  // no time, however busy the machine.
  ManualClock clock;
  CheckpointOptions options;
  options.clock = &clock;
  auto store = open(options);
  ASSERT_TRUE(store) << store.error().display();

  LogCapture logs;
  set_checkpoint_log_level(CheckpointLogLevel::Debug);
  capture_tree(**store);
  set_checkpoint_log_level(CheckpointLogLevel::Info);
  for (std::string_view phase :
       {"disk_floor", "thread_lock", "store_size", "seed_index", "list_tracked", "list_untracked",
        "list_indexed", "list_changed", "update_index", "write_tree"}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(logs.count("DEBUG workspace checkpoint phase finished phase=" + std::string(phase) +
                         " elapsed_ms="),
              1u);
  }
  EXPECT_EQ(logs.count("phase=remove_index_paths"), 0u);
  EXPECT_EQ(logs.count("workspace checkpoint file counts phase=filter_paths"), 1u);
  EXPECT_EQ(logs.count("tracked_count=1 untracked_count=1 selected_count=2"), 1u);
  EXPECT_EQ(logs.count("workspace checkpoint index changes phase=index_changes"), 1u);
  EXPECT_EQ(logs.count("updated_count=1 removed_count=0"), 1u);
}

}  // namespace
}  // namespace vintrel::session
