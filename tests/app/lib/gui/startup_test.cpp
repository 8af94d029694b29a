#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/gui/gui.h"
#include "app/lib/gui/platform_shell.h"
#include "app/lib/gui/vintrel_home.h"
#include "app/sqlite/sqlite.h"
#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ChildResult;
using kelvane::testing::read_file;
using kelvane::testing::run_program;
using kelvane::testing::TempDir;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Each start gets its own home and a login shell that prints a fixed environment, so nothing of
// the machine's own profile takes part. PATH holds no node, so the probe runs.
class StartupProcessTest : public ::testing::Test {
 protected:
  StartupProcessTest() {
    const stdfs::path shell = dir_.write(
        "shell.sh", "#!/bin/sh\nprintf 'hello from the profile\\n__KELVANE_ENV_START__"
                    "KELVANE_FROM_LOGIN_SHELL=yes\\nVINTREL_HOME=/from/the/shell\\nBROWSER=lynx\\n"
                    "TELEGRAM_BOT_TOKEN=profile-secret-value\\n"
                    "__KELVANE_ENV_END__'\n");
    stdfs::permissions(shell, stdfs::perms::owner_all);
    stdfs::create_directories(home_);
    env_ = {"HOME=" + home_.string(), "SHELL=" + shell.string(),
            "PATH=" + (dir_.path() / "bin").string(), "no_proxy=localhost"};
  }

  ChildResult start(const std::vector<std::string>& argv) const {
    return run_program(argv, env_, "", dir_.path());
  }

  TempDir dir_;
  const stdfs::path home_ = dir_.path() / "home";
  const stdfs::path app_dir_ = home_ / ".config" / "kelvane";
  std::vector<std::string> env_;
};

TEST_F(StartupProcessTest, AChildStartedAfterwardsSeesThePreparedEnvironment) {
  // A secret the product inherited and one its login shell exports: neither reaches a child.
  env_.push_back("EXA_API_KEY=inherited-secret-value");
  const ChildResult started = start({test_paths::kStartupChild, "env"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const std::string& seen = started.out;
  EXPECT_TRUE(contains(seen, "\nVINTREL_HOME=" + app_dir_.string() + "\n")) << seen;
  EXPECT_TRUE(contains(seen, "\nBROWSER=none\n")) << seen;
  EXPECT_TRUE(contains(seen, "\nNO_PROXY=localhost,sorbel.ai,kelvane.ai,kelvane.app\n")) << seen;
  EXPECT_TRUE(contains(seen, "\nno_proxy=localhost,sorbel.ai,kelvane.ai,kelvane.app\n")) << seen;
  EXPECT_TRUE(contains(seen, "\nKELVANE_FROM_LOGIN_SHELL=yes\n")) << seen;
  EXPECT_FALSE(contains(seen, "/from/the/shell"));
  EXPECT_FALSE(contains(seen, "hello from the profile"));
  EXPECT_FALSE(contains(seen, "secret-value")) << seen;
}

// The environment names no display: the program prepares the home, then building the window
// fails and the start ends as a fatal start-up error.
TEST_F(StartupProcessTest, TheProgramPreparesTheHomeAndEnds101WithoutADisplay) {
  const ChildResult started = start({test_paths::kKelvaneProgram});
  EXPECT_EQ(started.exit_code, 101);
  EXPECT_TRUE(contains(started.err, std::string(kBuildFailed) + ": cannot open the display"))
      << started.err;
  for (std::string_view folder : kHomeFolders) EXPECT_TRUE(stdfs::is_directory(app_dir_ / folder));
  EXPECT_EQ(stdfs::status(app_dir_).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::read_symlink(app_dir_ / ".vintrel" / "skills"), "../skills");
}

TEST_F(StartupProcessTest, AHomeThatCannotBePreparedEnds101AndIsRecordedInCrashLog) {
  dir_.write("home/.config", "a file where the folder must go");
  // Not prepared yet, so the record goes to the inherited engine home.
  const stdfs::path engine_home = dir_.path() / "engine-home";
  stdfs::create_directories(engine_home);
  env_.push_back("VINTREL_HOME=" + engine_home.string());
  const std::string expected =
      std::string(kHomeFailure) + ": " + std::make_error_code(std::errc::not_a_directory).message();

  const ChildResult started = start({test_paths::kKelvaneProgram});
  EXPECT_EQ(started.exit_code, 101);
  EXPECT_TRUE(contains(started.err, expected)) << started.err;
  const std::string record = read_file(engine_home / "crash.log");
  EXPECT_TRUE(contains(record, "\n" + expected + "\nat ")) << record;
  EXPECT_TRUE(record.ends_with("\n---\n")) << record;
}

TEST_F(StartupProcessTest, AFailedContextEnds101WithItsLine) {
  const ChildResult started = start({test_paths::kStartupChild, "context-fails"});
  EXPECT_EQ(started.exit_code, 101);
  EXPECT_TRUE(contains(started.err, kContextFailed)) << started.err;
  // Recorded on the context thread, in the home that start-up prepared before.
  EXPECT_TRUE(contains(read_file(app_dir_ / "crash.log"), "bundle table is corrupt\nat unknown\n"));
  // And as the application event "panic", by its category: the message itself is not kept.
  auto db = sqlite::Connection::open(app_dir_ / "kelvane.db", sqlite::kOpenReadOnly);
  ASSERT_TRUE(db) << db.error().message;
  auto panic = db->prepare("SELECT payload_json FROM app_telemetry WHERE event_id = 'panic'");
  ASSERT_TRUE(panic);
  ASSERT_TRUE(*panic->step());
  const std::string payload = *panic->text_at(0);
  EXPECT_TRUE(payload.starts_with(R"({"panic_kind":"other","panic_location":null,"panic_thread":)"))
      << payload;
  EXPECT_FALSE(contains(payload, "corrupt")) << payload;
}

TEST_F(StartupProcessTest, AnEscapedExceptionIsRecordedAndTheProcessStillAborts) {
  stdfs::create_directories(app_dir_);
  const ChildResult started = start({test_paths::kStartupChild, "escape"});
  EXPECT_EQ(started.exit_code, -1);  // ended by SIGABRT, as the default handler does
  EXPECT_TRUE(contains(started.err, "nobody caught this")) << started.err;
  EXPECT_TRUE(contains(read_file(app_dir_ / "crash.log"), "nobody caught this\nat unknown\n"));
}

}  // namespace
}  // namespace kelvane::gui
