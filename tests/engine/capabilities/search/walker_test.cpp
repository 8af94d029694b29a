/*
 * Builds directory trees in temporary folders, walks them and compares the result with an expected
 * list. That list comes from ripgrep in the oracle test, from the standard directory iterator in
 * the order test, and is written by hand or taken from a one-thread walk elsewhere. Many tests
 * repeat the walk with one thread and with several, because the thread count may change neither
 * the files nor their order. A visitor returns true to go on and false to stop, and a cancellation
 * token ends the walk as well. The visitors append to plain containers without a lock, so they
 * depend on calls that never overlap.
 */
#include "engine/capabilities/search/walker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "tests/support/child_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::search::walker {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// The relative path is worked out from the text alone, so base must be spelled as the walk's
// starting path was: with base /t, /t/src/a.c becomes src/a.c. The set drops order and repeats, so
// tests that care about order compare lists instead.
std::set<std::string> relative_set(const std::vector<fs::path>& files, const fs::path& base) {
  std::set<std::string> relative;
  for (const fs::path& file : files) relative.insert(file.lexically_relative(base).string());
  return relative;
}

WalkOptions with_threads(std::size_t threads) {
  WalkOptions options;
  options.threads = threads;
  return options;
}

// A fixture tree: files (with contents) and whether the root is a git repository.
struct Tree {
  std::string_view name;
  bool git = true;
  std::vector<std::pair<std::string_view, std::string_view>> files;
  // Goes to .git/info/exclude, and only when git is true, since a plain directory has no .git to
  // hold it.
  std::string_view exclude{};
  // Goes to .config/git/ignore under the temporary home, whether or not the root is a repository,
  // so that a plain directory can show that the rule has no effect there.
  std::string_view global{};
  std::string_view walk_from{};  // a subdirectory to start from; empty: the root
};

