/*
 * Sets up the environment and builds the repositories for the installation tests. Each repository
 * is a pair: a work tree that tests write to and a bare one that the product clones from. commit()
 * stages, commits and pushes in one go, so a change reaches the product only through it, and
 * head() reads the bare side. The origin is added before the first commit, since that commit
 * already pushes.
 */
#include "tests/app/plugin_install/plugin_fixture.h"

#include "tests/support/child_program.h"

namespace kelvane::plugin_install::testing {

void PluginFixture::SetUp() {
  ASSERT_TRUE(kelvane::testing::find_program("git"))
      << "the git program is required by these tests: install Debian's git";
  GitFixture::SetUp();
  engine_home_env_.emplace("VINTREL_HOME", engine_home().string());
  git_path_.emplace("VINTREL_GIT_PATH", std::nullopt);
}

Repo PluginFixture::make_repo(std::string_view name,
                              const std::map<std::string, std::string>& files) {
  Repo repo;
  repo.fixture = this;
  repo.work = GitFixture::make_repo("src/" + std::string(name));
  repo.bare = root() / "remote" / (std::string(name) + ".git");
  repo.url = "file://" + repo.bare.string();
  stdfs::create_directories(repo.bare);
  git(repo.bare, {"init", "--quiet", "--bare"});
  git(repo.work, {"remote", "add", "origin", repo.bare.string()});
  for (const auto& [relative, text] : files) repo.write(relative, text);
  repo.commit("first");
  return repo;
}

int PluginFixture::commit_count(const stdfs::path& repo) {
  return std::stoi(git_line(repo, {"rev-list", "--count", "HEAD"}));
}

const Repo& Repo::write(std::string_view relative, std::string_view text) const {
  PluginFixture::write(work / relative, text);
  return *this;
}

const Repo& Repo::commit(std::string_view message) const {
  fixture->git(work, {"add", "-A"});
  // --allow-empty lets a commit succeed when no file has changed or the repository was given no
  // files.
  fixture->git(work, {"commit", "--quiet", "--allow-empty", "-m", std::string(message)});
  fixture->git(work, {"push", "--quiet", "origin", "main"});
  return *this;
}

std::string Repo::head() const {
  return fixture->git_line(bare, {"rev-parse", "main"});
}

}  // namespace kelvane::plugin_install::testing
