#include "app/git_ops/git_diff.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/git_ops/git_fixture.h"

namespace kelvane::git_ops {

void PrintTo(const FileDiff& file, std::ostream* out) {
  *out << file.path << " " << file_status_name(file.status) << " +" << file.added << " -"
       << file.removed << (file.binary ? " binary" : "") << (file.truncated ? " truncated" : "");
}

namespace {

using testing::GitFixture;
namespace stdfs = std::filesystem;

// One file's line of `git diff --numstat`; binary files count as "-".
struct Numstat {
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool binary = false;
  friend bool operator==(const Numstat&, const Numstat&) = default;
};

std::ostream& operator<<(std::ostream& out, const Numstat& stat) {
  if (stat.binary) return out << "binary";
  return out << "+" << stat.added << " -" << stat.removed;
}

class GitDiffTest : public GitFixture {
 protected:
  RepoDiff diff(const stdfs::path& folder, const DiffScope& scope,
                const std::vector<SessionFile>& session_files = {}) {
    auto result = compute_diff(folder.string(), session_files, scope);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    return result ? std::move(result).value() : RepoDiff{};
  }

  std::map<std::string, Numstat> git_numstat(const stdfs::path& repo,
                                             std::vector<std::string> args) {
    args.insert(args.begin(), {"diff", "--numstat", "--no-renames", "--no-ext-diff"});
    std::map<std::string, Numstat> stats;
    std::istringstream lines(git(repo, args));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t first = line.find('\t');
      const std::size_t second = line.find('\t', first + 1);
      const std::string added = line.substr(0, first);
      Numstat stat;
      if (added == "-") {
        stat.binary = true;
      } else {
        stat.added = static_cast<std::uint32_t>(std::stoul(added));
        stat.removed = static_cast<std::uint32_t>(std::stoul(line.substr(first + 1)));
      }
      stats[line.substr(second + 1)] = stat;
    }
    return stats;
  }

  // `git diff`'s patch text, one piece per file, in its order.
  std::vector<std::string> git_patches(const stdfs::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"diff", "--no-renames", "--no-ext-diff", "--no-color"});
    const std::string text = git(repo, args);
    std::vector<std::string> patches;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t next = text.find("\ndiff --git ", at);
      next = next == std::string::npos ? text.size() : next + 1;
      patches.push_back(text.substr(at, next - at));
      at = next;
    }
    return patches;
  }

  // Compares every file of `got` with git's numbers and patch of the same comparison.
  void expect_same_as_git(const stdfs::path& repo, const RepoDiff& got,
                          const std::vector<std::string>& git_args) {
    const std::map<std::string, Numstat> stats = git_numstat(repo, git_args);
    const std::vector<std::string> patches = git_patches(repo, git_args);
    std::map<std::string, Numstat> seen;
    for (const FileDiff& file : got.files) {
      seen[file.path] = file.binary ? Numstat{.binary = true} : Numstat{file.added, file.removed};
    }
    EXPECT_EQ(seen, stats);
    ASSERT_EQ(got.files.size(), patches.size());
    for (std::size_t i = 0; i < patches.size(); ++i) {
      const FileDiff& file = got.files[i];
      SCOPED_TRACE(file.path);
      if (file.binary) {
        EXPECT_NE(patches[i].find("\nBinary files "), std::string::npos) << patches[i];
        EXPECT_EQ(file.diff_text, "");
        continue;
      }
      const bool cut = patches[i].size() > kDiffTextLimitBytes;
      EXPECT_EQ(file.truncated, cut);
      EXPECT_EQ(file.diff_text, patches[i].substr(0, kDiffTextLimitBytes));
    }
  }

  std::string empty_tree(const stdfs::path& repo) {
    return git_line(repo, {"hash-object", "-t", "tree", "/dev/null"});
  }

  // The files every case starts from, in one commit.
  void seed(const stdfs::path& repo) {
    write(repo / "a.txt", "alpha\nbeta\ngamma\n");
    write(repo / "crlf.txt", "one\r\ntwo\r\nthree\r\n");
    write(repo / "nonl.txt", "last line");
    write(repo / "raw", std::string("\x01\x00\x02", 3));
    git(repo, {"add", "-A"});
    git(repo, {"commit", "--quiet", "-m", "seed"});
  }

  static std::string lines(int count, std::string_view word) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string(word) + " " + std::to_string(i) + "\n";
    return text;
  }
};

