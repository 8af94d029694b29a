/*
 * Gives each test a throwaway HOME, a folder for repositories and a real git whose environment is
 * spelled out variable by variable. SetUp must run first, because the other helpers rely on the
 * program path, the canonical root and the configuration it prepares. Helpers that run git end in
 * try_git, which advances the shared clock; git and git_line add an exit check and trimming, and
 * the repository builders are sequences of such runs. record_racy_change instead edits the index
 * through libgit2.
 */
#include "tests/app/git_ops/git_fixture.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/git_ops/libgit2.h"

namespace kelvane::git_ops::testing {
namespace {

// "main" matters beyond identity: merge_with_conflict checks that branch out by name, so a
// configuration set before make_repo has to keep defaultBranch for it to work.
constexpr std::string_view kGlobalConfig = "[user]\n\tname = Ada\n\temail = ada@example.com\n"
                                           "[init]\n\tdefaultBranch = main\n"
                                           "[protocol \"file\"]\n\tallow = always\n";

// A fixed start, so that the commit times of every run are the same.
constexpr long kEpoch = 1'700'000'000;

}  // namespace

void GitFixture::SetUp() {
  program_ = kelvane::testing::find_program("git");
  // GTEST_SKIP returns from SetUp and the test body does not run, so program_ can be dereferenced
  // without a check in try_git.
  if (!program_) GTEST_SKIP() << "git is not installed";
  stdfs::create_directories(home());
  stdfs::create_directories(dir_.path() / "work");
  stdfs::create_directories(dir_.path() / "no-system-config");
  // canonical needs an existing folder, hence the creation first. Resolving links here lets tests
  // compare root() paths with the resolved paths git reports.
  root_ = stdfs::canonical(dir_.path() / "work");
  set_global_config(kGlobalConfig);
  home_env_.emplace("HOME", home().string());

  // libgit2 reads its configuration files from the folders it found at initialisation; point
  // them at this case's HOME, and the system level at an empty folder.
  ensure_libgit2();
  // The options call is variadic and takes C strings, so the text is held in named strings that
  // outlive the calls.
  const std::string home_dir = home().string();
  const std::string xdg_dir = (home() / ".config").string();
  const std::string no_system = (dir_.path() / "no-system-config").string();
  ::git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home_dir.c_str());
  ::git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, xdg_dir.c_str());
  ::git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, no_system.c_str());
  ::git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA, no_system.c_str());
}

