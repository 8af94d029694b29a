// A GitProgram that records what it is asked to run instead of running git: the arguments and
// standard input of each run, and each push, which succeeds unless a failure is set.
//
//   RecordingGit git;
//   git.push_failure = "git push 失败：rejected";
//   commit_changes(folder, "fix", true, false, std::nullopt, git);
//   EXPECT_EQ(git.pushes.size(), 1u);
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/git_ops/git_program.h"

namespace kelvane::git_ops::testing {

class RecordingGit final : public GitProgram {
 public:
  struct Run {
    std::string working_dir;
    std::vector<std::string> args;
    std::string input;
    friend bool operator==(const Run&, const Run&) = default;
  };

  [[nodiscard]] vintrel::Result<void, errors::AppError>
  run_git(std::string_view working_dir, std::span<const std::string> args,
          std::string_view input) const override {
    runs.push_back({std::string(working_dir), {args.begin(), args.end()}, std::string(input)});
    return {};
  }

  [[nodiscard]] vintrel::Result<void, errors::AppError>
  push_to_origin(std::string_view working_dir) const override {
    pushes.emplace_back(working_dir);
    if (push_failure) return vintrel::Err(errors::AppError::msg(*push_failure));
    return {};
  }

  std::optional<std::string> push_failure;
  mutable std::vector<Run> runs;
  mutable std::vector<std::string> pushes;
};

}  // namespace kelvane::git_ops::testing
