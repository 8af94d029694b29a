// GitProgram: the git program as the in-process operations call on it, for the work that git
// itself does (staging, unstaging, restoring, pushing), so that tests can watch or replace what is
// run.
//
// `GitProgramRunner` is the process's own: it starts "git" from PATH in the working directory
// with an environment free of inherited `GIT_*` variables, `GIT_TERMINAL_PROMPT=0` and
// `GIT_LITERAL_PATHSPECS=1` (a path named to git means that path, never a pattern), standard
// input holding `input` (paths go there as a NUL-separated list, or after "--"), and its output
// captured with a bound. Its push sends the current branch to "origin", setting the upstream when
// the branch has none; git uses its own configured credentials and never prompts.
//
// `git_apply_patch` runs git the same way with a patch on standard input; `push_only` pushes
// only when there is something to push.
//
// clang-format off
//   const GitProgramRunner git;
//   VINTREL_TRY_VOID(git.run_git(folder, {"add", "-A"}, {}));
//   VINTREL_TRY_VOID(git.push_to_origin(folder));
//   VINTREL_TRY(std::string pushed, push_only(folder, git));  // "已推送"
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

  // A plain "push" when HEAD is a local branch with an upstream (or HEAD has no name); otherwise
  // "push -u origin <name>", which also covers a detached HEAD ("HEAD"). "不是 Git 仓库：{}"
  // outside a repository, "执行 git push 失败：{}" when git cannot start, "git push 失败：{}"
  // with git's standard error on a non-zero exit.
  [[nodiscard]] vintrel::Result<void, errors::AppError>
  push_to_origin(std::string_view working_dir) const override;
};

// Runs git in `working_dir` with `args` (the caller's "apply" and its options) and `patch` on
// standard input. "执行 git 失败：{}" when git cannot start, "写入 patch 失败：{}" when git
// stops reading before the patch's end, and on a non-zero exit git's standard error, else
// "git apply 失败". Standard output is never used.
[[nodiscard]] vintrel::Result<void, errors::AppError>
git_apply_patch(std::string_view working_dir, std::span<const std::string> args,
                std::string_view patch);

// The text of a child's output as messages use it: decoded as UTF-8 with invalid sequences
// replaced, then trimmed of white space. For git's and gh's output alike.
[[nodiscard]] std::string output_text(std::string_view bytes);

// "已推送" after `git.push_to_origin`. A branch with an upstream is pushed when `repo_status`
// counts commits ahead of it, else "没有可推送的提交". A branch without one is pushed to origin
// (which sets it) as soon as it has a commit, whatever origin has fetched;
// "仓库缺少 origin 远端，无法推送" when there is no origin to push to. The status's failures
// pass unchanged.
[[nodiscard]] vintrel::Result<std::string, errors::AppError> push_only(std::string_view working_dir,
                                                                       const GitProgram& git);

}  // namespace kelvane::git_ops