kelvane::testing::ChildResult GitFixture::try_git(const stdfs::path& cwd,
                                                  const std::vector<std::string>& args,
                                                  std::string_view input) {
  std::vector<std::string> argv{program_->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The clock advances before use, on failing runs too: the first run is dated @1700000001, and
  // after set_clock(10) the next one is @1700000011. The "@" makes git read the number as seconds
  // since 1970.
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
  return kelvane::testing::run_program(argv, env, input, cwd);
}

std::string GitFixture::git(const stdfs::path& cwd, const std::vector<std::string>& args) {
  const auto ran = try_git(cwd, args);
  std::string shown;
  for (const std::string& arg : args) shown += " " + arg;
  // EXPECT rather than ASSERT, since ASSERT cannot return from a function with a result: after a
  // failure the caller goes on with whatever git printed.
  EXPECT_EQ(ran.exit_code, 0) << "git" << shown << ": " << ran.err;
  return ran.out;
}

std::string GitFixture::git_line(const stdfs::path& cwd, const std::vector<std::string>& args) {
  std::string out = git(cwd, args);
  // Removes one line feed at most, so "a\n\n" becomes "a\n" and empty output stays empty.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

stdfs::path GitFixture::make_repo(std::string_view name) {
  const stdfs::path repo = root_ / name;
  stdfs::create_directories(repo);
  git(repo, {"init", "--quiet"});
  return stdfs::canonical(repo);
}

// For "repo" this leaves three folders below the root: repo-seed, the bare repo-origin.git and the
// clone repo. The relative origin name resolves because both clones run in root_.
stdfs::path GitFixture::make_clone(std::string_view name) {
  const std::string origin = std::string(name) + "-origin.git";
  const stdfs::path seed = make_repo(std::string(name) + "-seed");
  commit_file(seed, "README.md", "seed\n", "seed");
  git(root_, {"clone", "--quiet", "--bare", seed.string(), origin});
  git(root_, {"clone", "--quiet", origin, std::string(name)});
  return stdfs::canonical(root_ / name);
}

void GitFixture::write(const stdfs::path& file, std::string_view content) {
  stdfs::create_directories(file.parent_path());
  // Binary mode keeps the bytes as given, and the stream closes on return, so a git run that
  // follows reads the whole content.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void GitFixture::commit_file(const stdfs::path& repo, std::string_view relative,
                             std::string_view content, std::string_view message) {
  write(repo / relative, content);
  // The "--" keeps a path that starts with a dash from being read as an option. The content has to
  // differ from what is committed, or git commit exits non-zero and the test fails.
  git(repo, {"add", "--", std::string(relative)});
  git(repo, {"commit", "--quiet", "-m", std::string(message)});
}

void GitFixture::merge_with_conflict(const stdfs::path& repo, std::string_view file,
                                     std::string_view also_on_other) {
  // Both branches rewrite the single line of the same base, "base" to "theirs" and to "ours",
  // which git cannot merge by itself.
  commit_file(repo, file, "base\n", "base");
  git(repo, {"checkout", "--quiet", "-b", "other"});
  commit_file(repo, file, "theirs\n", "theirs");
  if (!also_on_other.empty()) commit_file(repo, also_on_other, "added by them\n", "add");
  git(repo, {"checkout", "--quiet", "main"});
  commit_file(repo, file, "ours\n", "ours");
  // The conflict makes git merge exit non-zero, so this goes through try_git; git would report it
  // as a failure.
  EXPECT_NE(try_git(repo, {"merge", "--quiet", "other"}).exit_code, 0);
}

void GitFixture::record_racy_change(const stdfs::path& repo, std::string_view relative) {
  const stdfs::path file = repo / relative;
  const auto earlier = stdfs::last_write_time(file) - std::chrono::hours(1);
  stdfs::last_write_time(file, earlier);
  // The stat is taken after the time is set back, because that call also moves the file's ctime,
  // which the entry must match.
  struct stat now {};
  ASSERT_EQ(::lstat(file.c_str(), &now), 0);
  git_repository* opened = nullptr;
  ASSERT_EQ(::git_repository_open(&opened, repo.c_str()), 0);
  const Repository repository(opened);
  git_index* found = nullptr;
  ASSERT_EQ(::git_repository_index(&found, repository.get()), 0);
  const Index index(found);
  const std::string path(relative);
  // Stage 0 is the normal entry; a path in conflict or never staged has none, and the assertion
  // below stops there.
  const git_index_entry* recorded = ::git_index_get_bypath(index.get(), path.c_str(), 0);
  ASSERT_NE(recorded, nullptr);
  // The copy keeps the recorded blob id and mode. Only the stat fields change, so the entry looks
  // up to date while still naming the old content.
  git_index_entry entry = *recorded;
  entry.ctime = {static_cast<std::int32_t>(now.st_ctim.tv_sec),
                 static_cast<std::uint32_t>(now.st_ctim.tv_nsec)};
  entry.mtime = {static_cast<std::int32_t>(now.st_mtim.tv_sec),
                 static_cast<std::uint32_t>(now.st_mtim.tv_nsec)};
  entry.dev = static_cast<std::uint32_t>(now.st_dev);
  entry.ino = static_cast<std::uint32_t>(now.st_ino);
  entry.uid = now.st_uid;
  entry.gid = now.st_gid;
  entry.file_size = static_cast<std::uint32_t>(now.st_size);
  ASSERT_EQ(::git_index_add(index.get(), &entry), 0);
  ASSERT_EQ(::git_index_write(index.get()), 0);
  const struct timespec times[2] = {now.st_mtim, now.st_mtim};
  // Writing the index dates it now, so its time is set back afterwards. An entry no older than its
  // index cannot be trusted on stat data alone, which makes git compare the content.
  ASSERT_EQ(::utimensat(AT_FDCWD, ::git_index_path(index.get()), times, 0), 0);
}

void GitFixture::set_global_config(std::string_view text) const {
  write(home() / ".gitconfig", text);
}

}  // namespace kelvane::git_ops::testing
