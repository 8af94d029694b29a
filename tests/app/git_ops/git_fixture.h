// The fixture of the git operations' tests: a temporary folder with a HOME of its own whose
// configuration is the only one git and libgit2 see (an identity, "main" as the first branch,
// local submodule clones allowed), and the real git program, run without any inherited `GIT_*`
// variable and with a clock that moves one second per git run, so that commit order never
// depends on how fast the machine is.
//
//   GitFixture::SetUp();            // in a TEST_F of a fixture derived from it
//   const auto repo = make_repo("repo");
//   commit_file(repo, "a.txt", "one\n", "first");
//   EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::git_ops::testing {

namespace stdfs = std::filesystem;

class GitFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  const stdfs::path& root() const { return root_; }
  stdfs::path home() const { return dir_.path() / "home"; }

  // Runs git in `cwd`; fails the test on a non-zero exit. Standard output, as printed.
  std::string git(const stdfs::path& cwd, const std::vector<std::string>& args);
  // The same, for runs that may fail, with `input` on standard input.
  kelvane::testing::ChildResult try_git(const stdfs::path& cwd,
                                        const std::vector<std::string>& args,
                                        std::string_view input = {});
  // Standard output without its last line feed.
  std::string git_line(const stdfs::path& cwd, const std::vector<std::string>& args);

  // `git init` of a new folder below the root; returns its canonical path.
  stdfs::path make_repo(std::string_view name);
  // A bare repository below the root, cloned into a work tree `name`; both have "main" with one
  // commit. Returns the clone.
  stdfs::path make_clone(std::string_view name);

  static void write(const stdfs::path& file, std::string_view content);
  // Writes `relative` in `repo`, stages it and commits it with `message`.
  void commit_file(const stdfs::path& repo, std::string_view relative, std::string_view content,
                   std::string_view message);

  // Leaves `repo` (on main, with commits) in a merge that conflicts on `file`: a base commit, a
  // change of it on the branch "other" (with `also_on_other` added there when given, which the
  // merge stages) and another on main.
  void merge_with_conflict(const stdfs::path& repo, std::string_view file,
                           std::string_view also_on_other = {});

  // Makes the index of `repo` hold, for `relative`, the stat data the file has now (its time set
  // an hour back first) beside the content it had, and dates the index file at that same time:
  // a change only reading the file can find, as when a file changes in the instant the index is
  // written.
  static void record_racy_change(const stdfs::path& repo, std::string_view relative);
  // Moves the clock of the following git runs to `seconds` after the fixed start: backwards too,
  // for histories whose commit times are out of order.
  void set_clock(int seconds) { clock_ = seconds; }

  // Replaces the HOME configuration (the identity included) with `text`.
  void set_global_config(std::string_view text) const;

 private:
  kelvane::testing::TempDir dir_;
  stdfs::path root_;
  std::optional<stdfs::path> program_;
  int clock_ = 0;
  // The product's own git runs inherit HOME: they must see the case's configuration too.
  std::optional<kelvane::testing::ScopedEnv> home_env_;
};

}  // namespace kelvane::git_ops::testing
