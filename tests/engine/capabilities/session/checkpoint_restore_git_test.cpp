// Restores seen through a git that logs its runs and fails the checkouts a test chooses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "tests/engine/capabilities/session/restore_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using testing::Files;
using testing::point;
using testing::records;
using testing::RestoreTest;
using Error = WorkspaceCheckpointError;
using kelvane::testing::ScopedEnv;

// Puts a shell script called "git" first on PATH. The script logs the arguments of each run, then
// hands over to the real git. For checkout-index it also numbers the run, keeps its standard input
// and can make it fail, so a test can see what a restore asked for and break it at a chosen step.
class LoggedGitTest : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be checked again
    // here before the setup goes on.
    if (IsSkipped()) return;
    // Looked up before PATH changes; afterwards the search would find the script, which would then
    // run itself without end.
    const auto real_git = kelvane::testing::find_program("git");
    ASSERT_TRUE(real_git);
    const stdfs::path bin = root_dir() / "bin";
    stdfs::create_directories(bin);
    forget_runs();
    // Each run appends its argument count and then its arguments, all NUL-terminated. The loop
    // finds the subcommand by passing over options and the value after -c or -C: in "-C dir
    // checkout-index", "dir" is skipped. Standard input can be read only once, so it is saved to a
    // file and fed to git from there. A run chosen to fail does its real checkout first and only
    // then exits with 1, so its files are already written. The spaces around $n keep run 1 from
    // matching "12".
    std::string script = R"(#!/bin/sh
dir='@LOG@'
printf '%s\0' "$#" "$@" >> "$dir/argv"
sub=; skip=
for arg in "$@"; do
  if [ -n "$skip" ]; then skip=; continue; fi
  case "$arg" in -c|-C) skip=1 ;; -*) ;; *) sub=$arg; break ;; esac
done
[ "$sub" = checkout-index ] || exec '@GIT@' "$@"
n=$(( $(cat "$dir/checkouts" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/checkouts"
cat > "$dir/checkout-$n.stdin"
case " $(cat "$dir/failing" 2>/dev/null) " in
  *" $n "*) '@GIT@' "$@" < "$dir/checkout-$n.stdin" 2>/dev/null || exit
            echo "error: checkout $n refused" >&2; exit 1 ;;
esac
exec '@GIT@' "$@" < "$dir/checkout-$n.stdin"
)";
    for (const auto& [placeholder, value] :
         {std::pair{std::string_view("@LOG@"), log_dir().string()},
          std::pair{std::string_view("@GIT@"), real_git->string()}}) {
      // Searches again after each replacement, because @GIT@ occurs three times. The loop ends
      // only because the inserted path does not contain the placeholder itself.
      for (std::size_t at; (at = script.find(placeholder)) != std::string::npos;) {
        script.replace(at, placeholder.size(), value);
      }
    }
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(bin / "git") << script;
    stdfs::permissions(bin / "git", stdfs::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

 public:
  stdfs::path log_dir() const { return root_dir() / "git-log"; }

  // Starts a new log: no runs, no checkouts, none failing.
  void forget_runs() const {
    // This also deletes the list of checkouts to fail, so fail_checkouts has to be called after
    // forget_runs, not before.
    stdfs::remove_all(log_dir());
    stdfs::create_directories(log_dir());
  }
  // Takes run numbers separated by single spaces, counted from 1 since the last forget_runs. "1 2"
  // fails the first two checkouts, and an empty string lets the following ones through.
  void fail_checkouts(std::string_view numbers) const {
    std::ofstream(log_dir() / "failing") << numbers;
  }

  // The arguments of every logged run, in order.
  std::vector<std::vector<std::string>> runs() const {
    const std::string log = read_file(log_dir() / "argv");
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\0', at);
      fields.push_back(log.substr(at, end - at));
      at = end + 1;
    }
    // Regroups the flat fields by their counts: "3", "-C", "x", "status" is one run of three
    // arguments, and the next run starts four fields on. Going by counts keeps empty arguments
    // intact.
    std::vector<std::vector<std::string>> out;
    for (std::size_t at = 0; at < fields.size();) {
      const std::size_t count = std::stoul(fields[at]);
      out.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(at + 1),
                       fields.begin() + static_cast<std::ptrdiff_t>(at + 1 + count));
      at += 1 + count;
    }
    return out;
  }
  int checkouts() const {
    const std::string count = read_file(log_dir() / "checkouts");
    // With no count on record, no checkout-index has run since the log was started.
    return count.empty() ? 0 : std::stoi(count);
  }
  std::string checkout_input(int number) const {
    return read_file(log_dir() / ("checkout-" + std::to_string(number) + ".stdin"));
  }

 private:
  // Optional because the new value is known only once SetUp has written the script; as a member it
  // stays in place through the test body.
  std::optional<ScopedEnv> path_;
};