// The expected lists are not written down: ripgrep produces them at run time from the same tree,
// so a new case needs only files and rules.
TEST(WalkerOracleTest, ListsExactlyTheFilesRipgrepLists) {
  const auto rg = kelvane::testing::find_program("rg");
  if (!rg) GTEST_SKIP() << "rg (ripgrep) is not installed; it is the oracle of this test";
  const auto git = kelvane::testing::find_program("git");
  if (!git) GTEST_SKIP() << "git is not installed";

  const Tree trees[] = {
      {"repository with nested rules",
       true,
       {{".gitignore", "*.log\n!keep.log\n/build/\nout/\ndoc/**/*.tmp\n!.keep-me\n"},
        {"a.c", "x"},
        {"a.log", "x"},
        {"keep.log", "x"},
        {"build/gen.c", "x"},
        {"src/build/kept.c", "x"},
        {"src/out/dropped.c", "x"},
        {"lib/out", "x"},  // a file: "out/" names directories only
        {"doc/a/b/x.tmp", "x"},
        {"doc/a/b/x.md", "x"},
        {"src/.gitignore", "*.gen\n!special.gen\n/local.txt\n"},
        {"src/a.gen", "x"},
        {"src/special.gen", "x"},
        {"src/local.txt", "x"},
        {"src/deep/local.txt", "x"},
        {"src/deep/b.gen", "x"},
        {".hidden", "x"},
        {".hidden-dir/file.c", "x"},
        {".keep-me", "x"},
        {"src/.ignore", "*.ign\n!forced.log\n"},
        {"src/x.ign", "x"},
        {"src/forced.log", "x"},
        {"excluded.exc", "x"},
        {"global.glob", "x"},
        {"logs/keep.txt", "x"}},
       "*.exc\n",
       "*.glob\n"},
      {"plain directory: only .ignore counts",
       false,
       {{".gitignore", "*.txt\n"},
        {".ignore", "*.ign\n"},
        {"a.txt", "x"},
        {"b.ign", "x"},
        {"c.c", "x"},
        {"sub/.gitignore", "*.c\n"},
        {"sub/d.c", "x"}},
       "",
       "*.c\n"},
      {"walk from a subdirectory of the repository",
       true,
       {{".gitignore", "/sub/gen/\n*.tmp\nsub/direct.txt\n"},
        {"sub/gen/a.c", "x"},
        {"sub/keep/gen/b.c", "x"},
        {"sub/x.tmp", "x"},
        {"sub/direct.txt", "x"},
        {"sub/other.txt", "x"},
        {"top.c", "x"}},
       "*.exc\n",
       "",
       "sub"},
      {"nested repository",
       true,
       {{".gitignore", "*.txt\n"},
        {"a.txt", "x"},
        {"inner/.git/HEAD", "ref: refs/heads/main\n"},
        {"inner/b.txt", "x"},
        {"inner/.gitignore", "*.c\n"},
        {"inner/c.c", "x"},
        {"d.c", "x"}},
       "",
       ""},
      {"repository below a plain directory",
       false,
       {{".gitignore", "*.txt\n"},
        {"a.txt", "x"},
        {"plain/.gitignore", "*.md\n"},
        {"plain/b.md", "x"},
        {"inner/.git/HEAD", "ref: refs/heads/main\n"},
        {"inner/.gitignore", "*.c\n"},
        {"inner/b.txt", "x"},
        {"inner/c.c", "x"},
        {"inner/deep/d.c", "x"},
        {"inner/deep/e.md", "x"}},
       "",
       ""},
  };

  for (const Tree& tree : trees) {
    SCOPED_TRACE(tree.name);
    const TempDir home;
    const TempDir root;
    // The walk runs in this process and looks up the user's git rules through the environment, so
    // HOME has to point at the temporary home. XDG_CONFIG_HOME is unset because git prefers it to
    // HOME/.config, and a value from the developer's session would hide the rules written below.
    const ScopedEnv set_home("HOME", home.path().string());
    const ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    if (tree.git) {
      const auto init =
          kelvane::testing::run_program({git->string(), "init", "-q"},
                                        kelvane::testing::oracle_env(home.path()), "", root.path());
      ASSERT_EQ(init.exit_code, 0) << init.err;
    }
    for (const auto& [path, content] : tree.files) root.write(path, content);
    // Written after git init, so that the case's rules are what the repository holds in the end.
    if (!tree.exclude.empty() && tree.git) root.write(".git/info/exclude", tree.exclude);
    if (!tree.global.empty()) home.write(".config/git/ignore", tree.global);

    const fs::path start = tree.walk_from.empty() ? root.path() : root.path() / tree.walk_from;
    // Runs in the starting directory, so the printed paths are relative to it, as those of
    // relative_set are. With --no-config a developer's own ripgrep settings cannot change the
    // answer.
    const auto listed =
        kelvane::testing::run_program({rg->string(), "--files", "--no-config"},
                                      kelvane::testing::oracle_env(home.path()), "", start);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const std::set<std::string> expected = kelvane::testing::output_lines(listed.out);
    // An empty expectation would let a walk that finds nothing pass.
    ASSERT_FALSE(expected.empty());

    for (std::size_t threads : {1, 4}) {
      SCOPED_TRACE(threads);
      const auto files = list_files(start, with_threads(threads), CancellationToken::never());
      EXPECT_EQ(relative_set(files, start), expected);
    }
  }
}

