// GitProgram: the git program as the in-process operations call on it, for the work that git
// itself does (staging, unstaging, pushing), so that tests can watch or replace what is run.
//
// `GitProgramRunner` is the process's own: it starts "git" from PATH in the working directory
// with an environment free of inherited `GIT_*` variables, `GIT_TERMINAL_PROMPT=0` and
// `GIT_LITERAL_PATHSPECS=1` (a path named to git means that path, never a pattern), standard
// input holding `input` (paths go there as a NUL-separated list, never on the command line), and
// its output captured with a bound. Its push is a stand-in until pushing is built: it fails with
// "暂不支持推送到远端，提交已保留在本地" and runs nothing.
//
// clang-format off
//   const GitProgramRunner git;
//   VINTREL_TRY_VOID(git.run_git(folder, {"add", "-A"}, {}));
//   VINTREL_TRY_VOID(git.push_to_origin(folder));
// clang-format on
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

class GitProgram {
 public:
  virtual ~GitProgram() = default;

  // Runs git in `working_dir` with `args`, `input` on its standard input. Fails with
  // "执行 git 失败：{}" when git cannot be started; on a non-zero exit with its standard error,
  // else its standard output (each trimmed), else "git {} 失败" with the arguments.
  [[nodiscard]] virtual vintrel::Result<void, errors::AppError>
  run_git(std::string_view working_dir, std::span<const std::string> args,
          std::string_view input) const = 0;

  // Pushes the current branch of the repository at `working_dir` to its remote "origin".
  [[nodiscard]] virtual vintrel::Result<void, errors::AppError>
  push_to_origin(std::string_view working_dir) const = 0;
};

class GitProgramRunner final : public GitProgram {
 public:
  [[nodiscard]] vintrel::Result<void, errors::AppError>
  run_git(std::string_view working_dir, std::span<const std::string> args,
          std::string_view input) const override;

  [[nodiscard]] vintrel::Result<void, errors::AppError>
  push_to_origin(std::string_view working_dir) const override;
};

}  // namespace kelvane::git_ops
