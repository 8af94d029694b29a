// The fixture of the plugin installation tests: the git operations' fixture (a temporary folder
// with its own HOME and git configuration, the real git program) with an engine home inside it, and
// helpers that build real git repositories to serve as marketplaces and plugin sources, reached
// through file:// addresses. The real git program is required: a machine without it fails the
// case with a message saying so.
//
//   PluginFixture::SetUp();                       // in a TEST_F of a fixture derived from it
//   Repo market = make_repo("market", {{"README", "hi"}});
//   market.write("b.txt", "two").commit("second");
//   marketplace::add_marketplace(market.url);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/app/git_ops/git_fixture.h"
#include "tests/support/scoped_env.h"

namespace kelvane::plugin_install::testing {

namespace stdfs = std::filesystem;

class PluginFixture;

// A work tree with a bare repository as its "origin"; `url` is the bare one's file:// address.
struct Repo {
  PluginFixture* fixture = nullptr;
  stdfs::path work;
  stdfs::path bare;
  std::string url;

  const Repo& write(std::string_view relative, std::string_view text) const;
  // Commits everything in the work tree and pushes it to the bare repository.
  const Repo& commit(std::string_view message) const;
  // The commit id of the bare repository's "main".
  std::string head() const;
};

class PluginFixture : public git_ops::testing::GitFixture {
 protected:
  void SetUp() override;

  stdfs::path engine_home() const { return home() / ".config" / "kelvane"; }
  stdfs::path plugin_home() const { return engine_home() / "plugins"; }

  // A repository named `name` holding `files`, committed once and pushed to its bare origin.
  Repo make_repo(std::string_view name, const std::map<std::string, std::string>& files);

  // The number of commits reachable from HEAD of the repository at `repo`.
  int commit_count(const stdfs::path& repo);

  // Makes the product see no git program, so that it uses its embedded git.
  void without_git_program() {
    git_path_.emplace("VINTREL_GIT_PATH", (root() / "no-git").string());
  }

  std::ostringstream out;  // what the background jobs print

 private:
  friend struct Repo;

  std::optional<kelvane::testing::ScopedEnv> engine_home_env_;
  std::optional<kelvane::testing::ScopedEnv> git_path_;
};

}  // namespace kelvane::plugin_install::testing