TEST(WalkerTest, OrderIsDepthFirstInListingOrderForAnyThreadCount) {
  const TempDir root;
  for (int d = 0; d < 6; ++d) {
    for (int s = 0; s < 5; ++s) {
      for (int f = 0; f < 4; ++f) {
        root.write("d" + std::to_string(d) + "/s" + std::to_string(s) + "/f" + std::to_string(f) +
                       ".txt",
                   "x");
      }
    }
    root.write("f" + std::to_string(d) + ".txt", "x");
  }
  // The file system's own order, depth first: what the walk must reproduce.
  std::vector<fs::path> expected;
  // Nothing sorts the entries: the iterator gives each directory in the order the file system
  // lists it and enters a subdirectory as soon as it meets it. Top-level files and folders may
  // therefore be interleaved, and the walk has to interleave them the same way.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (entry.is_regular_file()) expected.push_back(entry.path());
  }
  EXPECT_EQ(list_files(root.path(), with_threads(1), CancellationToken::never()), expected);
  EXPECT_EQ(list_files(root.path(), with_threads(8), CancellationToken::never()), expected);

  std::vector<fs::path> streamed;
  // The streaming form hands over each path as a string the visitor may move from. It must give
  // the same sequence as the collected list, here with default options.
  for_each_file(root.path(), {}, CancellationToken::never(), [&](std::string&& path) {
    streamed.emplace_back(std::move(path));
    return true;
  });
  EXPECT_EQ(streamed, expected);
}

// A tree of many directories, wide and deep, with ignore rules, long and non-UTF-8 names and more
// entries than the parallel walk reads ahead of the calling thread.
void write_many_directories(const TempDir& root) {
  // The root is no repository, so the rules go into .ignore, which counts without one. They drop
  // every x.skip and the whole of nested/d3.
  root.write(".ignore", "*.skip\nnested/d3/\n");
  for (int top = 0; top < 40; ++top) {
    const std::string dir = "t" + std::to_string(top);
    for (int f = 0; f < 3; ++f) root.write(dir + "/f" + std::to_string(f) + ".c", "x");
    root.write(dir + "/x.skip", "x");
    std::string deep = dir;
    for (int level = 0; level < 6; ++level) {
      deep += "/l" + std::to_string(level);
      root.write(deep + "/leaf.c", "x");
    }
  }
  for (int d = 0; d < 8; ++d) root.write("nested/d" + std::to_string(d) + "/g.c", "x");
  // The 250-byte name stays within the 255 bytes that common Linux file systems allow for one
  // name.
  root.write(std::string("odd/\xFF\xFE/") + std::string(250, 'n'), "x");
  for (int f = 0; f < 20000; ++f) root.write("wide/w" + std::to_string(f), "x");
}

TEST(WalkerTest, ParallelWalkHandsOutTheOneThreadOrder) {
  const TempDir root;
  write_many_directories(root);
  const PathList alone = list_paths(root.path(), with_threads(1), CancellationToken::never());
  // Each of the 40 top folders keeps 3 files and 6 leaves, which makes 360; nested keeps 7 of its
  // 8 folders, odd adds 1 and wide 20000, so 20368 in all. Checking the count first keeps the
  // comparisons below from resting on a short list.
  ASSERT_EQ(alone.size(), 40u * 9 + 7 + 1 + 20000);
  for (std::size_t threads : {2, 8}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(list_paths(root.path(), with_threads(threads), CancellationToken::never()), alone);

    // A visitor that stops, or a token fired from inside, leaves the prefix of the walk order.
    for (std::size_t stop_after : {1, 250, 9000}) {
      SCOPED_TRACE(stop_after);
      PathList stopped;
      walk_files(root.path(), with_threads(threads), CancellationToken::never(),
                 [&](std::string_view path) {
                   stopped.push_back(path);
                   // The path is stored before the answer is given, so the one that ends the walk
                   // is part of the result: with stop_after 250, the 250th call stores its path
                   // and returns false.
                   return stopped.size() < stop_after;
                 });
      PathList cancelled;
      const CancellationToken cancel;
      walk_files(root.path(), with_threads(threads), cancel, [&](std::string_view path) {
        cancelled.push_back(path);
        // The visitor still returns true here, so only the token can end the walk. No further path
        // may arrive, even if other threads have already read more entries.
        if (cancelled.size() == stop_after) cancel.cancel();
        return true;
      });
      PathList prefix;
      // The largest stop_after, 9000, is below the 20368 entries of alone, so the index stays in
      // range.
      for (std::size_t i = 0; i < stop_after; ++i) prefix.push_back(alone.view(i));
      EXPECT_EQ(stopped, prefix);
      EXPECT_EQ(cancelled, prefix);
    }
  }
}

