#include "app/git_ops/gh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/git_ops/records_json.h"
#include "engine/toolkit/json.h"
#include "tests/app/git_ops/git_fixture.h"
#include "tests/support/scoped_env.h"

namespace kelvane::git_ops {
namespace {

using kelvane::testing::ScopedEnv;
using testing::GitFixture;
namespace stdfs = std::filesystem;

// A gh that answers as told by files beside it: "authenticated" makes "auth status" succeed,
// "refuse" holds what "pr create" prints on standard error before it fails, "url" what it prints
// on success. Each call appends its arguments, one a line, and "." to "calls", and "pr create"
// writes its current folder to "cwd".
constexpr std::string_view kFakeGh = R"sh(#!/bin/sh
here=$(dirname "$0")
for arg in "$@"; do printf '%s\n' "$arg" >> "$here/calls"; done
echo . >> "$here/calls"
case "$1" in
  --version) echo "gh version 0.0.0 (fake)"; exit 0 ;;
  auth) [ -f "$here/authenticated" ] && exit 0; echo "not logged in" >&2; exit 1 ;;
  pr)
    pwd > "$here/cwd"
    if [ -f "$here/refuse" ]; then cat "$here/refuse" >&2; exit 1; fi
    [ -f "$here/url" ] && cat "$here/url"
    exit 0 ;;
esac
exit 2
)sh";

bool fallbacks_absent() {
  for (const std::string_view fallback : kGhFallbacks) {
    if (stdfs::exists(fallback)) return false;
  }
  return true;
}

class GhTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped()) return;
    bin_ = root() / "bin";
    write(bin_ / "gh", kFakeGh);
    stdfs::permissions(bin_ / "gh", stdfs::perms(0755));
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }

  const stdfs::path& bin() const { return bin_; }
  void authenticate() const { write(bin_ / "authenticated", ""); }
  static std::string read(const stdfs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The argument lists gh was called with, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> all(1);
    std::istringstream lines(read(bin_ / "calls"));
    for (std::string line; std::getline(lines, line);) {
      if (line == ".") {
        all.emplace_back();
      } else {
        all.back().push_back(line);
      }
    }
    all.pop_back();
    return all;
  }

  // A repository on "feature" (a commit on main before it) whose origin is `origin_url`.
  stdfs::path feature_repo(std::string_view name, std::string_view origin_url) {
    const auto repo = make_repo(name);
    commit_file(repo, "a.txt", "1\n", "first");
    if (!origin_url.empty()) git(repo, {"remote", "add", "origin", std::string(origin_url)});
    git(repo, {"checkout", "--quiet", "-b", "feature"});
    return repo;
  }

 private:
  stdfs::path bin_;
  std::optional<ScopedEnv> path_;
};

TEST_F(GhTest, GhIsTheFirstRegularFileOnPath) {
  const stdfs::path a = root() / "a";
  const stdfs::path b = root() / "b";
  const stdfs::path c = root() / "c";
  stdfs::create_directories(a);
  stdfs::create_directories(b / "gh");  // a folder named gh is no program
  write(c / "gh", "not even executable");
  stdfs::create_directories(root() / "d");
  stdfs::create_symlink(c / "gh", root() / "d" / "gh");
  struct Case {
    std::string_view name;
    std::optional<std::string> path;
    std::optional<stdfs::path> found;
  };
  const std::vector<Case> cases = {
      {"the first folder holding one", a.string() + ":" + c.string() + ":" + bin().string(),
       c / "gh"},
      {"empty entries and folders skipped", "::" + b.string() + ":" + bin().string(), bin() / "gh"},
      {"a link is followed", (root() / "d").string(), root() / "d" / "gh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv path("PATH", c.path);
    EXPECT_EQ(find_in_path(), c.found);
  }
  if (!fallbacks_absent()) GTEST_SKIP() << "a gh is installed at a fixed fallback place";
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(a.string()), std::optional<std::string>(std::nullopt)}) {
    const ScopedEnv set("PATH", path);
    EXPECT_EQ(find_in_path(), std::nullopt);
  }
}

