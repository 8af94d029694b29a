/*
 * Checks how tool paths are resolved, what hint accompanies a path that does not exist, and which
 * tool names count as command shells. The resolution tests swap HOME through a scope guard,
 * because the result of a tilde path depends on it. The hint tests build real directory trees
 * under a temporary directory and compare the full text. Most of them call the blocking form
 * directly; the timeout test goes through the pooled form with a manual clock.
 */
#include "engine/capabilities/tools/tool_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/blocking_pool.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

// Sets HOME (or unsets it, for std::nullopt) for one test and restores it afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(std::optional<std::string> value) {
    // The value is copied into a string before HOME is changed, because the pointer from `getenv`
    // may not survive `setenv`.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty optional means HOME was not set at all, which the destructor restores differently from a
  // HOME set to an empty string.
  std::optional<std::string> saved_;
};

TEST(ResolvePathTest, ExpandsHomeKeepsAbsolutePathsAndJoinsTheRest) {
  struct Case {
    std::string_view name;
    std::optional<std::string> home;
    std::string_view path;
    std::string_view expected;
  };
  // An empty HOME behaves like an unset one: the tilde stays a literal name and is joined to the
  // working directory.
  const Case cases[] = {
      {"lone tilde", "/home/u", "~", "/home/u"},
      {"tilde slash", "/home/u", "~/", "/home/u"},
      {"tilde slash name", "/home/u", "~/notes.md", "/home/u/notes.md"},
      {"two slashes after the tilde", "/home/u", "~//notes.md", "/home/u/notes.md"},
      {"tilde and a user name", "/home/u", "~bob/x", "/work/~bob/x"},
      {"empty HOME", "", "~/notes.md", "/work/~/notes.md"},
      {"unset HOME", std::nullopt, "~", "/work/~"},
      {"absolute", "/home/u", "/etc/hosts", "/etc/hosts"},
      {"drive and backslash", "/home/u", R"(C:\x\y)", R"(C:\x\y)"},
      {"drive and slash", "/home/u", "d:/x", "d:/x"},
      {"network path", "/home/u", R"(\\server\share)", R"(\\server\share)"},
      {"drive without separator", "/home/u", "C:x", "/work/C:x"},
      {"single backslash", "/home/u", R"(\x)", R"(/work/\x)"},
      {"climbing is kept as written", "/home/u", "../../etc/passwd", "/work/../../etc/passwd"},
      {"dot components are kept", "/home/u", "./a/./b", "/work/./a/./b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that HOME is restored before the next row saves and replaces it.
    const ScopedHome home(c.home);
    // Comparing the native string matters: path equality works by component and would accept a
    // doubled slash as equal to a single one.
    EXPECT_EQ(resolve_path(c.path, "/work").native(), c.expected);
  }
}

TEST(ResolvePathTest, ListsDropBlankEntriesAndShowInvalidUtf8Lossily) {
  const ScopedHome home("/home/u");
  const std::vector<std::string> paths = {"src", "  ", "", " lead", "~/x", "bad\xFF"};
  // Six inputs give four outputs: the two blank entries vanish, " lead" keeps its space, and the
  // invalid byte becomes the three-byte UTF-8 replacement character.
  const std::vector<std::string> expected = {"/w/src", "/w/ lead", "/home/u/x",
                                             "/w/bad\xEF\xBF\xBD"};
  EXPECT_EQ(resolve_path_list(paths, "/w"), expected);
}

class NotFoundHintTest : public ::testing::Test {
 protected:
  // `canonical` resolves links in the temporary path and throws if the directory does not exist.
  stdfs::path wd() const { return stdfs::canonical(dir_.path()); }

  TempDir dir_;
};

TEST_F(NotFoundHintTest, NamesTheNearestDirectoryAndItsEntries) {
  stdfs::create_directories(wd() / "proj" / "src");
  stdfs::create_directories(wd() / "proj" / "node_modules");
  dir_.write("proj/README.md", "");

  // `node_modules` is on disk but must not be listed. Directories carry a trailing slash and come
  // before files.
  EXPECT_EQ(not_found_hint(wd() / "proj" / "missing.txt", wd()),
            "\nNearest existing directory: " + (wd() / "proj").string() +
                " \xE2\x80\x94 contains: src/, README.md");
  // Several missing levels climb to the same directory.
  EXPECT_EQ(not_found_hint_blocking(wd() / "proj" / "a" / "b" / "c.txt", wd()),
            not_found_hint_blocking(wd() / "proj" / "missing.txt", wd()));
}

TEST_F(NotFoundHintTest, SaysWhenTheDirectoryIsEmptyOrHoldsOnlySkippedNames) {
  stdfs::create_directories(wd() / "empty");
  stdfs::create_directories(wd() / "skipped" / "node_modules");
  stdfs::create_directories(wd() / "skipped" / ".git");
  // The second directory has two children, yet both names are skipped, so it must read as empty
  // too.
  for (const char* dir : {"empty", "skipped"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(not_found_hint_blocking(wd() / dir / "x.txt", wd()),
              "\nNearest existing directory: " + (wd() / dir).string() + " (it is empty).");
  }
}

TEST_F(NotFoundHintTest, ListsFortyEntriesDirectoriesFirst) {
  // f00.txt ... f42.txt
  const auto file_name = [](int i) { return (i < 10 ? "f0" : "f") + std::to_string(i) + ".txt"; };
  // The two-digit names make text order match number order; unpadded, f10 would sort before f2.
  for (int i = 0; i < 43; ++i) dir_.write(file_name(i), "");
  stdfs::create_directory(wd() / "zdir");
  stdfs::create_directory(wd() / "adir");
  stdfs::create_directory_symlink(wd() / "adir", wd() / "alink");  // a link is not a directory

  std::string expected = "\nNearest existing directory: " + wd().string() +
                         " \xE2\x80\x94 contains: adir/, zdir/, alink";
  // There are 46 entries: 2 directories, 1 link and 43 files. The limit of 40 leaves room for 37
  // files, f00 to f36, and the last 6 are only counted.
  for (int i = 0; i < 37; ++i) expected += ", " + file_name(i);
  expected += ", \xE2\x80\xA6 (+6 more)";
  EXPECT_EQ(not_found_hint_blocking(wd() / "nope", wd()), expected);
}

TEST_F(NotFoundHintTest, GivesNothingOutsideTheWorkingDirectoryOrWithoutOne) {
  stdfs::create_directories(wd() / "inside");
  dir_.write("inside/file.txt", "");
  const TempDir other;

  // The four calls differ in why there is no hint: a target outside the working directory, a
  // working directory that does not exist, a regular file used as a parent, and a relative path.
  EXPECT_EQ(not_found_hint_blocking(other.path() / "missing.txt", wd() / "inside"), "");
  EXPECT_EQ(not_found_hint_blocking(wd() / "inside" / "x", wd() / "gone"), "");
  EXPECT_EQ(not_found_hint_blocking(wd() / "inside" / "file.txt" / "x", wd()), "");
  EXPECT_EQ(not_found_hint_blocking("relative-nothing/x", wd()), "");
}

TEST_F(NotFoundHintTest, GivesUpAfterThreeSecondsWhenThePoolIsBusy) {
  // Hold every worker of the shared pool, so the hint's job cannot start.
  // The latches are shared with the jobs, which may still be leaving `wait` when the test ends.
  const std::size_t workers = std::max(4u, std::thread::hardware_concurrency());
  const auto release = std::make_shared<std::latch>(1);
  const auto holding = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workers));
  for (std::size_t i = 0; i < workers; ++i) {
    BlockingPool::shared().post([release, holding] {
      holding->count_down();
      release->wait();
    });
  }
  // A job blocks after counting down, so one worker cannot count twice. Returning from here proves
  // that this many workers are held; a pool with fewer threads would hang the test at this point.
  holding->wait();

  ManualClock clock;
  // A starting value other than "" shows that the empty hint was really assigned by the call.
  std::string hint = "unset";
  std::jthread caller([&] { hint = not_found_hint(wd() / "x", wd(), clock); });
  // The caller must be sleeping on the clock before time moves. Advancing sooner could let it set
  // its deadline from the later time, and `join` might then not return.
  clock.wait_for_sleepers(1);
  clock.advance(kNotFoundHintTimeout);
  caller.join();
  // Workers are freed after the join, since an earlier release could let the hint's job run and
  // produce a real answer.
  release->count_down();
  EXPECT_EQ(hint, "");
}

TEST(IsCommandShellToolTest, MatchesOnlyTheTwoShellTools) {
  for (const char* name : {"bash", "bash_start"}) EXPECT_TRUE(is_command_shell_tool(name)) << name;
  // The match is on the whole name: a longer name with the same prefix, another case or a trailing
  // space does not count.
  for (const char* name : {"bash_poll", "bash_kill", "Bash", "bash ", "read_file", ""}) {
    EXPECT_FALSE(is_command_shell_tool(name)) << name;
  }
}

}  // namespace
}  // namespace vintrel::tools
