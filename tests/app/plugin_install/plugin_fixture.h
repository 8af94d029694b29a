// The fixture of the plugin installation tests: a temporary folder with its own HOME and engine
// home, a git configuration of its own there (an identity, "main" as the first branch), and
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

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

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

class PluginFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  const stdfs::path& root() const { return root_; }
  stdfs::path home() const { return dir_.path() / "home"; }
  stdfs::path engine_home() const { return home() / ".config" / "kelvane"; }
  stdfs::path plugin_home() const { return engine_home() / "plugins"; }

  // Runs the test's own git in `cwd`; fails the case on a non-zero exit. Standard output.
  std::string git(const stdfs::path& cwd, const std::vector<std::string>& args);
  // Standard output without its last line feed.
  std::string git_line(const stdfs::path& cwd, const std::vector<std::string>& args);

  // A repository named `name` holding `files`, committed once and pushed to its bare origin.
  Repo make_repo(std::string_view name, const std::map<std::string, std::string>& files);

  // The number of commits reachable from HEAD of the repository at `repo`.
  int commit_count(const stdfs::path& repo);

  // Makes the product see no git program, so that it uses its embedded git.
  void without_git_program() { git_path_.emplace("VINTREL_GIT_PATH", (root_ / "no-git").string()); }

  std::ostringstream out;  // what the background jobs print

 private:
  friend struct Repo;

  kelvane::testing::TempDir dir_;
  stdfs::path root_;
  std::optional<stdfs::path> program_;
  std::optional<kelvane::testing::ScopedEnv> home_env_;
  std::optional<kelvane::testing::ScopedEnv> engine_home_env_;
  std::optional<kelvane::testing::ScopedEnv> git_path_;
  int clock_ = 0;
};

}  // namespace kelvane::plugin_install::testing
