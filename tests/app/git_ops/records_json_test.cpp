#include "app/git_ops/records_json.h"

#include <gtest/gtest.h>

#include <string>

#include "app/git_ops/branches.h"
#include "app/git_ops/history.h"
#include "app/git_ops/status.h"
#include "engine/toolkit/json.h"

namespace kelvane::git_ops {
namespace {

TEST(RecordsJsonTest, WritesTheKeysInTheOrderTheFrontEndReads) {
  GitRepoStatus status;
  status.branch = "main";
  status.ahead = 2;
  status.has_unstaged = true;
  status.unstaged_paths = {"a.txt"};
  EXPECT_EQ(to_json(status).dump(),
            R"({"branch":"main","upstreamBranch":null,"ahead":2,"behind":0,"hasStaged":false,)"
            R"("hasUnstaged":true,"stagedPaths":[],"unstagedPaths":["a.txt"],)"
            R"("aheadCapped":false,"behindCapped":false,"detached":false})");
  status.upstream_branch = "origin/main";
  status.ahead_capped = true;
  EXPECT_EQ(to_json(status)["upstreamBranch"], "origin/main");
  EXPECT_EQ(to_json(status)["aheadCapped"], true);
  status.detached = true;
  EXPECT_EQ(to_json(status)["detached"], true);

  EXPECT_EQ(to_json(GitCommitItem{"1a2b3c4", "fix"}).dump(),
            R"({"sha":"1a2b3c4","subject":"fix"})");
  EXPECT_EQ(to_json(GitBranchItem{"origin/main", false, true}).dump(),
            R"({"name":"origin/main","current":false,"remote":true})");

  TreeGitStatuses tree{"/repo", {}};
  const TreeGitStatus all[] = {TreeGitStatus::added,     TreeGitStatus::modified,
                               TreeGitStatus::deleted,   TreeGitStatus::renamed,
                               TreeGitStatus::untracked, TreeGitStatus::ignored};
  for (const TreeGitStatus each : all) tree.entries.push_back({"p", each});
  EXPECT_EQ(to_json(tree).dump(),
            R"({"repoRoot":"/repo","entries":[{"path":"p","status":"added"},)"
            R"({"path":"p","status":"modified"},{"path":"p","status":"deleted"},)"
            R"({"path":"p","status":"renamed"},{"path":"p","status":"untracked"},)"
            R"({"path":"p","status":"ignored"}]})");
}

}  // namespace
}  // namespace kelvane::git_ops
