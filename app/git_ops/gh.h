// The gh program (the code host's command-line tool) and pull requests: finding gh, whether a
// pull request can be opened for a working directory, and opening one.
//
// gh is found on PATH (the login shell's, which start-up puts in place), else at the fixed places
// "/opt/homebrew/bin/gh" and "/usr/local/bin/gh". It runs directly, with an empty standard input
// and the environment of git's children (gh runs git itself), never through a shell. The title
// reaches gh as one "--title=<title>" argument, so a title that starts with "-" is never an
// option.
//
// clang-format off
//   const GhCliStatus status = gh_cli_status(folder);   // to_json: records_json.h
//   if (can_create_pr(folder)) {
//     VINTREL_TRY(std::string url, create_pull_request(folder, "Fix the parser"));
//   }
// clang-format on
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

inline constexpr std::string_view kGhFallbacks[] = {"/opt/homebrew/bin/gh", "/usr/local/bin/gh"};

// What the pull-request button needs to know about a working directory.
struct GhCliStatus {
  bool is_repo = false;
  bool installed = false;      // gh found, and "gh --version" exits with 0
  bool authenticated = false;  // "gh auth status" exits with 0
  bool has_origin = false;
  std::optional<std::string> origin_host{};
  std::optional<std::string> origin_web_url{};
  std::optional<std::string> current_branch{};  // `head_shorthand`: "HEAD" when detached
  // HEAD is on the remote's default branch: "main" and "master" always are; another branch is
  // when "refs/remotes/origin/HEAD" points at it. True when HEAD has no name.
  bool on_default_branch = true;

  friend bool operator==(const GhCliStatus&, const GhCliStatus&) = default;
};

// The gh program: the first folder of PATH holding a regular file "gh" (links followed; the
// execute bit is not looked at), else the first fallback that is one; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> find_in_path();

// Never fails: what cannot be found or run reads as false or none.
[[nodiscard]] GhCliStatus gh_cli_status(std::string_view working_dir);

// gh installed and authenticated, an origin, and HEAD off the default branch.
[[nodiscard]] bool can_create_pr(std::string_view working_dir);

// "gh pr create --fill [--title=<title>]" in `working_dir` (the title trimmed, left out when
// blank): gh's output (the new pull request's address), or "已发起创建拉取请求" when it printed
// nothing. Fails with "未检测到 gh CLI，无法创建拉取请求", "不是 Git 仓库，无法创建拉取请求",
// "仓库缺少 origin 远端，无法创建拉取请求", "执行 gh 失败：{}" or "创建 PR 失败：{}" (gh's
// standard error). gh itself refuses what it cannot do, on the default branch for one.
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
create_pull_request(std::string_view working_dir, std::string_view title);

}  // namespace kelvane::git_ops