TEST_F(GhTest, StatusOutsideARepositoryStillReportsGh) {
  authenticate();
  const GhCliStatus status = gh_cli_status(root().string());
  EXPECT_EQ(status, (GhCliStatus{.is_repo = false, .installed = true, .authenticated = true}));
  EXPECT_EQ(
      to_json(status).dump(),
      R"({"isRepo":false,"installed":true,"authenticated":true,"hasOrigin":false,)"
      R"("originHost":null,"originWebUrl":null,"currentBranch":null,"onDefaultBranch":true})");
  EXPECT_FALSE(can_create_pr(root().string()));
}

TEST_F(GhTest, StatusFollowsTheOriginAndItsDefaultBranch) {
  const auto plain = feature_repo("plain", "https://bot:token@github.com:443/owner/repo.git");
  const auto local = feature_repo("local", (root() / "elsewhere").string());
  const auto none = feature_repo("none", "");
  const auto points_here = feature_repo("points-here", "git@github.com:owner/repo.git");
  git(points_here, {"update-ref", "refs/remotes/origin/feature", "HEAD"});
  git(points_here, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/feature"});
  const auto points_away = feature_repo("points-away", "git@github.com:owner/repo.git");
  git(points_away, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  git(points_away, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  const auto direct = feature_repo("direct", "git@github.com:owner/repo.git");
  git(direct, {"update-ref", "--no-deref", "refs/remotes/origin/HEAD", "HEAD"});
  const auto on_master = feature_repo("on-master", "git@github.com:owner/repo.git");
  git(on_master, {"checkout", "--quiet", "-b", "master"});
  const auto detached = feature_repo("detached", "git@github.com:owner/repo.git");
  git(detached, {"checkout", "--quiet", "--detach"});
  authenticate();

  const std::optional<std::string> github = "github.com";
  const std::optional<std::string> web = "https://github.com/owner/repo";
  struct Case {
    std::string_view name;
    stdfs::path repo;
    bool has_origin;
    std::optional<std::string> host;
    std::optional<std::string> web_url;
    std::string branch;
    bool on_default;
  };
  const std::vector<Case> cases = {
      {"no origin/HEAD", plain, true, github, web, "feature", false},
      {"a local origin", local, true, std::nullopt, std::nullopt, "feature", false},
      {"no origin", none, false, std::nullopt, std::nullopt, "feature", false},
      {"origin/HEAD names this branch", points_here, true, github, web, "feature", true},
      {"origin/HEAD names another", points_away, true, github, web, "feature", false},
      {"origin/HEAD is not symbolic", direct, true, github, web, "feature", false},
      {"master is a default branch", on_master, true, github, web, "master", true},
      {"a detached HEAD", detached, true, github, web, "HEAD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GhCliStatus status = gh_cli_status(c.repo.string());
    const GhCliStatus expected{true,   true,      true,     c.has_origin,
                               c.host, c.web_url, c.branch, c.on_default};
    EXPECT_EQ(status, expected);
    EXPECT_EQ(can_create_pr(c.repo.string()), c.has_origin && !c.on_default);
  }
}

TEST_F(GhTest, WithoutAuthenticationOrGhNoPullRequestCanBeCreated) {
  const auto repo = feature_repo("repo", "git@github.com:owner/repo.git");
  GhCliStatus status = gh_cli_status(repo.string());
  EXPECT_TRUE(status.installed);
  EXPECT_FALSE(status.authenticated);
  EXPECT_FALSE(can_create_pr(repo.string()));

  // A gh that cannot be run is not installed, and is not asked about authentication.
  authenticate();
  stdfs::permissions(bin() / "gh", stdfs::perms(0644));
  stdfs::remove(bin() / "calls");
  status = gh_cli_status(repo.string());
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.authenticated);
  EXPECT_FALSE(stdfs::exists(bin() / "calls"));
}

TEST_F(GhTest, CreatesAPullRequestThroughGh) {
  const auto repo = feature_repo("repo", "git@github.com:owner/repo.git");
  authenticate();
  struct Case {
    std::string_view name;
    std::string_view title;
    std::string_view url;  // what gh prints; "" for nothing
    std::vector<std::string> args;
    std::string_view result;
  };
  const std::vector<Case> cases = {
      {"a blank title is left to --fill",
       " \t",
       "",
       {"pr", "create", "--fill"},
       "已发起创建拉取请求"},
      {"a title is trimmed",
       "  Fix the parser ",
       "https://github.com/owner/repo/pull/7\n",
       {"pr", "create", "--fill", "--title=Fix the parser"},
       "https://github.com/owner/repo/pull/7"},
      {"a title that looks like an option stays a title",
       "--base=evil",
       "",
       {"pr", "create", "--fill", "--title=--base=evil"},
       "已发起创建拉取请求"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(bin() / "calls");
    stdfs::remove(bin() / "url");
    if (!c.url.empty()) write(bin() / "url", c.url);
    const auto created = create_pull_request(repo.string(), c.title);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(*created, c.result);
    EXPECT_EQ(calls(), std::vector<std::vector<std::string>>{c.args});
    EXPECT_EQ(read(bin() / "cwd"), repo.string() + "\n");
  }
}

TEST_F(GhTest, PullRequestFailuresAreWorded) {
  const auto repo = feature_repo("repo", "git@github.com:owner/repo.git");
  const auto no_origin = feature_repo("no-origin", "");
  write(bin() / "refuse", "must be on a branch other than main\n");

  const auto refused = create_pull_request(repo.string(), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "创建 PR 失败：must be on a branch other than main");

  struct Case {
    std::string_view name;
    stdfs::path dir;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"outside a repository", root(), "不是 Git 仓库，无法创建拉取请求"},
      {"no origin", no_origin, "仓库缺少 origin 远端，无法创建拉取请求"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto created = create_pull_request(c.dir.string(), "x");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), c.error);
  }

  stdfs::permissions(bin() / "gh", stdfs::perms(0644));
  const auto not_started = create_pull_request(repo.string(), "x");
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().display().starts_with("执行 gh 失败："))
      << not_started.error().display();

  if (!fallbacks_absent()) GTEST_SKIP() << "a gh is installed at a fixed fallback place";
  const ScopedEnv no_gh("PATH", root().string());
  const auto missing = create_pull_request(repo.string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "未检测到 gh CLI，无法创建拉取请求");
}

TEST_F(GhTest, TheRealGhIsNotAuthenticatedWithAnEmptyConfiguration) {
  std::optional<stdfs::path> debian;
  for (const char* candidate : {"/usr/bin/gh", "/bin/gh"}) {
    if (stdfs::is_regular_file(candidate)) debian = candidate;
  }
  if (!debian) GTEST_SKIP() << "gh is not installed (scripts/setup installs it)";
  const auto repo = feature_repo("repo", "git@github.com:owner/repo.git");
  const stdfs::path config = root() / "gh-config";
  stdfs::create_directories(config);
  const ScopedEnv path("PATH", debian->parent_path().string());
  const ScopedEnv config_dir("GH_CONFIG_DIR", config.string());
  const ScopedEnv no_update("GH_NO_UPDATE_NOTIFIER", "1");
  // A token in the environment would count as a sign-in.
  const ScopedEnv no_gh_token("GH_TOKEN", std::nullopt);
  const ScopedEnv no_github_token("GITHUB_TOKEN", std::nullopt);
  const ScopedEnv no_enterprise_token("GH_ENTERPRISE_TOKEN", std::nullopt);
  const ScopedEnv no_github_enterprise_token("GITHUB_ENTERPRISE_TOKEN", std::nullopt);

  EXPECT_EQ(find_in_path(), *debian);
  const GhCliStatus status = gh_cli_status(repo.string());
  EXPECT_TRUE(status.installed);
  EXPECT_FALSE(status.authenticated);
  EXPECT_FALSE(can_create_pr(repo.string()));
}

}  // namespace
}  // namespace kelvane::git_ops
