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
         return DiffScope::unstaged();
       },
       none,
       {},
       {FileStatus::modified, FileStatus::modified, FileStatus::modified}},
      {"untracked files and folders",
       [&](const stdfs::path& repo) {
         write(repo / "new.txt", "fresh\nfile");
         write(repo / "dir/deep/inner.txt", "inner\n");
         return DiffScope::unstaged();
       },
       none,
       {"new.txt", "dir/deep/inner.txt"},
       {FileStatus::untracked, FileStatus::untracked}},
      {"binary content without a listed extension",
       [&](const stdfs::path& repo) {
         write(repo / "raw", std::string("\x01\x00\x03\x04", 4));
         return DiffScope::unstaged();
       },
       none,
       {},
       {FileStatus::modified}},
      {"a rename is a deletion and an addition",
       [&](const stdfs::path& repo) {
         git(repo, {"mv", "a.txt", "moved.txt"});
         return DiffScope::staged();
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
         return DiffScope::staged();
       },
       [](const stdfs::path&) { return std::vector<std::string>{"--cached"}; },
       {},
       {FileStatus::modified, FileStatus::deleted}},
      {"one commit against its parent",
       [&](const stdfs::path& repo) {
         commit_file(repo, "crlf.txt", "one\r\n", "shorter");
         write(repo / "a.txt", "uncommitted, not shown\n");
         return DiffScope::commit("HEAD");
       },
       [](const stdfs::path&) {
         return std::vector<std::string>{"HEAD^", "HEAD"};
       },
       {},
       {FileStatus::modified}},
      {"the root commit adds every file",
       [&](const stdfs::path& repo) {
         return DiffScope::commit(git_line(repo, {"rev-parse", "HEAD"}));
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
         return DiffScope::branch("main");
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
         return DiffScope::branch("main");
       },
       [](const stdfs::path&) { return std::vector<std::string>{"HEAD"}; },
       {"loose.txt"},
       {FileStatus::modified, FileStatus::untracked}},
      {"the last turn's files against HEAD",
       [&](const stdfs::path& repo) {
         write(repo / "a.txt", "turn edit\n");
         write(repo / "crlf.txt", "not the turn's\n");
         write(repo / "made.txt", "made by the turn\n");
         return DiffScope::last_turn();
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

}  // namespace
}  // namespace kelvane::git_ops