TEST_F(GitDiffTest, NumbersAndPatchesMatchGit) {
  struct Case {
    std::string_view name;
    // Changes the repository after the seed commit; returns the scope to diff.
    std::function<DiffScope(const stdfs::path&)> change;
    // The arguments of `git diff` that compare the same sides.
    std::function<std::vector<std::string>(const stdfs::path&)> git_args;
    // Untracked files git is told of (`git add -N`) after the diff, so that its output lists them.
    std::vector<std::string> untracked;
    std::vector<FileStatus> statuses;
  };
  const auto none = [](const stdfs::path&) {
    return std::vector<std::string>{};
  };
  const Case cases[] = {
      {"modified lines, CRLF, no newline at the end",
       [&](const stdfs::path& repo) {
         write(repo / "a.txt", "alpha\nBETA\ngamma\n" + lines(40, "line"));
         write(repo / "crlf.txt", "one\r\nTWO\r\nthree\r\n");
         write(repo / "nonl.txt", "last line changed");
         return DiffScope{DiffScope::Unstaged{}};
       },
       none,
       {},
       {FileStatus::modified, FileStatus::modified, FileStatus::modified}},
      {"untracked files and folders",
       [&](const stdfs::path& repo) {
         write(repo / "new.txt", "fresh\nfile");
         write(repo / "dir/deep/inner.txt", "inner\n");
         return DiffScope{DiffScope::Unstaged{}};
       },
       none,
       {"new.txt", "dir/deep/inner.txt"},
       {FileStatus::untracked, FileStatus::untracked}},
      {"binary content without a listed extension",
       [&](const stdfs::path& repo) {
         write(repo / "raw", std::string("\x01\x00\x03\x04", 4));
         return DiffScope{DiffScope::Unstaged{}};
       },
       none,
       {},
       {FileStatus::modified}},
      {"a rename is a deletion and an addition",
       [&](const stdfs::path& repo) {
         git(repo, {"mv", "a.txt", "moved.txt"});
         return DiffScope{DiffScope::Staged{}};
       },
       [](const stdfs::path&) { return std::vector<std::string>{"--cached"}; },
       {},
       {FileStatus::deleted, FileStatus::added}},
      {"staged edits and deletions",
       [&](const stdfs::path& repo) {
         write(repo / "crlf.txt", "one\r\ntwo\r\n");
         git(repo, {"rm", "--quiet", "nonl.txt"});
         git(repo, {"add", "crlf.txt"});
         write(repo / "a.txt", "unstaged, not shown\n");
         return DiffScope{DiffScope::Staged{}};
       },
       [](const stdfs::path&) { return std::vector<std::string>{"--cached"}; },
       {},
       {FileStatus::modified, FileStatus::deleted}},
      {"one commit against its parent",
       [&](const stdfs::path& repo) {
         commit_file(repo, "crlf.txt", "one\r\n", "shorter");
         write(repo / "a.txt", "uncommitted, not shown\n");
         return DiffScope{DiffScope::Commit{"HEAD"}};
       },
       [](const stdfs::path&) {
         return std::vector<std::string>{"HEAD^", "HEAD"};
       },
       {},
       {FileStatus::modified}},
      {"the root commit adds every file",
       [&](const stdfs::path& repo) {
         return DiffScope{DiffScope::Commit{git_line(repo, {"rev-parse", "HEAD"})}};
       },
       [&](const stdfs::path& repo) {
         return std::vector<std::string>{empty_tree(repo), "HEAD"};
       },
       {},
       {FileStatus::added, FileStatus::added, FileStatus::added, FileStatus::added}},
      {"a branch ahead of its base shows the committed difference only",
       [&](const stdfs::path& repo) {
         git(repo, {"checkout", "--quiet", "-b", "feature"});
         commit_file(repo, "feature.txt", "feature\n", "feature");
         write(repo / "a.txt", "uncommitted, not shown\n");
         write(repo / "loose.txt", "untracked, not shown\n");
         return DiffScope{DiffScope::Branch{"main"}};
       },
       [](const stdfs::path&) {
         return std::vector<std::string>{"main", "HEAD"};
       },
       {},
       {FileStatus::added}},
      {"on the base branch itself the uncommitted work shows",
       [&](const stdfs::path& repo) {
         write(repo / "a.txt", "changed\n");
         write(repo / "loose.txt", "untracked\n");
         return DiffScope{DiffScope::Branch{"main"}};
       },
       [](const stdfs::path&) { return std::vector<std::string>{"HEAD"}; },
       {"loose.txt"},
       {FileStatus::modified, FileStatus::untracked}},
      {"the last turn's files against HEAD",
       [&](const stdfs::path& repo) {
         write(repo / "a.txt", "turn edit\n");
         write(repo / "crlf.txt", "not the turn's\n");
         write(repo / "made.txt", "made by the turn\n");
         return DiffScope{DiffScope::LastTurn{}};
       },
       [](const stdfs::path&) {
         return std::vector<std::string>{"HEAD", "--", "a.txt", "made.txt"};
       },
       {"made.txt"},
       {FileStatus::modified, FileStatus::untracked}},
  };
  const std::vector<SessionFile> turn = {{"a.txt", "edited"}, {"made.txt", "created"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path repo = make_repo(std::string("repo-") + std::to_string(&c - cases));
    seed(repo);
    const DiffScope scope = c.change(repo);
    const RepoDiff got = diff(repo, scope, turn);
    EXPECT_TRUE(got.is_repo);
    EXPECT_EQ(got.head_label, git_line(repo, {"rev-parse", "--abbrev-ref", "HEAD"}));
    std::vector<FileStatus> statuses;
    for (const FileDiff& file : got.files) statuses.push_back(file.status);
    EXPECT_EQ(statuses, c.statuses);
    for (const std::string& path : c.untracked) git(repo, {"add", "-N", "--", path});
    expect_same_as_git(repo, got, c.git_args(repo));
  }
}

TEST_F(GitDiffTest, SessionFilesOutsideARepositoryShowTheirOwnText) {
  const stdfs::path folder = root() / "plain";
  const std::string at_limit(kDiffTextLimitBytes, 'a');
  const std::string past_limit = std::string(kDiffTextLimitBytes - 1, 'a') + "\xC3\xA9";
  const std::string invalid_at_end = std::string(kDiffTextLimitBytes - 1, 'a') + "\xFF";
  write(folder / "two.txt", "one\r\ntwo");
  write(folder / "made.txt", "new\n\n");
  write(folder / "at_limit.txt", at_limit);
  write(folder / "past_limit.txt", past_limit);
  write(folder / "invalid_at_end.txt", invalid_at_end);
  write(folder / "zero.txt", std::string("text\0more", 9));
  write(folder / "empty.txt", "");
  write(root() / "secret.txt", "outside\n");
  stdfs::create_symlink(root() / "secret.txt", folder / "leak.txt");
  stdfs::create_directories(folder / "sub");

  struct Case {
    SessionFile file;
    std::optional<FileDiff> want;  // none: the file is left out
  };
  const Case cases[] = {
      {{" two.txt ", "edited"}, FileDiff{.path = "two.txt", .added = 2, .diff_text = "one\r\ntwo"}},
      {{"made.txt", "created"},
       FileDiff{
           .path = "made.txt", .status = FileStatus::added, .added = 2, .diff_text = "new\n\n"}},
      {{"at_limit.txt", "edited"},
       FileDiff{.path = "at_limit.txt", .added = 1, .diff_text = at_limit}},
      // The cut never splits the two bytes of "é".
      {{"past_limit.txt", "edited"},
       FileDiff{.path = "past_limit.txt",
                .added = 1,
                .diff_text = past_limit.substr(0, kDiffTextLimitBytes - 1),
                .truncated = true}},
      // A replaced byte makes the text three bytes longer than the file.
      {{"invalid_at_end.txt", "edited"},
       FileDiff{.path = "invalid_at_end.txt",
                .added = 1,
                .diff_text = invalid_at_end.substr(0, kDiffTextLimitBytes - 1),
                .truncated = true}},
      {{"zero.txt", "edited"}, FileDiff{.path = "zero.txt", .binary = true}},
      {{"gone.PNG", "created"},
       FileDiff{.path = "gone.PNG", .status = FileStatus::added, .binary = true}},
      {{"empty.txt", "edited"}, FileDiff{.path = "empty.txt"}},
      {{"gone.txt", "edited"}, std::nullopt},
      {{"sub", "edited"}, std::nullopt},
      {{"leak.txt", "edited"}, std::nullopt},
      {{"../secret.txt", "edited"}, std::nullopt},
      {{"/etc/hosts", "edited"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.rel_path);
    const RepoDiff got = diff(folder, DiffScope{DiffScope::LastTurn{}}, {c.file});
    EXPECT_FALSE(got.is_repo);
    EXPECT_EQ(got.head_label, std::nullopt);
    const std::vector<FileDiff> want =
        c.want ? std::vector<FileDiff>{*c.want} : std::vector<FileDiff>{};
    EXPECT_EQ(got.files, want);
  }
}

TEST_F(GitDiffTest, ScopesWithoutFilesToCompare) {
  const stdfs::path repo = make_repo("repo");
  seed(repo);
  write(repo / "a.txt", "changed\n");
  const stdfs::path plain = root() / "plain";
  write(plain / "a.txt", "text\n");
  struct Case {
    std::string_view name;
    stdfs::path folder;
    DiffScope scope;
    std::vector<SessionFile> session_files;
    bool is_repo;
  };
  const Case cases[] = {
      {"the last turn without files, in a repository",
       repo,
       DiffScope{DiffScope::LastTurn{}},
       {},
       false},
      {"unstaged, outside any repository",
       plain,
       DiffScope{DiffScope::Unstaged{}},
       {{"a.txt", "x"}},
       false},
      {"staged, outside any repository", plain, DiffScope{DiffScope::Staged{}}, {}, false},
      {"a branch, outside any repository", plain, DiffScope{DiffScope::Branch{"main"}}, {}, false},
      {"a commit, outside any repository", plain, DiffScope{DiffScope::Commit{"HEAD"}}, {}, false},
      {"staged, nothing staged", repo, DiffScope{DiffScope::Staged{}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RepoDiff got = diff(c.folder, c.scope, c.session_files);
    EXPECT_EQ(got.is_repo, c.is_repo);
    EXPECT_EQ(got.files, std::vector<FileDiff>{});
  }
}

TEST_F(GitDiffTest, LastTurnListsUnchangedAndDeletedFilesAsTheTurnNamedThem) {
  const stdfs::path repo = make_repo("repo");
  seed(repo);
  commit_file(repo, "pic.png", "png bytes", "picture");
  stdfs::remove(repo / "nonl.txt");
  stdfs::remove(repo / "pic.png");
  const std::vector<SessionFile> turn = {
      {"crlf.txt", "created"},   // unchanged against HEAD: its own text
      {" nonl.txt", "edited"},   // deleted, but named with a blank: its delta is not the turn's
      {"pic.png", "edited"},     // deleted: git's delta
      {"nonl.txt", "edited"},    // deleted: git's delta
      {"never.txt", "created"},  // neither in git nor on the disk
  };
  const RepoDiff got = diff(repo, DiffScope{DiffScope::LastTurn{}}, turn);
  std::vector<std::string> seen;
  for (const FileDiff& file : got.files) {
    seen.push_back(file.path + " " + std::string(file_status_name(file.status)));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"nonl.txt deleted", "pic.png deleted", "crlf.txt added"}));
  ASSERT_EQ(got.files.size(), 3U);
  EXPECT_TRUE(got.files[1].binary);
  EXPECT_EQ(got.files[2].diff_text, "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(got.files[2].added, 3U);
}

TEST_F(GitDiffTest, BranchBaseIsLookedUpInOrder) {
  const stdfs::path repo = make_clone("clone");
  const std::string seed_tree = git_line(repo, {"rev-parse", "HEAD^{tree}"});
  // Local branches and remote-tracking ones of similar names, each at another commit.
  git(repo, {"checkout", "--quiet", "-b", "feature/x"});
  commit_file(repo, "local-x.txt", "x\n", "local x");
  git(repo, {"update-ref", "refs/remotes/origin/feature/x", "main"});
  git(repo, {"checkout", "--quiet", "-b", "topic", "main"});
  commit_file(repo, "local-topic.txt", "t\n", "local topic");
  git(repo, {"update-ref", "refs/remotes/origin/topic", "main"});
  git(repo, {"checkout", "--quiet", "-b", "only-remote", "main"});
  commit_file(repo, "remote-only.txt", "r\n", "remote only");
  git(repo, {"update-ref", "refs/remotes/origin/only-remote", "HEAD"});
  git(repo, {"checkout", "--quiet", "main"});
  git(repo, {"branch", "--quiet", "-D", "only-remote"});
  // A local branch that carries the name of a remote-tracking one yields to it.
  git(repo, {"branch", "--quiet", "origin/topic", "topic"});
  git(repo, {"checkout", "--quiet", "-b", "work"});
  commit_file(repo, "work.txt", "w\n", "work");

  struct Case {
    std::string_view branch;
    std::vector<std::string> git_base;  // what `git diff <base> HEAD` compares the same way
  };
  const Case cases[] = {
      {"feature/x", {"feature/x"}},  // there is no remote-tracking branch "feature/x"
      {"origin/topic", {"refs/remotes/origin/topic"}},  // the remote-tracking name first
      {"topic", {"topic"}},                             // the local branch before origin/topic
      {"only-remote", {"origin/only-remote"}},
      {"main~0", {"main"}},  // a revision last
      {seed_tree, {seed_tree}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    std::vector<std::string> args = c.git_base;
    args.push_back("HEAD");
    expect_same_as_git(repo, diff(repo, DiffScope{DiffScope::Branch{std::string(c.branch)}}), args);
  }

  const auto unknown =
      compute_diff(repo.string(), {}, DiffScope{DiffScope::Branch{"no-such-branch"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().display().find("no-such-branch"), std::string::npos);
  const auto nul =
      compute_diff(repo.string(), {}, DiffScope{DiffScope::Branch{std::string("main\0x", 6)}});
  EXPECT_FALSE(nul.has_value());
}

TEST_F(GitDiffTest, RepositoryWithoutCommits) {
  const stdfs::path repo = make_repo("unborn");
  write(repo / "a.txt", "one\n");
  git(repo, {"add", "a.txt"});
  write(repo / "b.txt", "two\n");
  const RepoDiff staged = diff(repo, DiffScope{DiffScope::Staged{}});
  EXPECT_TRUE(staged.is_repo);
  EXPECT_EQ(staged.head_label, std::nullopt);
  ASSERT_EQ(staged.files.size(), 1U);
  EXPECT_EQ(staged.files[0].status, FileStatus::added);
  const RepoDiff turn =
      diff(repo, DiffScope{DiffScope::LastTurn{}}, {{"a.txt", "created"}, {"b.txt", "x"}});
  ASSERT_EQ(turn.files.size(), 2U);
  EXPECT_EQ(turn.files[0].status, FileStatus::added);
  EXPECT_EQ(turn.files[1].status, FileStatus::untracked);

  const auto commit = compute_diff(repo.string(), {}, DiffScope{DiffScope::Commit{"HEAD"}});
  EXPECT_FALSE(commit.has_value());
}

// A file of 50 MB is diffed in full (its line counts are git's) while only the head of its patch
// is kept.
TEST_F(GitDiffTest, HugeFilesAreCountedWholeAndCut) {
  const stdfs::path repo = make_repo("huge");
  constexpr int kLines = 1'000'000;  // of 50 bytes each
  std::string text;
  text.reserve(kLines * 50);
  for (int i = 0; i < kLines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(49, '.');
    text += line + "\n";
  }
  write(repo / "big.txt", text);
  git(repo, {"add", "big.txt"});
  git(repo, {"commit", "--quiet", "-m", "big"});
  // Every fourth line changes, so that the patch is far longer than the cut.
  for (std::size_t at = 0; at < text.size(); at += 200) text[at] = 'L';
  write(repo / "big.txt", text);
  write(repo / "untracked.log", text);
  text.clear();
  text.shrink_to_fit();

  const RepoDiff got = diff(repo, DiffScope{DiffScope::Unstaged{}});
  ASSERT_EQ(got.files.size(), 2U);
  for (const FileDiff& file : got.files) {
    SCOPED_TRACE(file.path);
    EXPECT_TRUE(file.truncated);
    EXPECT_EQ(file.diff_text.size(), kDiffTextLimitBytes);
  }
  EXPECT_EQ(got.files[0].added, 250'000U);
  EXPECT_EQ(got.files[0].removed, 250'000U);
  EXPECT_EQ(got.files[1].added, static_cast<std::uint32_t>(kLines));
  git(repo, {"add", "-N", "untracked.log"});
  expect_same_as_git(repo, got, {});
}

}  // namespace
}  // namespace kelvane::git_ops
