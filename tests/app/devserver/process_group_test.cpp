// The pidfile, group kills and the clean-up of dev servers a killed program left behind, with
// real processes: a node server started by a child program that is then killed with SIGKILL.
#include "app/devserver/process_group.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/devserver/detect.h"
#include "engine/capabilities/world/process.h"
#include "tests/app/devserver/node_project.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace kelvane::devserver {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::GroupReaper;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using vintrel::world::ChildProcess;
using vintrel::world::Command;
using vintrel::world::Stdio;

// Reads the bytes on disk without going through Pidfile, so the stored form itself can be checked.
// A file that cannot be opened gives an empty string.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PidfileTest, KeepsEachGroupOnceInOrderAndGoesWhenEmpty) {
  TempDir dir;
  const Pidfile pidfile(dir.path() / "kelvane-devserver.pid");
  pidfile.record(123);
  pidfile.record(456);
  // Recording 123 again neither adds a line nor moves it behind 456.
  pidfile.record(123);
  EXPECT_EQ(read_all(pidfile.path()), "123\n456");
  EXPECT_EQ(pidfile.read(), (std::vector<std::uint32_t>{123, 456}));
  pidfile.remove_entry(123);
  EXPECT_EQ(pidfile.read(), (std::vector<std::uint32_t>{456}));
  pidfile.remove_entry(456);
  EXPECT_FALSE(fs::exists(pidfile.path())) << "removing the last id removes the file";
  pidfile.write({7, 8});
  pidfile.clear();
  EXPECT_FALSE(fs::exists(pidfile.path()));
}

TEST(PidfileTest, ReadsOnlyTheLinesThatAreIds) {
  TempDir dir;
  // Blanks around 456 are dropped. 4294967296 is 2^32, one more than a 32-bit id can hold, and
  // must be skipped, not wrapped to 0; the negative number goes the same way.
  const Pidfile pidfile(dir.write("kelvane-devserver.pid", "123\n  456  \nabc\n\n-5\n4294967296"));
  EXPECT_EQ(pidfile.read(), (std::vector<std::uint32_t>{123, 456}));
  EXPECT_TRUE(Pidfile(dir.path() / "missing.pid").read().empty());
}

TEST(PidfileTest, ALinkInThePidfilesPlaceIsNeitherFollowedNorWrittenThrough) {
  TempDir dir;
  const fs::path target = dir.write("target.txt", "999\n");
  const fs::path link = dir.path() / "kelvane-devserver.pid";
  fs::create_symlink(target, link);
  const Pidfile pidfile(link);
  EXPECT_TRUE(pidfile.read().empty()) << "the link is not followed";
  // Recording puts a regular file in the link's place. It holds 123 alone: the 999 in the target
  // is not carried over.
  pidfile.record(123);
  EXPECT_EQ(read_all(target), "999\n") << "the link's target is untouched";
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(pidfile.read(), (std::vector<std::uint32_t>{123}));
}

