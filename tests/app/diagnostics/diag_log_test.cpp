/*
 * Checks how lines are appended to logs, either by name in a folder under HOME or at a given path,
 * and what happens to a log that has outgrown its limit. One kind of log is then emptied, the
 * other keeps its newer half. Both look at the size before they write, so a log can stand above
 * its limit until the next append. Tests that use the folder point HOME at a temporary one, and a
 * fixed clock makes the stamps predictable, so that whole files can be compared.
 */
#include "app/diagnostics/diag_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::diag_log {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using std::chrono::nanoseconds;

// The fraction has no digits, or 3, 6 or 9 of them, whichever is the shortest that loses nothing.
// 512,301,000 ns needs six and gives .512301, while 7 ns needs all nine, leading zeros included.
TEST(DiagLogTest, TheTimeIsRfc3339InUtcWithTheShortestFraction) {
  const vintrel::WallTime base{std::chrono::seconds(1'797'528'184)};  // 2026-12-17T17:23:04Z
  struct Case {
    std::string_view name;
    nanoseconds fraction;
    std::string_view expected;
  };
  const Case cases[] = {
      {"whole second", nanoseconds(0), "2026-12-17T17:23:04+00:00"},
      {"milliseconds", nanoseconds(512'000'000), "2026-12-17T17:23:04.512+00:00"},
      {"microseconds", nanoseconds(512'300'000 + 1'000), "2026-12-17T17:23:04.512301+00:00"},
      {"nanoseconds", nanoseconds(7), "2026-12-17T17:23:04.000000007+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast keeps the sum a WallTime, whatever unit its duration counts in.
    EXPECT_EQ(
        rfc3339_utc(base + std::chrono::duration_cast<vintrel::WallTime::duration>(c.fraction)),
        c.expected);
  }
}

TEST(DiagLogTest, LinesAreAppendedAndALargeFileIsEmptiedFirst) {
  TempDir dir;
  // Declared after the folder and so destroyed before it, which means HOME is overridden only
  // while the folder exists.
  ScopedEnv home("HOME", dir.path().string());
  const stdfs::path file = dir.path() / ".config" / "kelvane" / "logs" / "exit.log";
  const vintrel::ManualClock clock(vintrel::WallTime{std::chrono::seconds(1'797'528'184)});

  append_timestamped_line("exit.log", "退出开始", clock);
  append_timestamped_line("exit.log", "second", clock);
  EXPECT_EQ(read_file(file),
            "2026-12-17T17:23:04+00:00 退出开始\n2026-12-17T17:23:04+00:00 second\n");

  // At the limit the file is kept; one byte past it, it starts anew.
  const std::string line = "2026-12-17T17:23:04+00:00 third\n";
  dir.write(".config/kelvane/logs/exit.log", std::string(kTimestampedLogLimitBytes, 'x'));
  append_timestamped_line("exit.log", "third", clock);
  // The file was exactly at the limit when its size was checked, so the line is added and takes it
  // 32 bytes past.
  EXPECT_EQ(stdfs::file_size(file), kTimestampedLogLimitBytes + line.size());
  // Now the check finds the file too large, and its old content goes before the line is written.
  append_timestamped_line("exit.log", "third", clock);
  EXPECT_EQ(read_file(file), line);
}

TEST(DiagLogTest, ARotatedLogPastItsLimitKeepsItsNewerHalfFromALineStart) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  const stdfs::path file = dir.path() / ".config" / "kelvane" / "logs" / "webview-errors.log";
  const vintrel::ManualClock clock(vintrel::WallTime{std::chrono::seconds(1'797'528'184)});
  const std::string stamp = "2026-12-17T17:23:04+00:00 ";

  // An empty message still makes a line: the stamp, its space and the line feed.
  append_rotated("webview-errors.log", "", clock);
  EXPECT_EQ(read_file(file), stamp + "\n");

  // 9 MiB of numbered 64-byte lines: the newer half begins with the line after the middle.
  const std::size_t kLine = 64;
  // This gives 147,456 lines, and the size has to be above kRotatedLogLimitBytes for the cut to
  // happen.
  const std::size_t lines = 9 * 1024 * 1024 / kLine;
  std::string old;
  old.reserve(lines * kLine);
  for (std::size_t i = 0; i < lines; ++i) {
    std::string number = std::to_string(i);
    // The dot after the number ends it, so the check for 73729. below cannot match a longer
    // number.
    old += number + std::string(kLine - 1 - number.size(), '.') + "\n";
  }
  dir.write(".config/kelvane/logs/webview-errors.log", old);
  append_rotated("webview-errors.log", "newest", clock);
  const std::string cut = read_file(file);
  EXPECT_EQ(cut, old.substr(old.find('\n', old.size() / 2) + 1) + stamp + "newest\n");
  EXPECT_TRUE(cut.starts_with(std::to_string(lines / 2 + 1) + "."));

  // At the limit nothing is cut; a file without a line feed keeps its second half.
  dir.write(".config/kelvane/logs/webview-errors.log", std::string(kRotatedLogLimitBytes, 'x'));
  append_rotated("webview-errors.log", "kept", clock);
  // The 5 is the word kept and its line feed.
  EXPECT_EQ(stdfs::file_size(file), kRotatedLogLimitBytes + stamp.size() + 5);
  dir.write(".config/kelvane/logs/webview-errors.log", std::string(kRotatedLogLimitBytes + 2, 'y'));
  append_rotated("webview-errors.log", "half", clock);
  // For a limit L the file has L + 2 bytes and is cut at L/2 + 1, which leaves L/2 + 1 bytes.
  EXPECT_EQ(read_file(file), std::string(kRotatedLogLimitBytes / 2 + 1, 'y') + stamp + "half\n");
}

TEST(DiagLogTest, ALogOutsideTheFolderIsCutAtItsOwnLimit) {
  struct Case {
    std::string_view name;
    std::string before;
    std::string after;  // what the file holds before the new text
  };
  // A limit of 10 bytes: H is half the size read, the cut keeps what follows the first line feed
  // at or after H, or everything from H when there is none.
  const Case cases[] = {
      {"at the limit", "aaaa\nbbbb\n", "aaaa\nbbbb\n"},
      {"one byte past it", "aaaa\nbbbb\nc", "c"},
      {"no line feed in the newer half", "aaaa\nbbbbbbb", "bbbbbb"},
      {"the feed is the last byte", "aaaaaaaaaaa\n", ""},
  };
  // In the second case 11 bytes give H = 5; the next line feed is at 9, so only the c at 10 stays.
  // In the third, 12 bytes give H = 6, and the feed at 4 lies before it, so the six bytes from 6
  // on stay. In the last the feed at 11 ends the file and nothing is left.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    const stdfs::path file = dir.path() / "engine-home" / "logs" / "telemetry-export.log";
    if (!c.before.empty()) dir.write("engine-home/logs/telemetry-export.log", c.before);
    // The text goes in as it is, without a stamp or an added line feed, so the caller supplies its
    // own.
    append_raw_rotated_at(file, 10, "new\n");
    EXPECT_EQ(read_file(file), c.after + "new\n");
  }
  // A missing folder is made.
  TempDir dir;
  append_raw_rotated_at(dir.path() / "a" / "b.log", 10, "first");
  EXPECT_EQ(read_file(dir.path() / "a" / "b.log"), "first");
}

TEST(DiagLogTest, AFolderThatCannotBeMadeIsIgnored) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  // A regular file takes the place of the folder, so creating the folder fails whatever rights the
  // user has.
  dir.write(".config/kelvane/logs", "a file where the folder should be");
  EXPECT_EQ(log_path("exit.log"), std::nullopt);
  // Neither call reports anything; the text is simply dropped. The real clock will do, as no stamp
  // is ever compared.
  append_timestamped_line("exit.log", "lost", vintrel::Clock::real());
  append_raw_rotated("display-sync.log", "lost");
  // The obstacle has to survive: logging must not delete a file to make room for its folder.
  EXPECT_TRUE(stdfs::is_regular_file(dir.path() / ".config" / "kelvane" / "logs"));
}

}  // namespace
}  // namespace kelvane::diag_log
