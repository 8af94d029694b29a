/*
 * Sends tool results through a spill middleware whose root lies in a temporary HOME, then compares
 * the text left in the result with the files on disk. A result takes one path through the fixture:
 * `run` shows the call to `before`, so that the middleware knows the tool, and then passes the
 * result to `after`, which may rewrite its output in place. The clock is a manual one set to the
 * real start of the case, because files written during a case get real modification times and the
 * sweep measures their age against that clock. The last cases cover the sweep and the default
 * root.
 */
#include "app/kernel_host/persist/spill.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "engine/kernel/request.h"
#include "engine/kernel/tool.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::spill {
namespace {

namespace stdfs = std::filesystem;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolResult;
using WallTime = std::chrono::system_clock::time_point;

// The sweep's wall time: the real time at the start of the case (the files the case spills are
// stamped with it), in whole seconds so that file times can be set relative to it exactly.
WallTime start_of_case() {
  // Rounding down means that a file written during the case can look slightly newer than the
  // clock, by a fraction of a second or the time the case has run, but not days old.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The mask drops the file type and keeps the set-id and sticky bits with the permissions, so a
// comparison with 0600 also proves that none of those is set. When `stat` fails the zeroed struct
// makes the result 0 after the failure is recorded.
unsigned mode_of(const stdfs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Must come after the file's last write, which would stamp it with the real time again. The first
// element of `times` is the access time and the second the modification time. The assertion needs
// a void function, and a failure leaves only this helper, not the case that called it.
void set_mtime(const stdfs::path& file, WallTime when) {
  const auto since_epoch = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const timespec times[2] = {
      {seconds.count(), 0},
      {seconds.count(),
       static_cast<long>(
           std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

class SpillTest : public ::testing::Test {
 protected:
  stdfs::path root() const { return home_.path() / "engine" / "spill"; }

  // The middleware gets a pointer to `clock_`, a fixture member, so the clock outlives a
  // middleware held in a local of the case.
  std::shared_ptr<SpillMiddleware> middleware(std::string session_id, std::uint64_t cap) {
    return std::make_shared<SpillMiddleware>(
        std::move(session_id), cap, SpillMiddleware::Options{.root = root(), .clock = &clock_});
  }

  // Runs the call through `before` and `after` as the agent would and returns the result.
  ToolResult run(SpillMiddleware& spill, std::string_view tool, std::string_view call_id,
                 std::string output, bool is_error = false) {
    ToolCall call{std::string(call_id), std::string(tool), "{}"};
    // `before` has to let the call go on to the next stage. It is also where the tool's name
    // reaches the middleware, since `after` is handed the result alone.
    EXPECT_TRUE(spill.before(call, tool_, requests_).asks_next());
    ToolResult result{std::string(call_id), std::move(output), {}, is_error};
    // An empty return does not mean that nothing was spilled: the new text is written into
    // `result` itself, which is why the callers look at its output.
    EXPECT_EQ(spill.after(result, nullptr), std::nullopt);
    return result;
  }

  // Declaration order matters here, as members are initialised from top to bottom: `home_env_`
  // reads `home_`, `clock_` reads `now_` and `requests_` reads `channel_`.
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  const WallTime now_ = start_of_case();
  vintrel::ManualClock clock_{now_};
  testing::ControlledTool tool_{testing::ControlledTool::Options{}};
  std::pair<vintrel::Sender<vintrel::kernel::AgentEvent>, testing::RecordingSink> channel_ =
      testing::RecordingSink::open();
  vintrel::kernel::RequestCtx requests_{channel_.first, std::nullopt};
};

TEST_F(SpillTest, LargeBashOutputIsSpilledWholeWithTheNote) {
  auto spill = middleware("sess-1", kDefaultCapBytes);
  // Each line holds its own byte offset, so no two lines are equal and a lost or repeated stretch
  // would show in the comparison. Building stops at the first size of at least 204,800 bytes.
  std::string output;
  while (output.size() < 200 * 1024) output += "line " + std::to_string(output.size()) + "\n";

  const ToolResult result = run(*spill, "bash", "call-1", output);

  const stdfs::path file = root() / "sess-1" / "call-1.log";
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 200 KiB.
  EXPECT_TRUE(testing::read_file(file) == output);
  EXPECT_EQ(result.output, spilled_result_text(output, file.string()));
  // The text is plain ASCII, so the head ends at exactly `kHeadBytes`. The number in the note is
  // the size of the whole output, not of the part left out.
  EXPECT_TRUE(result.output.starts_with(output.substr(0, kHeadBytes) +
                                        "\n\n\u2026[spilled: " + std::to_string(output.size()) +
                                        " bytes \u2192 " + file.string() + "]\n"));
  EXPECT_TRUE(result.output.ends_with("Example: read_file(file_path=\"" + file.string() +
                                      "\", offset=1, limit=200)."));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(root()), 0700u);
}

TEST_F(SpillTest, OnlyUnboundedToolsOverTheCapWithoutErrorsAreSpilled) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::size_t size;
    bool is_error;
    bool spilled;
  };
  // The limit is inclusive: 4096 bytes stay and 4097 spill. Tools are exempted by name rather than
  // enrolled, as the unknown name shows, so a new tool spills unless it is exempted. The rows that
  // stay for another reason than size use 16,384 bytes to rule size out.
  constexpr std::uint64_t kCap = 4096;
  const Case cases[] = {
      {"exactly the cap stays", "bash", kCap, false, false},
      {"one byte over spills", "bash", kCap + 1, false, true},
      {"read_file spills", "read_file", kCap + 1, false, true},
      {"an unknown tool spills", "some_new_tool", kCap + 1, false, true},
      {"an MCP tool spills", "mcp__srv__dump", kCap + 1, false, true},
      {"an error result stays", "bash", kCap * 4, true, false},
      {"grep is never spilled", "grep", kCap * 4, false, false},
      {"edit_file is never spilled", "edit_file", kCap * 4, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spill = middleware("s", kCap);
    // The rows share one root and one session, so each needs its own call id. With a repeated id
    // the file of an earlier row would answer the `exists` check of a later one.
    const std::string call_id = "c" + std::to_string(n++);
    const std::string output(c.size, 'x');
    const ToolResult result = run(*spill, c.tool, call_id, output, c.is_error);
    EXPECT_EQ(result.output != output, c.spilled);
    EXPECT_EQ(stdfs::exists(root() / "s" / (call_id + ".log")), c.spilled);
    EXPECT_EQ(result.is_error, c.is_error);
  }
}

// `before` is skipped on purpose. The output is ten times the cap, yet without a recorded call
// `after` changes nothing and does not even create the root.
TEST_F(SpillTest, CallNeverSeenBeforeIsLeftAlone) {
  auto spill = middleware("s", 10);
  ToolResult result{"ghost", std::string(100, 'x'), {}, false};
  EXPECT_EQ(spill->after(result, nullptr), std::nullopt);
  EXPECT_EQ(result.output, std::string(100, 'x'));
  EXPECT_FALSE(stdfs::exists(root()));
}

TEST_F(SpillTest, HeadKeepsSmallOutputsWholeAndNeverSplitsACharacter) {
  // Under a small cap an output of at most 2048 bytes is its own head.
  auto small_cap = middleware("s", 100);
  // These 300 bytes are over the cap of 100, so they are spilled, but they are under the head
  // limit and the result still shows them whole ahead of the note.
  const std::string short_output(300, 'a');
  EXPECT_TRUE(run(*small_cap, "bash", "short", short_output)
                  .output.starts_with(short_output + "\n\n\u2026"));

  // 2047 ASCII bytes and then a three-byte character: the head ends before the character.
  const std::string cut = std::string(2047, 'a') + "\u4e2d" + std::string(5000, 'b');
  // The size is 2047 + 3 + 5000 = 7050 bytes. A cut at 2048 would keep one byte of the three-byte
  // character, so the head falls back to 2047. The path is only put into the text, so no file has
  // to exist there.
  const std::string text = spilled_result_text(cut, "/p");
  EXPECT_TRUE(text.starts_with(std::string(2047, 'a') + "\n\n\u2026[spilled: 7050 bytes"));
}

TEST_F(SpillTest, IdsBecomeSafeFileNames) {
  struct Case {
    std::string_view id;
    std::string_view expected;
  };
  // Replacement goes by character, not by byte: the two Chinese characters take six bytes in UTF-8
  // and give two underscores. Dots stay, but a slash never does, so the outcome is one path
  // component, and an empty id still gives a usable name.
  const Case cases[] = {
      {"abc-DEF_1.2", "abc-DEF_1.2"},
      {"a/b c", "a_b_c"},
      {"../x", ".._x"},
      {"会话", "__"},
      {"", "_"},
      {"é!", "__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(sanitize_path_component(c.id), c.expected);
  }

  auto spill = middleware("sess/会话", 10);
  run(*spill, "bash", "call 1/x", std::string(50, 'x'));
  EXPECT_TRUE(stdfs::exists(root() / "sess___" / "call_1_x.log"));
}

TEST_F(SpillTest, UnwritableRootLeavesTheResultAndLogsNothing) {
  // A plain file at the root's path means that no session folder can be created under it. The full
  // output must then stay in the result, as there is no other copy.
  home_.write("engine/spill", "a file, not a folder");
  testing::LogCapture logs;
  auto spill = middleware("s", 10);
  EXPECT_EQ(run(*spill, "bash", "c", std::string(50, 'x')).output, std::string(50, 'x'));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SpillTest, SessionFolderThatIsALinkIsRefused) {
  stdfs::create_directories(root());
  const stdfs::path elsewhere = home_.path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  // The target is an existing folder, so a spill that followed the link would succeed and leave a
  // file outside the root. The case therefore checks the target as well as the output.
  stdfs::create_directory_symlink(elsewhere, root() / "s");
  auto spill = middleware("s", 10);
  EXPECT_EQ(run(*spill, "bash", "c", std::string(50, 'x')).output, std::string(50, 'x'));
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

TEST_F(SpillTest, SweepDeletesFilesOlderThanSevenDaysOfEverySession) {
  const stdfs::path old_file = home_.write("engine/spill/old-session/a.log", "old");
  const stdfs::path edge_file = home_.write("engine/spill/kept/edge.log", "edge");
  const stdfs::path other_file = home_.write("engine/spill/kept/notes.txt", "not a spill");
  const stdfs::path future_file = home_.write("engine/spill/kept/future.log", "future");
  set_mtime(old_file, now_ - std::chrono::hours(24 * 8));
  // Only an age above the limit counts as old, so a file of exactly `kMaxSpillAge` stays. The text
  // file is far older and stays because of its name, and the future file has a negative age.
  set_mtime(edge_file, now_ - kMaxSpillAge);
  set_mtime(other_file, now_ - std::chrono::hours(24 * 30));
  set_mtime(future_file, now_ + std::chrono::hours(1));
  // A link in the root to a folder elsewhere is no session folder: its old files stay.
  const stdfs::path outside = home_.write("outside/victim.log", "keep me");
  set_mtime(outside, now_ - std::chrono::hours(24 * 30));
  stdfs::create_directory_symlink(outside.parent_path(), root() / "link");

  auto spill = middleware("new", 10);
  // The sweep is not called directly: creating the middleware and spilling once must set it off,
  // and it must reach the folders of sessions other than "new".
  run(*spill, "bash", "c", std::string(50, 'x'));

  EXPECT_FALSE(stdfs::exists(old_file));
  EXPECT_FALSE(stdfs::exists(old_file.parent_path())) << "the emptied session folder goes";
  EXPECT_TRUE(stdfs::exists(edge_file)) << "exactly seven days old survives";
  EXPECT_TRUE(stdfs::exists(other_file));
  EXPECT_TRUE(stdfs::exists(future_file));
  EXPECT_TRUE(stdfs::exists(outside));
  EXPECT_TRUE(stdfs::exists(root() / "new" / "c.log"));
}

TEST_F(SpillTest, SweepOfAMissingRootLogsTheListingFailure) {
  testing::LogCapture logs;
  // Nothing has created the root in this case. Only the start of the line is compared, because the
  // rest is the system's error text.
  sweep_spill_files(root(), now_);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(
      logs.lines()[0].starts_with("[spill] cleanup: read_dir \"" + root().string() + "\" failed: "))
      << logs.lines()[0];
}

TEST_F(SpillTest, DefaultRootIsInTheEngineHome) {
  testing::ScopedEnv engine_home("VINTREL_HOME", (home_.path() / "vh").string());
  EXPECT_EQ(spill_root(), home_.path() / "vh" / "spill");
  // This second guard lies on top of the first and takes the variable away, so the default now
  // comes from the fixture's HOME.
  testing::ScopedEnv unset("VINTREL_HOME", std::nullopt);
  EXPECT_EQ(spill_root(), home_.path() / ".config" / "kelvane" / "spill");
}

}  // namespace
}  // namespace kelvane::spill
