// The JSON forms of the git records the front end reads, with their keys in the order it reads
// them (`branch`, `upstreamBranch`, `ahead`, ...).
//
//   reply(to_json(status));  // {"branch":"main","upstreamBranch":null,"ahead":0,...}
#pragma once

#include "engine/toolkit/json_fwd.h"

namespace kelvane::git_ops {

struct GitRepoStatus;
struct GitCommitItem;
struct GitBranchItem;
struct TreeGitStatuses;
struct GhCliStatus;

[[nodiscard]] vintrel::json::Json to_json(const GitRepoStatus& status);
[[nodiscard]] vintrel::json::Json to_json(const GitCommitItem& item);
[[nodiscard]] vintrel::json::Json to_json(const GitBranchItem& item);
[[nodiscard]] vintrel::json::Json to_json(const TreeGitStatuses& statuses);
[[nodiscard]] vintrel::json::Json to_json(const GhCliStatus& status);

}  // namespace kelvane::git_ops