TEST(WalkerTest, FollowsLinksToFilesButNeverIntoDirectories) {
  const TempDir root;
  const TempDir outside;
  root.write("real.txt", "x");
  // The linked folder lies outside the root, so away.txt can turn up only if the walk goes through
  // the link.
  outside.write("far/away.txt", "x");
  fs::create_symlink(root.path() / "real.txt", root.path() / "file-link");
  fs::create_directory_symlink(outside.path() / "far", root.path() / "dir-link");
  fs::create_symlink(root.path() / "missing", root.path() / "dangling");
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const auto files = list_files(root.path(), with_threads(threads), CancellationToken::never());
    EXPECT_EQ(relative_set(files, root.path()), (std::set<std::string>{"file-link", "real.txt"}));
    // Listed as git lists them, every link is a file and none is followed.
    WalkOptions every_link = with_threads(threads);
    // With any_link set, the dangling link and the link to a directory are listed by their own
    // names, while away.txt stays absent because the directory is still not entered.
    every_link.any_link = true;
    EXPECT_EQ(
        relative_set(list_files(root.path(), every_link, CancellationToken::never()), root.path()),
        (std::set<std::string>{"dangling", "dir-link", "file-link", "real.txt"}));
  }
  // A linked starting directory is walked.
  const auto linked =
      list_files(root.path() / "dir-link", with_threads(1), CancellationToken::never());
  EXPECT_EQ(relative_set(linked, root.path() / "dir-link"), (std::set<std::string>{"away.txt"}));
}

TEST(WalkerTest, PrunesSkippedDirectoriesBelowTheStartOnly) {
  const TempDir root;
  root.write("node_modules/a/x.js", "x");
  root.write("node_modules/keep.js", "x");
  root.write("src/node_modules/y.js", "x");
  root.write("src/z.js", "x");
  root.write("src/\xFF\xFE/bad-name.js", "x");  // a name that is not UTF-8 is never pruned
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    WalkOptions options = with_threads(threads);
    // Prunes every directory not called src. From the root that removes both node_modules folders,
    // while the name that is not UTF-8 survives although the comparison alone would prune it.
    // Started at node_modules, the walk drops the folder a and keeps keep.js.
    options.skip_dir = [](std::string_view name) {
      return name != "src";
    };
    const auto from_root = list_files(root.path(), options, CancellationToken::never());
    EXPECT_EQ(relative_set(from_root, root.path()),
              (std::set<std::string>{"src/z.js", "src/\xFF\xFE/bad-name.js"}));
    // The starting directory itself is never pruned, whatever its name.
    const auto from_skipped =
        list_files(root.path() / "node_modules", options, CancellationToken::never());
    EXPECT_EQ(relative_set(from_skipped, root.path() / "node_modules"),
              (std::set<std::string>{"keep.js"}));
  }
}

TEST(WalkerTest, EntryWalkReportsKeptAndPrunedDirectoriesBeforeTheirContents) {
  const TempDir root;
  // An ignored directory is not reported at all, whereas a pruned one is reported but not entered.
  // The expected map shows the difference: node_modules is in it, ignored is not.
  root.write(".ignore", "ignored/\n");
  root.write("ignored/x.c", "x");
  root.write("node_modules/a.js", "x");
  root.write("src/deep/b.c", "x");
  root.write("src/c.c", "x");
  root.write("empty/.keep", "x");  // hidden: "empty" is reported with nothing below it
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    WalkOptions options = with_threads(threads);
    options.skip_dir = [](std::string_view name) {
      return name == "node_modules";
    };
    std::vector<std::pair<std::string, EntryKind>> seen;
    walk_entries(root.path(), options, CancellationToken::never(),
                 [&](std::string_view path, EntryKind kind) {
                   seen.emplace_back(fs::path(path).lexically_relative(root.path()).string(), kind);
                   return true;
                 });
    // The map makes the comparison independent of listing order, which differs between file
    // systems. It loses the sequence, so the order of parent and child is checked on seen
    // afterwards.
    std::map<std::string, EntryKind> kinds(seen.begin(), seen.end());
    EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"node_modules", EntryKind::Directory},
                                                       {"src", EntryKind::Directory},
                                                       {"src/deep", EntryKind::Directory},
                                                       {"src/deep/b.c", EntryKind::File},
                                                       {"src/c.c", EntryKind::File},
                                                       {"empty", EntryKind::Directory}}));
    // Gives the position of the first entry with that name, or seen.size() if there is none.
    const auto at = [&seen](std::string_view name) {
      return std::find_if(seen.begin(), seen.end(),
                          [name](const auto& entry) { return entry.first == name; }) -
             seen.begin();
    };
    EXPECT_LT(at("src"), at("src/deep"));
    EXPECT_LT(at("src/deep"), at("src/deep/b.c"));
  }
}

