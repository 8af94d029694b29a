/*
 * Tests the timing lines logged for a provider request and the optional dump of its JSON body to
 * disk. The latency tests drive a manual clock, feed marks or stream events to a Latency object
 * and compare the captured log lines, the last of which is written when the object goes out of
 * scope. The dump tests set an environment variable, write into a temporary directory and then
 * look at file count, name, mode and content. The log level is shared state, so the fixture sets
 * it around each latency test.
 */
#include "engine/capabilities/provider/latency.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/capabilities/provider/diagnostics.h"
#include "engine/toolkit/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::provider {
namespace {

using kelvane::testing::LogCapture;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kernel::StreamEvent;
using std::chrono::milliseconds;

// Most phase marks log at Debug, so the level must be lowered before a test captures lines.
// TearDown puts it at Info, which keeps the Debug setting from reaching later tests in the same
// process.
class LatencyTest : public ::testing::Test {
 protected:
  void SetUp() override { diag::set_min_level(diag::Level::Debug); }
  void TearDown() override { diag::set_min_level(diag::Level::Info); }

  // The timing lines of `logs`, each cut to what follows the span.
  static std::vector<std::string> timings(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const std::string& line : logs.matching("provider request timing")) {
      // Skips the three characters of "}: " that close the span, so the remainder can be compared
      // without the process id. Each matching line must contain that marker.
      out.push_back(line.substr(line.find("}: ") + 3));
    }
    return out;
  }

  // Moves only when a test advances it, which makes the elapsed times exact. It keeps its value
  // across the cases of a loop, so elapsed time has to count from each Latency's own start.
  ManualClock clock_;
};

TEST_F(LatencyTest, RequestIdsCountUpAcrossTheProcess) {
  LogCapture logs;
  const Latency first(clock_);
  const Latency second(clock_);
  // Holds only while no other Latency is created between the two.
  EXPECT_EQ(second.request_id(), first.request_id() + 1);
  EXPECT_GE(first.request_id(), 1u);
}

