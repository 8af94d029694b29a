/*
 * Tests the ignore rules of a directory search, first against git itself and then on cases where
 * the matcher goes its own way. The comparison builds small repositories, asks `git check-ignore`
 * about every path and expects `is_ignored` to agree. The later tests open a `DirIgnore` for a
 * directory, or derive one for a child, and query single names. All of them point HOME at a
 * temporary directory, because global excludes are found through the environment.
 */
#include "engine/capabilities/search/dir_ignore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::search::ignore {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// A home directory for git and for the matcher alike, so neither sees the machine's settings.
class IsolatedHome {
 public:
  // XDG_CONFIG_HOME is removed, not set, so that the global files are looked for under the new
  // home. The object has to live as long as the test reads any rules.
  explicit IsolatedHome(const fs::path& home)
      : home_("HOME", home.string()), xdg_("XDG_CONFIG_HOME", std::nullopt) {}

 private:
  ScopedEnv home_;
  ScopedEnv xdg_;
};

std::vector<std::string> git_env(const fs::path& home) {
  const char* path = std::getenv("PATH");
  // The child gets only these variables. GIT_CONFIG_NOSYSTEM keeps the machine's system-wide
  // config out, LC_ALL=C keeps messages in one language, and leaving out XDG_CONFIG_HOME makes git
  // use .config under HOME, as the matcher does.
  return {"HOME=" + home.string(), "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C",
          std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
}

// Needs git to be installed: the lookup result is used without a further check, so a caller must
// have checked first, as the test below does by skipping.
kelvane::testing::ChildResult git(const fs::path& home, const fs::path& cwd,
                                  std::vector<std::string> args, std::string_view input = {}) {
  auto program = kelvane::testing::find_program("git");
  args.insert(args.begin(), program->string());
  return kelvane::testing::run_program(args, git_env(home), input, cwd);
}

// Git knows nothing of .ignore files and does not ignore hidden names, so both rules are off when
// its answer is the measure.
IgnoreOptions git_only() {
  IgnoreOptions options;
  options.hidden = false;
  options.dot_ignore = false;
  return options;
}

TEST(DirIgnoreGitTest, AgreesWithGitCheckIgnore) {
  if (!kelvane::testing::find_program("git")) GTEST_SKIP() << "git is not installed";
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> files;  // path, content
    std::string_view exclude;                                          // .git/info/exclude
    std::string_view global;                                           // ~/.config/git/ignore
    std::string_view gitconfig;                                        // ~/.gitconfig
  };
  const Case cases[] = {
      {"patterns of one file",
       {{".gitignore",
         "*.log\n!important.log\n/build/\ndoc/*.txt\n**/tmpdir\nfoo/**/bar\nlogs/**\n"},
        {"a.log", ""},
        {"important.log", ""},
        {"sub/b.log", ""},
        {"sub/important.log", ""},
        {"build/x.c", ""},
        {"sub/build/y.c", ""},
        {"doc/a.txt", ""},
        {"doc/sub/b.txt", ""},
        {"x/doc/c.txt", ""},
        {"tmpdir/z", ""},
        {"q/tmpdir/z", ""},
        {"foo/bar", ""},
        {"foo/a/b/bar", ""},
        {"foo/abar", ""},
        {"logs/a/b.txt", ""},
        {"logsx/a.txt", ""}},
       "",
       "",
       ""},
      {"nested files override their parents",
       {{".gitignore", "*.gen\nlocal.txt\n"},
        {"sub/.gitignore", "!keep.gen\n/local.txt\n!/other.txt\n"},
        {"x.gen", ""},
        {"sub/keep.gen", ""},
        {"sub/other.gen", ""},
        {"sub/local.txt", ""},
        {"sub/deeper/local.txt", ""},
        {"sub/deeper/keep.gen", ""},
        {"local.txt", ""}},
       "",
       "",
       ""},
      {"an excluded directory cannot be re-included",
       {{".gitignore", "logs/\n!logs/keep.txt\ncache/*\n!cache/keep\n"},
        {"logs/keep.txt", ""},
        {"logs/x.txt", ""},
        {"cache/keep", ""},
        {"cache/drop", ""}},
       "",
       "",
       ""},
      {"exclude file and global excludes rank below .gitignore",
       {{".gitignore", "!override.exc\n!override.glob\n"},
        {"a.exc", ""},
        {"override.exc", ""},
        {"b.glob", ""},
        {"special.glob", ""},
        {"override.glob", ""},
        {"d/c.exc", ""}},
       "*.exc\n",
       "*.glob\n!special.glob\n",
       ""},
      {"directory-only patterns",
       {{".gitignore", "out/\n"}, {"out/a.txt", ""}, {"sub/out", ""}, {"deep/er/out/b", ""}},
       "",
       "",
       ""},
      {"classes, escapes and spaces",
       {{".gitignore",
         "[abc].txt\n[!x]y.md\n\\#lit\nsp\\ \nfile[0-9]\n[[:upper:]]*.cfg\n\\!bang\nq?.q\n"},
        {"a.txt", ""},
        {"d.txt", ""},
        {"zy.md", ""},
        {"xy.md", ""},
        {"#lit", ""},
        {"sp ", ""},
        {"sp", ""},
        {"file7", ""},
        {"filex", ""},
        {"Main.cfg", ""},
        {"main.cfg", ""},
        {"!bang", ""},
        {"qa.q", ""},
        {"qab.q", ""}},
       "",
       "",
       ""},
      {"core.excludesFile from the home git config",
       {{"a.mine", ""}, {"b.txt", ""}, {"sub/c.mine", ""}},
       "",
       "*.txt\n",  // not read: the config names another file
       "[core]\n\texcludesFile = ~/my-ignore\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir home;
    const TempDir repo;
    // Sets the environment of this process for the matcher; git gets the same home through
    // `git_env`.
    const IsolatedHome isolated(home.path());
    ASSERT_EQ(git(home.path(), repo.path(), {"init", "-q"}).exit_code, 0);
    for (const auto& [path, content] : c.files) repo.write(path, content);
    // Written after `git init`, which may put an info/exclude of its own there.
    if (!c.exclude.empty()) repo.write(".git/info/exclude", c.exclude);
    if (!c.global.empty()) home.write(".config/git/ignore", c.global);
    if (!c.gitconfig.empty()) {
      home.write(".gitconfig", c.gitconfig);
      // The target of "~/my-ignore" in the config. Once the config names it, the default global
      // file with "*.txt" no longer counts, so b.txt stays visible.
      home.write("my-ignore", "*.mine\n");
    }

    std::vector<std::pair<std::string, bool>> paths;
    for (auto it = fs::recursive_directory_iterator(repo.path()); it != fs::end(it); ++it) {
      if (it->path().filename() == ".git") {
        // Skipping the entry alone would still let the iterator walk into .git, so descending is
        // turned off as well.
        it.disable_recursion_pending();
        continue;
      }
      // Directories are listed too, since a pattern can match a directory itself. Paths are
      // relative to the repository, the form that both sides are asked about.
      paths.emplace_back(fs::relative(it->path(), repo.path()).string(), it->is_directory());
    }
    std::string input;
    // Appends one NUL byte to each path. With -z git splits its input there and writes its output
    // the same way, unquoted, so a name like "sp " with its trailing space survives.
    for (const auto& [path, is_dir] : paths) input += path + '\0';
    const auto checked = git(home.path(), repo.path(), {"check-ignore", "-z", "--stdin"}, input);
    // check-ignore exits with 0 when some path is ignored and 1 when none is; any other status is
    // a real failure.
    ASSERT_TRUE(checked.exit_code == 0 || checked.exit_code == 1) << checked.err;
    std::set<std::string> ignored_by_git;
    // Each path in the output ends with a NUL. For "a.log" followed by another path, the NUL is at
    // 5, the name is bytes 0 to 4 and the next search starts at 6.
    for (std::size_t start = 0; start < checked.out.size();) {
      const std::size_t end = checked.out.find('\0', start);
      ignored_by_git.insert(checked.out.substr(start, end - start));
      start = end + 1;
    }
    // Together with the next check this demands both ignored and visible paths; otherwise a
    // matcher that gave one answer for everything would pass.
    EXPECT_FALSE(ignored_by_git.empty()) << "the case tests nothing";
    EXPECT_LT(ignored_by_git.size(), paths.size()) << "the case tests nothing";

    for (const auto& [path, is_dir] : paths) {
      SCOPED_TRACE(path);
      EXPECT_EQ(is_ignored(repo.path(), path, is_dir, git_only()), ignored_by_git.contains(path));
    }
  }
}

TEST(DirIgnoreTest, RanksDotIgnoreAboveGitignoreAndKeepsWhitelistedHiddenNames) {
  const TempDir home;
  const IsolatedHome isolated(home.path());
  const TempDir repo;
  // An empty .git directory is enough for the matcher to see a work tree; git itself is not run
  // here.
  fs::create_directory(repo.path() / ".git");
  repo.write(".gitignore", "*.txt\n!.env\n");
  repo.write(".ignore", "!keep.txt\n");
  // Default options, so hidden names and .ignore files count, unlike in the comparison with git.
  const auto rules = DirIgnore::open(repo.path(), ControlFiles::probe(repo.path()), {});
  EXPECT_TRUE(rules->in_git_work_tree());
  EXPECT_EQ(rules->matched("drop.txt", false), Match::Ignore);
  // "*.txt" in .gitignore drops it, but "!keep.txt" in .ignore ranks higher.
  EXPECT_EQ(rules->matched("keep.txt", false), Match::Whitelist);
  // Hidden names are ignored by default; the "!.env" pattern overrides that, while .other has no
  // such pattern.
  EXPECT_EQ(rules->matched(".env", false), Match::Whitelist);
  EXPECT_EQ(rules->matched(".other", false), Match::Ignore);
  EXPECT_EQ(rules->matched("main.c", false), Match::None);
}

TEST(DirIgnoreTest, HonoursGitRulesOnlyInsideAWorkTree) {
  const TempDir home;
  const IsolatedHome isolated(home.path());
  home.write(".config/git/ignore", "*.glob\n");
  const TempDir plain;
  plain.write(".gitignore", "*.txt\n");
  plain.write(".ignore", "*.ign\n");
  const auto rules = DirIgnore::open(plain.path(), ControlFiles::probe(plain.path()), {});
  EXPECT_FALSE(rules->in_git_work_tree());
  // Without a repository neither .gitignore nor the global file applies, but .ignore does not
  // depend on git and still works.
  EXPECT_EQ(rules->matched("a.txt", false), Match::None);
  EXPECT_EQ(rules->matched("a.glob", false), Match::None);
  EXPECT_EQ(rules->matched("a.ign", false), Match::Ignore);

  // A repository further down brings the git rules, its own .gitignore and the global file.
  plain.write("inner/.gitignore", "*.in\n");
  fs::create_directory(plain.path() / "inner" / ".git");
  // Derived from the parent's rules, with the child's own control files probed anew; the .git
  // found there is what switches the git rules on.
  const auto inner =
      rules->child("inner", plain.path() / "inner", ControlFiles::probe(plain.path() / "inner"));
  EXPECT_TRUE(inner->in_git_work_tree());
  EXPECT_EQ(inner->matched("a.in", false), Match::Ignore);
  EXPECT_EQ(inner->matched("a.glob", false), Match::Ignore);
  EXPECT_EQ(inner->matched("a.txt", false), Match::None);  // above the work tree's top
}

TEST(DirIgnoreTest, ReadsTheIgnoreFilesOfParentDirectories) {
  const TempDir home;
  const IsolatedHome isolated(home.path());
  const TempDir repo;
  fs::create_directory(repo.path() / ".git");
  repo.write(".gitignore", "/sub/gen/\n*.tmp\n");
  repo.write(".git/info/exclude", "*.exc\n");
  fs::create_directories(repo.path() / "sub" / "gen");

  // Opens below the top of the repository, so the patterns have to come from the directory above.
  const fs::path sub = repo.path() / "sub";
  const auto rules = DirIgnore::open(sub, ControlFiles::probe(sub), {});
  EXPECT_TRUE(rules->in_git_work_tree());
  // "/sub/gen/" is anchored at the repository's top, so the name "gen" must be tested as sub/gen,
  // and as a directory because of the trailing slash.
  EXPECT_EQ(rules->matched("gen", true), Match::Ignore);
  EXPECT_EQ(rules->matched("a.tmp", false), Match::Ignore);
  EXPECT_EQ(rules->matched("a.exc", false), Match::Ignore);

  IgnoreOptions no_parents;
  no_parents.parents = false;
  const auto alone = DirIgnore::open(sub, ControlFiles::probe(sub), no_parents);
  // The only .git is one level up, so without parents this directory does not count as part of a
  // work tree at all.
  EXPECT_FALSE(alone->in_git_work_tree());
  EXPECT_EQ(alone->matched("a.tmp", false), Match::None);
}

TEST(DirIgnoreTest, FindsTheExcludeFileOfALinkedWorktree) {
  const TempDir home;
  const IsolatedHome isolated(home.path());
  const TempDir dir;
  // main/.git is the repository; the worktree's .git file points into it, and "commondir" leads
  // back to the repository that holds info/exclude.
  dir.write("main/.git/info/exclude", "*.exc\n");
  // Relative to the directory it stands in: two levels up from main/.git/worktrees/wt is
  // main/.git.
  dir.write("main/.git/worktrees/wt/commondir", "../..\n");
  dir.write("wt/.git", "gitdir: " + (dir.path() / "main/.git/worktrees/wt").string() + "\n");
  const fs::path wt = dir.path() / "wt";
  const auto rules = DirIgnore::open(wt, ControlFiles::probe(wt), {});
  EXPECT_TRUE(rules->in_git_work_tree());
  EXPECT_EQ(rules->matched("a.exc", false), Match::Ignore);
}

TEST(DirIgnoreTest, IsIgnoredPrunesAtAnIgnoredDirectory) {
  const TempDir home;
  const IsolatedHome isolated(home.path());
  const TempDir repo;
  fs::create_directory(repo.path() / ".git");
  repo.write(".gitignore", "out/\n!out/keep.txt\n");
  repo.write("out/keep.txt", "");
  repo.write("src/a.c", "");
  // The path is judged from the top down: out is ignored, so the "!out/keep.txt" pattern never
  // gets a say.
  EXPECT_TRUE(is_ignored(repo.path(), "out/keep.txt", false, {}));
  EXPECT_TRUE(is_ignored(repo.path(), "out", true, {}));
  EXPECT_FALSE(is_ignored(repo.path(), "src/a.c", false, {}));
  EXPECT_TRUE(is_ignored(repo.path(), ".git", true, {}));  // hidden
  // No pattern names .git, so it is ignored only through the rule for hidden names.
  EXPECT_FALSE(is_ignored(repo.path(), ".git", true, git_only()));
}

TEST(GlobalExcludesTest, ReadsCoreExcludesFileFromConfigText) {
  struct Case {
    std::string_view name;
    std::string_view config;
    std::optional<std::string> expected;
  };
  // Section and key names match in any case, but a subsection such as [core "x"] is a different
  // section. A key with an empty value gives no path at all, not an empty one.
  const Case cases[] = {
      {"tilde", "[core]\n\texcludesFile = ~/x\n", "/home/me/x"},
      {"case and quotes", "[Core]\nEXCLUDESFILE=\"/a b\"\n", "/a b"},
      {"other section", "[user]\nexcludesFile=/no\n", std::nullopt},
      {"subsection", "[core \"x\"]\nexcludesFile=/no\n", std::nullopt},
      {"last wins", "[core]\nexcludesFile=/a\n[core]\nexcludesFile=/b\n", "/b"},
      {"comment after value", "[core]\nexcludesFile = /c ; note\n", "/c"},
      {"key on the header line", "[core] excludesFile = /inline\n", "/inline"},
      {"commented out", "[core]\n# excludesFile = /no\n", std::nullopt},
      {"no value", "[core]\nexcludesFile =\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The home directory is passed in, so "~/x" becomes "/home/me/x" without touching the
    // environment.
    EXPECT_EQ(excludes_file_from_config(c.config, "/home/me"), c.expected);
  }
}

// Files are added step by step and earlier ones stay in place, so each step shows the new file
// outranking the old. Every call has to look at the disk and the environment again; a remembered
// first answer would fail the second check.
TEST(GlobalExcludesTest, PrefersHomeConfigThenXdgConfigThenTheDefaultFile) {
  const TempDir home;
  const ScopedEnv set_home("HOME", home.path().string());
  {
    const ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    // The default path is returned although no such file has been written.
    EXPECT_EQ(global_excludes_file(), home.path() / ".config" / "git" / "ignore");
    home.write(".config/git/config", "[core]\nexcludesFile = ~/from-xdg\n");
    EXPECT_EQ(global_excludes_file(), home.path() / "from-xdg");
    home.write(".gitconfig", "[core]\nexcludesFile = ~/from-home\n");
    EXPECT_EQ(global_excludes_file(), home.path() / "from-home");
  }
  const TempDir xdg_dir;
  const ScopedEnv xdg("XDG_CONFIG_HOME", xdg_dir.path().string());
  // The home config would still win over the XDG one, so it goes first. The .config/git/config
  // under home remains, but with XDG_CONFIG_HOME pointing elsewhere it is no longer read.
  fs::remove(home.path() / ".gitconfig");
  EXPECT_EQ(global_excludes_file(), xdg_dir.path() / "git" / "ignore");
}

}  // namespace
}  // namespace vintrel::search::ignore