TEST(WalkerTest, PrunesTheNamesTheSearchToolsSkip) {
  const TempDir root;
  for (std::string_view dir : {"node_modules", "target", "AppData", "build", "logs", "src/dist",
                               "src/__pycache__", "datalog", "data", "src/lib"}) {
    root.write(std::string(dir) + "/f.txt", "x");
  }
  WalkOptions options;
  // The predicate sees one directory name at a time, not a path, so dist and __pycache__ are
  // pruned below src too. Matching takes the whole name: datalog goes while data stays.
  options.skip_dir = capabilities::pathnorm::is_skipped_dir_name;
  const auto files = list_files(root.path(), options, CancellationToken::never());
  EXPECT_EQ(relative_set(files, root.path()),
            (std::set<std::string>{"data/f.txt", "src/lib/f.txt"}));
}

TEST(WalkerTest, StartingAtAFileGivesThatFile) {
  const TempDir root;
  const auto file = root.write(".hidden.txt", "x");  // the start is never filtered
  EXPECT_EQ(list_files(file, {}, CancellationToken::never()), std::vector<fs::path>{file});
  // A start that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(list_files(root.path() / "missing", {}, CancellationToken::never()).empty());
}

TEST(WalkerTest, CancellationEndsTheWalkWithWhatWasFound) {
  const TempDir root;
  for (int i = 0; i < 50; ++i) root.write("d" + std::to_string(i) + "/f.txt", "x");

  const CancellationToken cancelled;
  cancelled.cancel();
  // A token fired before the walk begins yields nothing, even though 50 files are waiting.
  EXPECT_TRUE(list_files(root.path(), with_threads(1), cancelled).empty());
  EXPECT_TRUE(list_files(root.path(), with_threads(4), cancelled).empty());

  // Cancelled from inside the walk, after the fifth file: the walk stops at the next entry.
  const CancellationToken cancel;
  std::vector<std::string> seen;
  for_each_file(root.path(), {}, cancel, [&](std::string&& path) {
    seen.push_back(std::move(path));
    // Fires during the fifth call. The count must end at exactly 5, so no sixth path may be
    // delivered after it.
    if (seen.size() == 5) cancel.cancel();
    return true;
  });
  EXPECT_EQ(seen.size(), 5u);

  // The visitor can stop the walk too.
  std::size_t visited = 0;
  for_each_file(root.path(), {}, CancellationToken::never(),
                [&](std::string&&) { return ++visited < 3; });
  EXPECT_EQ(visited, 3u);
}

TEST(WalkerTest, JoinsNamesOntoTheStartingPathAsGiven) {
  const TempDir root;
  root.write("sub/a.txt", "x");
  // The start is given with a trailing slash, and the file found must still equal the start
  // without it plus /sub/a.txt.
  const auto with_slash = list_files(root.path().string() + "/", {}, CancellationToken::never());
  EXPECT_EQ(with_slash, std::vector<fs::path>{root.path().string() + "/sub/a.txt"});
}

