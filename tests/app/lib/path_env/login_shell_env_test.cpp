/*
 * Covers taking environment variables from the user's login shell: the command that prints them
 * between two markers, the parser for that output, the choice of shell, and the import into this
 * process. The import is skipped when PATH already leads to node, so its tests first point PATH at
 * a folder without it. Small scripts named in SHELL take the shell's place, and a manual clock
 * lets the time-out pass without real waiting.
 */
#include "app/lib/path_env/login_shell_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/capabilities/user_account.h"
#include "engine/toolkit/clock.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::path_env {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Adds no line break of its own, so each case decides exactly what touches the markers.
std::string between_markers(std::string_view body) {
  return std::string(kEnvStartMarker) + std::string(body) + std::string(kEnvEndMarker);
}

// A script standing in for the login shell: `body` runs with the probe's arguments ignored.
stdfs::path write_shell(const TempDir& dir, std::string_view body) {
  const stdfs::path script = dir.write("shell.sh", "#!/bin/sh\n" + std::string(body) + "\n");
  // The script is started as a program through SHELL, so it needs the execute permission.
  stdfs::permissions(script, stdfs::perms::owner_all);
  return script;
}

// Keeps an unset variable apart from one set to an empty text, which a plain string could not do.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

TEST(LoginShellEnvTest, ParsesOnlyWellFormedLinesBetweenTheMarkers) {
  struct Case {
    std::string_view name;
    std::string output;
    std::vector<EnvVar> expected;
  };
  // A line is split at its first '=', so `A=x=y` gives the value `x=y`. A rejected line does not
  // stop the parser: after five malformed ones `_ok9=yes` is still taken. Without a start marker
  // followed by an end marker nothing is taken at all.
  const Case cases[] = {
      {"plain",
       between_markers("PATH=/opt/bin:/usr/bin\nLANG=C.UTF-8\n"),
       {{"PATH", "/opt/bin:/usr/bin"}, {"LANG", "C.UTF-8"}}},
      {"text of the profile around the markers is ignored",
       "Welcome!\nFOO=before\n" + between_markers("A=1\n") + "BAR=after\n",
       {{"A", "1"}}},
      {"the value keeps its own '=' and may be empty",
       between_markers("A=x=y\nB=\n"),
       {{"A", "x=y"}, {"B", ""}}},
      {"malformed names and continuation lines are skipped",
       between_markers("1A=no\n-B=no\nC D=no\n  continued\nBASH_FUNC_f%%=() { x\n_ok9=yes\n"),
       {{"_ok9", "yes"}}},
      {"the product's own and the probe's own names are kept",
       between_markers("VINTREL_HOME=/x\nBROWSER=w3m\nSHLVL=2\nPWD=/\nOLDPWD=/\n_=/usr/bin/env\n"
                       "KEEP=1\n"),
       {{"KEEP", "1"}}},
      {"carriage returns before line feeds are dropped",
       between_markers("A=1\r\nB=two words\r\n"),
       {{"A", "1"}, {"B", "two words"}}},
      {"white space around the whole body is trimmed",
       between_markers("\n  A=1\nB=2  \n"),
       {{"A", "1"}, {"B", "2"}}},
      {"no end marker", std::string(kEnvStartMarker) + "A=1\n", {}},
      {"no start marker", "A=1\n" + std::string(kEnvEndMarker), {}},
      {"an end marker before the start marker does not count",
       std::string(kEnvEndMarker) + std::string(kEnvStartMarker) + "A=1\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_login_shell_env(c.output), c.expected);
  }
}

TEST(LoginShellEnvTest, TheCommandPrintsTheEnvironmentBetweenTheMarkers) {
  // The text is written out instead of being built from the marker constants, so changing a marker
  // shows up here. `printf %s` adds no line break after a marker.
  EXPECT_EQ(login_shell_command(),
            "printf %s '__KELVANE_ENV_START__'; env; printf %s '__KELVANE_ENV_END__'");
}

TEST(LoginShellEnvTest, FindsNodeOnlyAsARegularFileOnThePath) {
  TempDir dir;
  dir.write("with/node", "");
  // A folder called node must not count as the program.
  stdfs::create_directories(dir.path() / "dir_named_node" / "node");
  const std::string with = (dir.path() / "with").string();
  const std::string folder = (dir.path() / "dir_named_node").string();
  // The search goes on past a folder that does not exist and past the empty entry between the two
  // colons.
  EXPECT_TRUE(path_finds_node("/nonexistent::" + with));
  EXPECT_FALSE(path_finds_node(folder + ":/nonexistent"));
  EXPECT_FALSE(path_finds_node(""));
}

TEST(LoginShellEnvTest, TheShellIsShellThenThePasswordDatabasesThenBinSh) {
  const auto account = vintrel::capabilities::current_user_account();
  // Works out the expected fallback for whichever account runs the test: its recorded shell, or
  // /bin/sh when there is no account entry or the entry is empty.
  const std::string recorded = account && !account->shell.empty() ? account->shell : "/bin/sh";
  {
    ScopedEnv shell("SHELL", "/usr/bin/fish");
    EXPECT_EQ(login_shell(), "/usr/bin/fish");
  }
  // An empty SHELL is treated like an unset one.
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv shell("SHELL", unset);
    EXPECT_EQ(login_shell(), recorded);
  }
}