TEST(PidfileTest, LivesInThePrivateRuntimeFolderElseUnderTheDataFolder) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  // The mode is set outright because the one create_directories gives depends on the umask of
  // whoever runs the tests.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path open = dir.path() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all, fs::perm_options::replace);
  ScopedEnv home_env("HOME", home.string());
  struct Case {
    std::string_view name;
    std::optional<std::string> runtime;
    fs::path path;
  };
  // The fallback lies under the HOME set above, so the test never touches the user's own folders.
  const fs::path fallback = home / ".config" / "kelvane" / "run" / kPidfileName;
  const Case cases[] = {
      {"a private runtime folder", runtime.string(), runtime / kPidfileName},
      {"no runtime folder", std::nullopt, fallback},
      {"a runtime folder others may write", open.string(), fallback},
      {"a relative runtime folder", std::string("runtime"), fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(pidfile_path(), c.path);
  }
  // Nothing in this test creates the run folder, so pidfile_path itself made it, open to the owner
  // alone.
  EXPECT_EQ(fs::status(fallback.parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST(OrphanCleanupTest, KillsTheServerOfAKilledProgramAndLeavesOtherProgramsAlone) {
  ASSERT_TRUE(testing::has_npm()) << "node and npm are needed for the fixture project";
  TempDir dir;
  ScopedEnv home("HOME", (dir.path() / "home").string());
  ScopedEnv notifier("NPM_CONFIG_UPDATE_NOTIFIER", "false");
  const std::uint16_t port = testing::free_port();
  testing::write_node_project(dir.path() / "app", port, testing::Announce::Url);
  const Pidfile pidfile(dir.path() / "kelvane-devserver.pid");
  GroupReaper reaper;  // the orphaned server becomes this test's child once its parent is gone

  // Something else, recorded too: a program without a dev-server command line.
  auto other = ChildProcess::spawn(Command("sleep").arg("600"));
  ASSERT_TRUE(other) << other.error();

  Command program(test_paths::kOrphanChild);
  program.arg(pidfile.path().string()).arg((dir.path() / "app").string()).stdin_from(Stdio::Pipe);
  auto child = ChildProcess::spawn(program);
  ASSERT_TRUE(child) << child.error();
  // The child blocks on its standard input and returns from main at end of file. Holding this end
  // keeps it alive until the SIGKILL; dropping it would let the child end in the ordinary way, and
  // the crash would not be played out.
  vintrel::UniqueFd keep_open = child->take_stdin();
  vintrel::UniqueFd out = child->take_stdout();
  std::string line;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  // The child prints this line only after its server is reported running, so reading it is also
  // the wait for the server. If the child fails early, the read ends at end of file and the line
  // is empty or incomplete.
  ASSERT_TRUE(line.starts_with("pgid ")) << "the child's output: " << line;
  const auto pgid = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
  ASSERT_TRUE(probe_url("http://127.0.0.1:" + std::to_string(port) + "/"));

  ::kill(child->pid(), SIGKILL);  // the program dies without stopping its server
  (void)child->wait(vintrel::Deadline::never(), vintrel::CancellationToken::never());
  // The clean-up below proves something only if the server is still there after its parent has
  // died.
  ASSERT_TRUE(kelvane::testing::group_exists(static_cast<int>(pgid))) << "the server outlived it";
  EXPECT_TRUE(is_our_dev_server_leader(pgid));
  EXPECT_FALSE(is_our_dev_server_leader(static_cast<std::uint32_t>(other->pid())));

  // The child has already recorded the server's group in this file. With these two entries the
  // clean-up meets three kinds of id: a dev server to kill, a live program to spare and a process
  // that does not exist. The file must be gone afterwards whatever became of each.
  pidfile.record(static_cast<std::uint32_t>(other->pid()));
  pidfile.record(4194303);  // no such process
  kill_orphaned_dev_servers(pidfile);
  // A killed process stays in its group as a zombie until its parent collects it, so the group
  // could still seem to exist if the check came before the reaping.
  GroupReaper::reap(static_cast<int>(pgid));
  EXPECT_FALSE(kelvane::testing::group_exists(static_cast<int>(pgid)));
  EXPECT_FALSE(probe_url("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_TRUE(kelvane::testing::group_exists(other->pid())) << "an unrelated program lives on";
  EXPECT_FALSE(fs::exists(pidfile.path()));
}

TEST(KillpgTest, NeverSignalsTheIdsThatReachEveryone) {
  // Ids 0 and 1 would reach this test's own group and every process of the user; surviving the
  // calls is the check.
  killpg(0);
  killpg(1);
  auto sleeper = ChildProcess::spawn(Command("sleep").arg("600"));
  ASSERT_TRUE(sleeper) << sleeper.error();
  killpg(static_cast<std::uint32_t>(sleeper->pgid()));
  // The sleep would last ten minutes by itself. Its end by SIGKILL shows that killpg does signal
  // an ordinary group, so the calls with 0 and 1 did not pass merely because the function does
  // nothing.
  const auto exit = sleeper->wait(vintrel::Deadline::never(), vintrel::CancellationToken::never());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->signalled);
  EXPECT_EQ(exit->signal, SIGKILL);
}

}  // namespace
}  // namespace kelvane::devserver