// Lowers the process's limit on open descriptors for the scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t most) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    // Only the soft limit changes, and min keeps it from being raised. The hard limit stays as it
    // was, so the destructor can put the old soft limit back without extra privileges.
    lowered.rlim_cur = std::min(most, saved_.rlim_cur);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  // A copy would restore the limit a second time, possibly while another scope still needs it
  // lowered.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(WalkerTest, FoundFilesOpenByNameInTheirDirectoryAtEveryDepth) {
  // Deeper than the descriptors allow, were every directory on the way held open.
  constexpr int kDepth = 150;
  const TempDir root;
  std::string deep;
  for (int level = 0; level < kDepth; ++level) {
    deep += "d/";
    root.write(deep + "f" + std::to_string(level), std::to_string(level));
  }
  root.write("top.txt", "top");
  // The link lies in d and leads to a file one level up, so the check below also covers a name
  // that resolves outside its own directory.
  fs::create_symlink(root.path() / "top.txt", root.path() / "d" / "link");
  // Set only once the tree exists, so that the limit bears on the walks alone. With 150 nested
  // folders and at most 100 descriptors, a walk that kept every parent open would fail on the way
  // down.
  const DescriptorLimit limit(100);
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> paths;
    bool all_same = true;
    walk_files_at(root.path(), with_threads(threads), CancellationToken::never(),
                  [&](const FoundFile& found) {
                    paths.emplace_back(found.path);
                    struct stat by_name {};
                    struct stat by_path {};
                    // Opens the same file by two routes: the bare name inside dir_fd, and the full
                    // path. Flag 0 makes fstatat follow links as stat does, so both reach top.txt
                    // for d/link. Inode and device together identify a file; an inode number alone
                    // can repeat on another file system.
                    const bool same = ::fstatat(found.dir_fd, found.name, &by_name, 0) == 0 &&
                                      ::stat(std::string(found.path).c_str(), &by_path) == 0 &&
                                      by_name.st_ino == by_path.st_ino &&
                                      by_name.st_dev == by_path.st_dev;
                    if (!same) ADD_FAILURE() << found.path << " is not " << found.name;
                    all_same = all_same && same;
                    return true;
                  });
    EXPECT_TRUE(all_same);
    // One file per level makes 150; top.txt and d/link make 152.
    EXPECT_EQ(paths.size(), std::size_t{kDepth} + 2);
    // The same files in the same order as the paths alone.
    std::vector<std::string> plain;
    walk_files(root.path(), with_threads(threads), CancellationToken::never(),
               [&](std::string_view path) {
                 plain.emplace_back(path);
                 return true;
               });
    EXPECT_EQ(paths, plain);
  }
}

TEST(WalkerTest, MarksAsEndingAtAShortReadOnlyRegularFilesOfLocalFileSystems) {
  const TempDir root;
  root.write("real.txt", "x");
  fs::create_symlink(root.path() / "real.txt", root.path() / "link");
  std::map<std::string, bool> marked;
  walk_files_at(root.path(), {}, CancellationToken::never(), [&](const FoundFile& found) {
    marked[fs::path(found.path).filename().string()] = found.short_read_ends;
    return true;
  });
  // A link may lead anywhere, /proc included.
  ASSERT_EQ(marked.count("link"), 1u);
  EXPECT_FALSE(marked["link"]);
  // Only the presence of real.txt is asserted, not its flag, which depends on the file system that
  // holds the temporary directory.
  ASSERT_EQ(marked.count("real.txt"), 1u);

  // /proc gives its files in pieces, a read short of the end at a time.
  std::size_t proc_files = 0;
  walk_files_at("/proc/sys/kernel", {}, CancellationToken::never(), [&](const FoundFile& found) {
    ++proc_files;
    EXPECT_FALSE(found.short_read_ends) << found.path;
    // Fifty files are enough, so the test does not depend on how many entries the kernel offers
    // there.
    return proc_files < 50;
  });
  // The flag is checked inside the visitor, so a walk that found no file would otherwise pass
  // without checking anything.
  EXPECT_GT(proc_files, 0u);
}

}  // namespace
}  // namespace vintrel::search::walker
