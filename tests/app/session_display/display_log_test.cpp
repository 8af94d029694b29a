/*
 * Checks the debug and sync logs by writing lines through the log functions and reading back both
 * the captured standard error and the files under the HOME of the case. The switch is tested as a
 * plain function of its text, while the display debug log follows whatever the process has set.
 * The remaining cases cover the stamp in front of a line, the halving of a file past 8 MiB and a
 * log folder that can't be created.
 */
#include "app/session_display/display_log.h"

#include <gtest/gtest.h>

#include "tests/app/session_display/display_builders.h"
#include "tests/support/log_capture.h"

namespace kelvane::session_display::test {
namespace {

using DisplayLogTest = DisplayTest;

TEST(DisplayDebugSwitchTest, IsOnForOneOrTrueInAnyCase) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
    bool on;
  };
  // The whole value has to match: " 1" with its space is off although "1" is on, and only the
  // letter case of "true" is ignored. A value that is no valid text, such as the lone byte in the
  // last row, counts as off.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"one", "1", true},
      {"true", "true", true},
      {"TRUE", "TRUE", true},
      {"tRuE", "tRuE", true},
      {"zero", "0", false},
      {"yes", "yes", false},
      {"padded", " 1", false},
      {"empty", "", false},
      {"not UTF-8", "\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_debug_switch(c.value), c.on);
  }
}

TEST_F(DisplayLogTest, SessionDebugLinesGoToStandardErrorAndTheLogFile) {
  // The capture has to exist before the first log call, or that line would be missing from
  // lines().
  kelvane::testing::LogCapture logs;
  log_session_debug("load session=s1");
  log_session_debug("第二行");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[session-debug] load session=s1",
                                                    "[session-debug] 第二行"}));
  // The file gets the bare text with one line feed per call; the "[session-debug] " prefix belongs
  // to standard error alone. The test creates no folder first, so the logger has to make
  // .config/kelvane/logs itself.
  EXPECT_EQ(kelvane::testing::read_file(dir_.path() / ".config/kelvane/logs/session-debug.log"),
            "load session=s1\n第二行\n");
}

TEST_F(DisplayLogTest, DisplayDebugLinesFollowTheSwitch) {
  kelvane::testing::LogCapture logs;
  log_display_debug("apply sidecar events=1 messages_before=0");
  // The test doesn't set the switch but reads it, so it holds in both states: when on, one line
  // and a file; when off, neither. The file is the one log_session_debug also writes.
  const bool on = display_debug_enabled();
  EXPECT_EQ(logs.count("[session-display-debug] apply sidecar events=1 messages_before=0"),
            on ? 1u : 0u);
  EXPECT_EQ(std::filesystem::exists(display_log_path(kSessionDebugLogName)), on);
}

TEST_F(DisplayLogTest, SyncLinesCarryTheTimeInMilliseconds) {
  append_display_sync_log("session=s source=x");
  const std::string text = kelvane::testing::read_file(display_log_path(kDisplaySyncLogName));
  ASSERT_TRUE(text.starts_with('[')) << text;
  const std::size_t close = text.find("] ");
  ASSERT_NE(close, std::string::npos);
  // The bound tells milliseconds from seconds: the present time in seconds has ten digits and
  // would fall far below this thirteen-digit number.
  EXPECT_GT(std::stoll(text.substr(1, close - 1)), 1'600'000'000'000);
  EXPECT_EQ(text.substr(close), "] session=s source=x\n");
}

TEST_F(DisplayLogTest, SessionDebugLogsStampEachLineAndKeepTheirNewerHalfPast8MiB) {
  const std::filesystem::path file = display_log_path(kSessionEditLogName);
  // The sample stamp gives only the length, 26 characters: bracket, 10 for the date, space, 12 for
  // the time with its milliseconds, bracket, space. That puts the space between date and time at
  // index 11 and the point at index 20.
  const auto stamp_length = std::string_view("[2026-12-17 18:03:04.512] ").size();
  // The text goes in as given: one with line feeds spans several lines of the file.
  append_session_debug_log(kSessionEditLogName, "cut at=3\nsecond line");
  std::string text = kelvane::testing::read_file(file);
  // 21 is the 20 characters of the given text, its inner line feed included, plus the line feed
  // that ends the entry. A second stamp before "second line" would make the file longer.
  ASSERT_EQ(text.size(), stamp_length + 21) << text;
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text[11], ' ');
  EXPECT_EQ(text[20], '.');
  EXPECT_EQ(text.substr(stamp_length - 2), "] cut at=3\nsecond line\n");
  // Masking with perms::all leaves the permission bits, which have to be exactly read and write
  // for the owner.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Past 8 MiB only the lines after the middle stay, then the new line.
  std::string old;
  // The loop stops at the first line that takes the text past 8 MiB, so the file is over the limit
  // by less than one line.
  for (int i = 0; old.size() <= 8 * 1024 * 1024; ++i) old += "line " + std::to_string(i) + "\n";
  dir_.write(".config/kelvane/logs/session-edit.log", old);
  append_session_debug_log(kSessionEditLogName, "newest");
  text = kelvane::testing::read_file(file);
  // The middle usually falls inside a line. Searching for the next line feed and starting one
  // after it drops that partial line, so the kept text begins with a whole "line N".
  const std::string kept = old.substr(old.find('\n', old.size() / 2) + 1);
  // 7 is "newest" and its line feed. The exact size also shows that the trimming leaves no notice
  // of its own in the file.
  ASSERT_EQ(text.size(), kept.size() + stamp_length + 7);
  EXPECT_TRUE(text.starts_with(kept));
  EXPECT_TRUE(text.ends_with("] newest\n"));
}

TEST_F(DisplayLogTest, AnUnwritableLogFolderLosesOnlyTheLine) {
  // A file where the logs folder would go.
  dir_.write(".config/kelvane/logs", "not a folder");
  kelvane::testing::LogCapture logs;
  // Standard error doesn't depend on the file: the line still arrives there, and neither call may
  // throw or end the test.
  log_session_debug("still on standard error");
  append_display_sync_log("lost");
  EXPECT_EQ(logs.count("[session-debug] still on standard error"), 1u);
}

}  // namespace
}  // namespace kelvane::session_display::test