class LoginShellImportTest : public ::testing::Test {
 protected:
  // Has to be declared first, since path_ below is built from its path.
  TempDir dir_;
  // No folder of PATH holds node, so the probe runs.
  ScopedEnv path_{"PATH", (dir_.path() / "empty-bin").string()};
  // Unset at the start, so a value found after the import can only have come from the shell.
  ScopedEnv imported_{"KELVANE_TEST_IMPORTED", std::nullopt};
  // The scripts print another BROWSER in the first test; this value must survive it, as BROWSER is
  // among the names the parser leaves alone.
  ScopedEnv browser_{"BROWSER", "kept"};
};

TEST_F(LoginShellImportTest, SetsWhatTheShellPrints) {
  // The "motd" line comes before the start marker, as a profile's greeting would, and must not
  // disturb the import.
  ScopedEnv shell("SHELL", write_shell(dir_, "printf 'motd\\n__KELVANE_ENV_START__"
                                             "KELVANE_TEST_IMPORTED=from shell\\n"
                                             "BROWSER=firefox\\n__KELVANE_ENV_END__'")
                               .string());
  import_login_shell_env();
  EXPECT_EQ(env("KELVANE_TEST_IMPORTED"), "from shell");
  EXPECT_EQ(env("BROWSER"), "kept");
}

TEST_F(LoginShellImportTest, ImportsNothingWhenThePathFindsNode) {
  dir_.write("node-bin/node", "");
  // Overrides the fixture's PATH. The shell here would print a valid variable, so its absence
  // afterwards shows that the import was skipped.
  ScopedEnv node_path("PATH", (dir_.path() / "node-bin").string());
  ScopedEnv shell("SHELL", write_shell(dir_, "printf '__KELVANE_ENV_START__"
                                             "KELVANE_TEST_IMPORTED=1\\n__KELVANE_ENV_END__'")
                               .string());
  import_login_shell_env();
  EXPECT_EQ(env("KELVANE_TEST_IMPORTED"), std::nullopt);
}

TEST_F(LoginShellImportTest, AShellThatCannotStartImportsNothing) {
  // A failed start is not passed on to the caller: the import simply returns and the environment
  // stays as it was.
  ScopedEnv shell("SHELL", (dir_.path() / "no-such-shell").string());
  import_login_shell_env();
  EXPECT_EQ(env("KELVANE_TEST_IMPORTED"), std::nullopt);
}

TEST_F(LoginShellImportTest, AHangingShellIsKilledWithItsGroupAtTheTimeOut) {
  // Reading a fifo blocks until the script writes to it, so the test continues only once the shell
  // is running and its process id is known.
  const std::string fifo = (dir_.path() / "pid").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The environment comes out, but the end marker never does: a profile that waits forever on a
  // child of its own. The sleep is named by its full path because PATH holds no folder with
  // programs here; by name it would not be found and the shell would end at once.
  ScopedEnv shell("SHELL", write_shell(dir_, "printf '__KELVANE_ENV_START__"
                                             "KELVANE_TEST_IMPORTED=1\\n'\n"
                                             "/bin/sleep 1000 &\n"
                                             "echo $$ > " +
                                                 fifo + "\nwait")
                               .string());
  kelvane::testing::GroupReaper reaper;
  vintrel::ManualClock clock;
  // The import blocks until the clock reaches the time-out, so it needs a thread of its own while
  // this one moves the clock.
  std::thread probe([&clock] { import_login_shell_env(clock); });
  // `$$` is the shell's own process id. It doubles as the group id because the shell leads its
  // group, which also contains the sleep.
  const int pgid = std::stoi(kelvane::testing::read_fifo_line(fifo));
  // The clock may be moved only once the probe is waiting on it. Moved earlier, the time would
  // pass before the wait began and join would never return.
  clock.wait_for_sleepers(1);
  clock.advance(kLoginShellTimeout);
  probe.join();
  // A killed process that nobody has waited for still belongs to its group, so it is reaped before
  // the group is looked up.
  reaper.reap(pgid);
  EXPECT_FALSE(kelvane::testing::group_exists(pgid));
  // The variable was printed, but output without an end marker is not imported, not even in part.
  EXPECT_EQ(env("KELVANE_TEST_IMPORTED"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::path_env