TEST_F(LoggedGitTest, AWriteThatFailsPartWayIsUndoneFromThePreRestoreTree) {
  struct Case {
    std::string_view name;
    std::string_view failing;
    Error error;
    // Whether the workspace must be back at its state from just before the restore.
    bool undone;
  };
  const std::string first = "workspace checkpoint git command failed: error: checkout 1 refused";
  const std::string second = "workspace checkpoint git command failed: error: checkout 2 refused";
  const std::vector<Case> cases = {
      {"the undo succeeds: the restore's own error comes back", "1",
       Error::Git{std::string(kGitOpCommand), "error: checkout 1 refused"}, true},
      {"the undo fails too: both errors come back", "1 2", Error::CompensationFailed{first, second},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write("modified.txt", "original\n");
    write("deleted.txt", "keep me\n");
    write("swap", "a file\n");
    write("folder/inner.txt", "inner\n");
    write("untouched.txt", "untouched\n");
    commit_all();
    const auto store = open_roomy();
    ASSERT_TRUE(store);
    const std::string before = capture_tree(*store);
    write("modified.txt", "agent\n");
    remove("deleted.txt");
    write("created.txt", "agent made this\n");
    remove("swap");
    write("swap/nested.txt", "now a folder\n");
    remove("folder");
    write("folder", "now a file\n");
    const std::string after = capture_tree(*store);
    // This file is the same in both trees, so the edit neither blocks the restore nor is touched
    // by it. It also makes the pre-restore tree differ from "after", which shows which of the two
    // the undo goes back to.
    write("untouched.txt", "user edit\n");
    const Files pre_restore_files = workspace_files();
    const std::string pre_restore = capture_tree(*store);
    // The captures above may have run git as well; a new log makes the restore's own checkout
    // number 1.
    forget_runs();
    fail_checkouts(c.failing);

    auto receipt = store->restore(before, after);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), c.error) << receipt.error().display();
    // The restore's checkout had its paths (and wrote them) before it failed; the undo ran one
    // of its own.
    EXPECT_EQ(checkout_input(1),
              records({"deleted.txt", "folder/inner.txt", "modified.txt", "swap"}));
    EXPECT_EQ(checkouts(), 2);
    // With both checkouts refused, the test makes no claim about what is left in the workspace.
    if (!c.undone) continue;
    // The undo writes the pre-restore versions of the paths the restore touched, so
    // "untouched.txt" is not among them.
    EXPECT_EQ(checkout_input(2),
              records({"created.txt", "folder", "modified.txt", "swap/nested.txt"}));
    EXPECT_EQ(workspace_files(), pre_restore_files);
    // The store's index agrees: the next capture finds the pre-restore workspace.
    fail_checkouts("");
    EXPECT_EQ(capture_tree(*store), pre_restore);
  }
}

TEST_F(LoggedGitTest, RestoredPathsReachGitOnlyThroughStandardInput) {
  init_repository();
  // Each name means something else to git when given as an argument: "-n" and "--all" are options,
  // ":!x" and ":(top)y" are pathspec magic, "*.c" and "[1]" are patterns, and "HEAD" is a
  // revision.
  const std::vector<std::string> names = {"-n",      "--all",  ":!x",        "*.c",
                                          ":(top)y", "sub/-q", "a b[1].txt", "HEAD"};
  for (const std::string& name : names) write(name, name + " v1\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);
  const Files before_files = workspace_files();
  write("-n", "agent\n");
  write(":!x", "agent\n");
  write("--all", "agent\n");
  write("a b[1].txt", "agent\n");
  write("HEAD", "agent\n");
  remove("*.c");
  remove("sub");
  remove(":(top)y");
  // The file ":(top)y" becomes a folder of the same name, so the restore must clear the folder
  // before it can write the file.
  write(":(top)y/new", "agent\n");
  const std::string after = capture_tree(*store);
  const Files after_files = workspace_files();
  forget_runs();

  auto diffed = store->diff(before, after);
  ASSERT_TRUE(diffed) << diffed.error().display();
  // Five edited files, three deleted ones and the new ":(top)y/new" make nine.
  EXPECT_EQ(diffed->size(), 9u);
  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->paths.size(), 9u);
  EXPECT_EQ(workspace_files(), before_files);
  auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
  ASSERT_TRUE(undone) << undone.error().display();
  EXPECT_EQ(workspace_files(), after_files);

  // The paths went to the two checkouts as NUL-terminated records on standard input.
  ASSERT_EQ(checkouts(), 2);
  // The restore writes the eight files of "before", in byte order. The compensation writes six,
  // the five edited files and the new one, since the other three did not exist in "after".
  EXPECT_EQ(checkout_input(1),
            records({"*.c", "--all", "-n", ":!x", ":(top)y", "HEAD", "a b[1].txt", "sub/-q"}));
  EXPECT_EQ(checkout_input(2),
            records({"--all", "-n", ":!x", ":(top)y/new", "HEAD", "a b[1].txt"}));
  // And never as arguments: no argument is a restored path or, for names no option could
  // contain, holds one.
  const std::vector<std::vector<std::string>> logged = runs();
  // With an empty log the search below would find no leak and prove nothing.
  ASSERT_FALSE(logged.empty());
  std::vector<std::string> leaked;
  for (const std::vector<std::string>& argv : logged) {
    const bool checkout = std::find(argv.begin(), argv.end(), "checkout-index") != argv.end();
    if (checkout) {
      EXPECT_NE(std::find(argv.begin(), argv.end(), "--stdin"), argv.end());
      EXPECT_NE(std::find(argv.begin(), argv.end(), "-z"), argv.end());
    }
    for (const std::string& arg : argv) {
      for (const std::string& path : receipt->paths) {
        // Names that start with a dash are compared only as whole arguments, because "-n" also
        // occurs inside harmless options such as "--no-pager". The other names must not appear
        // even as part of an argument.
        if (arg == path || (!path.starts_with('-') && arg.find(path) != std::string::npos)) {
          leaked.push_back(arg);
        }
      }
    }
  }
  EXPECT_EQ(leaked, std::vector<std::string>{});
}

}  // namespace
}  // namespace vintrel::session
