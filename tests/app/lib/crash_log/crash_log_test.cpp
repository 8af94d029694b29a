/*
 * Checks the text of a crash record first, then where records are written and who is told about
 * them. The cases that write point HOME and VINTREL_HOME at temporary folders and use a clock set
 * to a fixed time, so a whole file can be compared with the output of crash_record_text. The
 * telemetry sink is set through a free function and not held by the fixture, so the case that
 * installs one also has to remove it.
 */
#include "app/lib/crash_log/crash_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/clock.h"
#include "engine/toolkit/task.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::crash_log {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// 2024-03-05T06:07:08.000042 UTC.
const vintrel::WallTime kAt =
    vintrel::WallTime(std::chrono::seconds(1709618828)) + std::chrono::microseconds(42);

TEST(CrashLogTest, TheRecordIsTimeMessageLocationAndSeparator) {
  struct Case {
    std::string_view name;
    FatalError error;
    std::string_view expected;
  };
  // Microseconds are padded to six digits, so 42 becomes ".000042". An empty message drops its
  // whole line and leaves no blank one.
  const Case cases[] = {
      {"with a message",
       {"home missing", "gui.cpp:1:2"},
       "2024-03-05T06:07:08.000042+00:00\nhome missing\nat gui.cpp:1:2\n---\n"},
      {"an empty message leaves its line out",
       {"", "unknown"},
       "2024-03-05T06:07:08.000042+00:00\nat unknown\n---\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crash_record_text(c.error, kAt), c.expected);
  }
}

TEST(CrashLogTest, TheLocationIsFileLineAndColumn) {
  // Captured once, because a second call to current() would report its own line and column.
  const std::source_location here = std::source_location::current();
  EXPECT_EQ(location_text(here), std::string(here.file_name()) + ":" + std::to_string(here.line()) +
                                     ":" + std::to_string(here.column()));
}

class CrashRecordTest : public ::testing::Test {
 protected:
  // The order of the members matters: home_ comes first because home_env_ and app_dir_ are
  // initialised from its path.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  vintrel::ManualClock clock_{kAt};
  // Only a path; a case that needs the folder creates it itself.
  const stdfs::path app_dir_ = home_.path() / ".config" / "kelvane";
};

TEST_F(CrashRecordTest, GoesToVintrelHomeAndIsAppended) {
  TempDir engine_home;
  ScopedEnv configured("VINTREL_HOME", engine_home.path().string());
  write_crash_record({"first", "a.cpp:1:1"}, clock_);
  write_crash_record({"second", "b.cpp:2:2"}, clock_);
  const std::string written = read_file(engine_home.path() / "crash.log");
  EXPECT_EQ(written, crash_record_text({"first", "a.cpp:1:1"}, kAt) +
                         crash_record_text({"second", "b.cpp:2:2"}, kAt));
}

TEST_F(CrashRecordTest, FallsBackToTheApplicationDataDirectoryAndCreatesNoFolder) {
  struct Case {
    std::string_view name;
    std::optional<std::string> engine_home;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"a folder that does not exist", (home_.path() / "gone").string()},
  };
  // The writer creates no folders, so the fallback folder has to exist before the first record.
  stdfs::create_directories(app_dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv configured("VINTREL_HOME", c.engine_home);
    // Records are appended, so without this the second case would read two of them. Removing a
    // file that is not there is no error, which covers the first round.
    stdfs::remove(app_dir_ / "crash.log");
    write_crash_record({"early", "x.cpp:3:4"}, clock_);
    EXPECT_EQ(read_file(app_dir_ / "crash.log"), crash_record_text({"early", "x.cpp:3:4"}, kAt));
    EXPECT_FALSE(stdfs::exists(home_.path() / "gone"));
  }
}

TEST_F(CrashRecordTest, IsDroppedWhenNoFolderOpens) {
  ScopedEnv configured("VINTREL_HOME", std::nullopt);
  write_crash_record({"lost", "x.cpp:1:1"}, clock_);
  // The call returns normally and leaves nothing behind, not even the parent folder.
  EXPECT_FALSE(stdfs::exists(home_.path() / ".config"));
}

// Static storage lets the sink reach the list without capturing anything. The list outlives a
// case, so its user clears it first.
std::vector<PanicEvent>& seen_events() {
  static std::vector<PanicEvent> events;
  return events;
}

TEST_F(CrashRecordTest, TheTelemetrySinkGetsThreadAndStackTraceButTheFileDoesNot) {
  ScopedEnv configured("VINTREL_HOME", std::nullopt);
  stdfs::create_directories(app_dir_);
  seen_events().clear();
  set_panic_sink([](const PanicEvent& event) { seen_events().push_back(event); });
  write_crash_record({"on main", "m.cpp:1:1"}, clock_);
  {
    // The test relies on the end of this block waiting for the task. Otherwise the sink could be
    // removed before the worker writes, and the second event would be missing.
    auto worker = vintrel::Task::spawn("crash-worker", [this](const vintrel::CancellationToken&) {
      write_crash_record({"on a worker", "w.cpp:1:1"}, clock_);
    });
  }
  set_panic_sink(nullptr);
  // Written without a sink: the event count stays at two, while the file still gains this record.
  write_crash_record({"after", "z.cpp:1:1"}, clock_);

  ASSERT_EQ(seen_events().size(), 2u);
  EXPECT_EQ(seen_events()[0].message, "on main");
  EXPECT_EQ(seen_events()[0].location, "m.cpp:1:1");
  EXPECT_EQ(seen_events()[0].thread, "main");
  EXPECT_FALSE(seen_events()[0].backtrace.empty());
  EXPECT_LE(seen_events()[0].backtrace.size(), kPanicBacktraceLines);
  EXPECT_EQ(seen_events()[1].thread, "crash-worker");
  const std::string written = read_file(app_dir_ / "crash.log");
  // The message "on a worker" is in the file, but the thread's name must not be.
  EXPECT_EQ(written.find("crash-worker"), std::string::npos);
  EXPECT_NE(written.find("after"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::crash_log
