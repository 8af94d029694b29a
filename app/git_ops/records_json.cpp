#include "app/git_ops/records_json.h"

#include <string>

#include "app/git_ops/branches.h"
#include "app/git_ops/gh.h"
#include "app/git_ops/history.h"
#include "app/git_ops/status.h"
#include "engine/toolkit/json.h"

namespace kelvane::git_ops {

using vintrel::json::Json;

Json to_json(const GitRepoStatus& status) {
  Json out = Json::object();
  out["branch"] = status.branch;
  out["upstreamBranch"] = status.upstream_branch ? Json(*status.upstream_branch) : Json(nullptr);
  out["ahead"] = status.ahead;
  out["behind"] = status.behind;
  out["hasStaged"] = status.has_staged;
  out["hasUnstaged"] = status.has_unstaged;
  out["stagedPaths"] = status.staged_paths;
  out["unstagedPaths"] = status.unstaged_paths;
  // After the keys every reader knows: a count that stopped at its bound is not exact.
  out["aheadCapped"] = status.ahead_capped;
  out["behindCapped"] = status.behind_capped;
  out["detached"] = status.detached;
  return out;
}

Json to_json(const GitCommitItem& item) {
  Json out = Json::object();
  out["sha"] = item.sha;
  out["subject"] = item.subject;
  return out;
}

Json to_json(const GitBranchItem& item) {
  Json out = Json::object();
  out["name"] = item.name;
  out["current"] = item.current;
  out["remote"] = item.remote;
  return out;
}

Json to_json(const TreeGitStatuses& statuses) {
  Json entries = Json::array();
  for (const TreeGitStatusEntry& entry : statuses.entries) {
    Json item = Json::object();
    item["path"] = entry.path;
    item["status"] = std::string(tree_git_status_name(entry.status));
    entries.push_back(std::move(item));
  }
  Json out = Json::object();
  out["repoRoot"] = statuses.repo_root;
  out["entries"] = std::move(entries);
  return out;
}

Json to_json(const GhCliStatus& status) {
  Json out = Json::object();
  out["isRepo"] = status.is_repo;
  out["installed"] = status.installed;
  out["authenticated"] = status.authenticated;
  out["hasOrigin"] = status.has_origin;
  out["originHost"] = vintrel::json::or_null(status.origin_host);
  out["originWebUrl"] = vintrel::json::or_null(status.origin_web_url);
  out["currentBranch"] = vintrel::json::or_null(status.current_branch);
  out["onDefaultBranch"] = status.on_default_branch;
  return out;
}

}  // namespace kelvane::git_ops
