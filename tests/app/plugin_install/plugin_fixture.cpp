#include "tests/app/plugin_install/plugin_fixture.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/child_program.h"

namespace kelvane::plugin_install::testing {
namespace {

constexpr std::string_view kGlobalConfig = "[user]\n\tname = Ada\n\temail = ada@example.com\n"
                                           "[init]\n\tdefaultBranch = main\n"
                                           "[advice]\n\tdetachedHead = false\n";

// A fixed start, so that the commit times of every run are the same.
constexpr long kEpoch = 1'700'000'000;

void write_file(const stdfs::path& file, std::string_view text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

void PluginFixture::SetUp() {
  program_ = kelvane::testing::find_program("git");
  ASSERT_TRUE(program_) << "the git program is required by these tests: install Debian's git";
  stdfs::create_directories(home());
  stdfs::create_directories(dir_.path() / "work");
  root_ = stdfs::canonical(dir_.path() / "work");
  write_file(home() / ".gitconfig", kGlobalConfig);
  home_env_.emplace("HOME", home().string());
  engine_home_env_.emplace("VINTREL_HOME", engine_home().string());
  git_path_.emplace("VINTREL_GIT_PATH", std::nullopt);
}

std::string PluginFixture::git(const stdfs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program_->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string date = "@" + std::to_string(kEpoch + ++clock_) + " +0000";
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {
      "HOME=" + home().string(),
      "GIT_CONFIG_NOSYSTEM=1",
      "LC_ALL=C",
      "GIT_AUTHOR_DATE=" + date,
      "GIT_COMMITTER_DATE=" + date,
      std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
  };
  const auto ran = kelvane::testing::run_program(argv, env, "", cwd);
  std::string shown;
  for (const std::string& arg : args) shown += " " + arg;
  EXPECT_EQ(ran.exit_code, 0) << "git" << shown << ": " << ran.err;
  return ran.out;
}

std::string PluginFixture::git_line(const stdfs::path& cwd, const std::vector<std::string>& args) {
  std::string text = git(cwd, args);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Repo PluginFixture::make_repo(std::string_view name,
                              const std::map<std::string, std::string>& files) {
  Repo repo;
  repo.fixture = this;
  repo.work = root_ / "src" / name;
  repo.bare = root_ / "remote" / (std::string(name) + ".git");
  repo.url = "file://" + repo.bare.string();
  stdfs::create_directories(repo.work);
  stdfs::create_directories(repo.bare);
  git(repo.work, {"init", "--quiet"});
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
  write_file(work / relative, text);
  return *this;
}

const Repo& Repo::commit(std::string_view message) const {
  fixture->git(work, {"add", "-A"});
  fixture->git(work, {"commit", "--quiet", "--allow-empty", "-m", std::string(message)});
  fixture->git(work, {"push", "--quiet", "origin", "main"});
  return *this;
}

std::string Repo::head() const {
  return fixture->git_line(bare, {"rev-parse", "main"});
}

}  // namespace kelvane::plugin_install::testing