TEST_F(LatencyTest, StreamInspectionMarksPhasesAndCountsCharacters) {
  struct Case {
    const char* name;
    std::vector<StreamEvent> events;
    std::string outcome;
    std::uint64_t text_chars;
    std::uint64_t reasoning_chars;
    std::vector<std::string> phases;
  };
  // Characters are counted as code points, not bytes: "héllo" gives 5 and " 世界" gives 3, so 8 in
  // all, where UTF-8 bytes would give 13. The empty TextDelta comes before the real text and must
  // not cause a second first_text line. Tool calls mark no phase of their own.
  const Case cases[] = {
      {"text and reasoning",
       {StreamEvent::ReasoningDelta{"think"}, StreamEvent::TextDelta{""},
        StreamEvent::TextDelta{"héllo"}, StreamEvent::TextDelta{" 世界"}, StreamEvent::Done{}},
       "done",
       8,
       5,
       {"first_reasoning", "first_text", "done"}},
      {"only tool calls",
       {StreamEvent::ToolCall{"c1", "read_file", "{}"}, StreamEvent::Done{}},
       "done",
       0,
       0,
       {"done"}},
      {"error after text",
       {StreamEvent::TextDelta{"ab"}, StreamEvent::Error{{.message = "broken"}}},
       "stream_error",
       2,
       0,
       {"first_text", "stream_error"}},
      {"dropped before the end",
       {StreamEvent::TextDelta{"a"}},
       "dropped_before_terminal",
       1,
       0,
       {"first_text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Declared outside the inner block because the expected lines are built after the Latency is
    // gone.
    std::uint64_t id = 0;
    {
      Latency latency(clock_);
      id = latency.request_id();
      for (const StreamEvent& event : c.events) latency.inspect(event);
      EXPECT_EQ(latency.outcome(), c.outcome);
      EXPECT_EQ(latency.text_chars(), c.text_chars);
      EXPECT_EQ(latency.reasoning_chars(), c.reasoning_chars);
      // The clock moves after the last event and just before destruction, so the phase lines show
      // 0 ms and only request_end shows 42.
      clock_.advance(milliseconds(42));
    }
    std::vector<std::string> expected;
    for (const std::string& phase : c.phases) {
      expected.push_back("provider request timing request_id=" + std::to_string(id) +
                         " phase=" + phase + " elapsed_ms=0");
    }
    expected.push_back("provider request timing request_id=" + std::to_string(id) +
                       " phase=request_end elapsed_ms=42 outcome=" + c.outcome +
                       " reasoning_chars=" + std::to_string(c.reasoning_chars) +
                       " text_chars=" + std::to_string(c.text_chars));
    EXPECT_EQ(timings(logs), expected);
  }
}

TEST_F(LatencyTest, LinesCarryTheSpanAndTheirLevel) {
  LogCapture logs;
  Latency latency(clock_);
  latency.mark("request_start");
  clock_.advance(milliseconds(7));
  latency.mark("response_headers");
  latency.set_outcome("open_error");
  // Two lines are expected after the move, so moving must not write a request_end line. The lines
  // are read while both objects are still in scope, before any destructor can add one.
  Latency moved = std::move(latency);
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Built from the moved-to object, which also shows that the request id survives the move, as the
  // outcome does below.
  const std::string span = "provider_request{request_id=" + std::to_string(moved.request_id()) +
                           " process_id=" + std::to_string(::getpid()) + "}: ";
  EXPECT_EQ(lines[0], "[provider] DEBUG " + span + "provider request timing request_id=" +
                          std::to_string(moved.request_id()) + " phase=request_start elapsed_ms=0");
  EXPECT_EQ(lines[1], "[provider] INFO " + span + "provider request timing request_id=" +
                          std::to_string(moved.request_id()) +
                          " phase=response_headers elapsed_ms=7");
  EXPECT_EQ(moved.outcome(), "open_error");
}

TEST_F(LatencyTest, DebugMarksAreQuietByDefault) {
  // Undoes the Debug level that SetUp has just set. At Info the request_start and done marks
  // vanish, and request_end is the one line left.
  diag::set_min_level(diag::Level::Info);
  LogCapture logs;
  {
    Latency latency(clock_);
    latency.mark("request_start");
    latency.inspect(StreamEvent::Done{});
  }
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("phase=request_end"), std::string::npos);
}

TEST(WireDumpFileNameTest, NumbersAndCleansTheLabel) {
  // The slash and the colon of the label each become an underscore, and the number is padded to
  // six digits.
  EXPECT_EQ(wire_dump_file_name(0, "1700000000.000000001", "qwen/qwen3:32b"),
            "000000-1700000000.000000001-qwen_qwen3_32b.req.json");
  EXPECT_EQ(wire_dump_file_name(999999, "t", "gpt-4.1"), "999999-t-gpt-4.1.req.json");
  // Six digits are a minimum, so 1000000 keeps all seven. Replacement goes by character, not byte:
  // two Chinese characters and a space give three underscores, while dots and dashes stay, as in
  // gpt-4.1 above.
  EXPECT_EQ(wire_dump_file_name(1000000, "t", "模型 x"), "1000000-t-___x.req.json");
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // With an error code the iterator does not throw on a missing directory but equals the end, so a
  // case that wrote nothing yields an empty list.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    out.push_back(entry.path());
  return out;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type bits, leaving only permissions to compare with values such as 0600.
  return info.st_mode & 0777;
}

TEST(WireDumpTest, WritesOnlyWhenSwitchedOnExactly) {
  TempDir dir;
  const json::Json body = {{"model", "m"}};
  struct Case {
    std::optional<std::string> flag;
    bool dumps;
  };
  // Only the exact text "1" switches dumping on; even a trailing space leaves it off.
  const Case cases[] = {
      {std::nullopt, false}, {"true", false}, {"1 ", false}, {"0", false}, {"1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.value_or("<unset>"));
    // Each case has its own directory, so a file from one case cannot change another's count.
    const std::filesystem::path target = dir.path() / ("case-" + c.flag.value_or("unset"));
    ScopedEnv flag("VINTREL_WIRE_DUMP", c.flag);
    wire_dump_to(target.string(), "m", body);
    EXPECT_EQ(files_in(target).size(), c.dumps ? 1u : 0u);
  }
  // The flag is on here, so the absent directory is the only thing left that can stop the dump.
  ScopedEnv flag("VINTREL_WIRE_DUMP", "1");
  wire_dump_to(std::nullopt, "m", body);  // no directory: nothing, and no failure
}

TEST(WireDumpTest, DumpIsPrivateAndHoldsThePrettyBody) {
  TempDir dir;
  ScopedEnv flag("VINTREL_WIRE_DUMP", "1");
  // Two levels deep, so that the parent directory the dump creates on the way is checked for mode
  // 0700 as well.
  const std::filesystem::path target = dir.path() / "dumps" / "nested";
  const json::Json body = {{"model", "qwen/qwen3:32b"}, {"messages", json::Json::array({"hi"})}};
  wire_dump_to(target.string(), "qwen/qwen3:32b", body);

  const std::vector<std::filesystem::path> files = files_in(target);
  ASSERT_EQ(files.size(), 1u);
  // "{seq:06}-{seconds}.{nanoseconds:09}-{label}.req.json"
  const std::string name = files[0].filename().string();
  const std::size_t first_dash = name.find('-');
  const std::size_t dot = name.find('.');
  // At least six rather than exactly six, because a longer sequence number is not cut.
  ASSERT_GE(first_dash, 6u) << name;
  ASSERT_NE(dot, std::string::npos) << name;
  // Skips the dot and nine nanosecond digits. A shorter or longer fraction would shift the label
  // and fail here.
  EXPECT_EQ(name.substr(dot + 10), "-qwen_qwen3_32b.req.json") << name;
  // Joins sequence, seconds and nanoseconds without their separators, so one pass can check that
  // all three are purely digits.
  const std::string digits = name.substr(0, first_dash) +
                             name.substr(first_dash + 1, dot - first_dash - 1) +
                             name.substr(dot + 1, 9);
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  })) << name;
  EXPECT_EQ(mode_of(dir.path() / "dumps"), 0700u);
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  // Compares the whole file, so two-space indentation is required and even an added final newline
  // would fail.
  EXPECT_EQ(text.str(), body.dump(2));
}

}  // namespace
}  // namespace vintrel::provider
