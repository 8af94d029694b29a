// The real git for the registry's tests, isolated from the developer's configuration: HOME is the
// case's own folder, the system file is off and no inherited GIT_* variable reaches it.
//
//   TestGit git(home);
//   if (!git.available()) GTEST_SKIP() << "git is not installed";
//   git.init(repo);
//   git.commit(repo, "first");
//   const std::string head = git.run(repo, {"rev-parse", "HEAD"});
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_program.h"

namespace kelvane::workspace::testing {

class TestGit {
 public:
  explicit TestGit(std::filesystem::path home)
      : home_(std::move(home)), program_(kelvane::testing::find_program("git")) {}

  bool available() const { return program_.has_value(); }

  // Runs git in `cwd`; fails the test on a non-zero exit. Returns standard output, trimmed of
  // the final line feed.
  std::string run(const std::filesystem::path& cwd, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{program_->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    const std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "GIT_CONFIG_NOSYSTEM=1",
        "LC_ALL=C",
        "GIT_AUTHOR_NAME=Test",
        "GIT_AUTHOR_EMAIL=test@example.invalid",
        "GIT_COMMITTER_NAME=Test",
        "GIT_COMMITTER_EMAIL=test@example.invalid",
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
    };
    const auto ran = kelvane::testing::run_program(argv, env, "", cwd);
    EXPECT_EQ(ran.exit_code, 0) << "git " << (args.empty() ? "" : args.front()) << ": " << ran.err;
    std::string out = ran.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void init(const std::filesystem::path& repo) const {
    std::filesystem::create_directories(repo);
    run(repo, {"init", "--quiet", "--initial-branch=main"});
  }
  // An empty commit on the current branch; returns its id.
  std::string commit(const std::filesystem::path& repo, std::string_view message) const {
    run(repo, {"commit", "--quiet", "--allow-empty", "-m", std::string(message)});
    return run(repo, {"rev-parse", "HEAD"});
  }

 private:
  std::filesystem::path home_;
  std::optional<std::filesystem::path> program_;
};

}  // namespace kelvane::workspace::testing
