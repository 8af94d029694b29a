/*
 * Checks the line statistics of session files and the cache in front of them. read_wire_stats
 * takes a path and returns line, byte, damage and event counts or an error text. The cache belongs
 * to the process and not to a fixture, so its tests must not assume that it starts empty.
 */
#include "app/session_handoff/wire_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/app/session_handoff/fixture_home.h"

namespace kelvane::session_handoff {
namespace {

using fixtures::FixtureHome;

// In the first content, eight lines are counted, including the empty one and the last one without
// a line feed. The lines with a user or assistant key but no type go under "vintrel.turn", even
// when the value is null. An empty type is still a type and gets its own entry.
TEST(WireStats, CountsLinesDamagedLinesAndEventTypes) {
  struct Case {
    std::string_view name;
    std::string content;
    WireStats expected;  // `bytes` is the content's size
  };
  const Case cases[] = {
      {"every kind of line",
       "{\"type\":\"turn.prompt\"}\n{\"type\":\"turn.prompt\"}\n{\"user\":\"u\"}\n"
       "{\"assistant\":null}\n[1]\n\nnot json\n{\"type\":\"turn.prompt\"}",
       {8, 0, 2, {{"turn.prompt", 3}, {"vintrel.turn", 2}}}},
      {"a line that is not UTF-8",
       "{\"type\":\"a\"}\n\"\xc3\x28\"\n{\"type\":\"\"}\n",
       {3, 0, 1, {{"", 1}, {"a", 1}}}},
      {"blank-padded JSON", "  {\"type\":\"x\"}  \r\n", {1, 0, 0, {{"x", 1}}}},
      {"empty", "", {0, 0, 0, {}}},
  };
  FixtureHome home;
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case keeps the cache from answering with the statistics of the case
    // before.
    const auto path = home.write("wire" + std::to_string(file++) + ".jsonl", c.content);
    auto stats = read_wire_stats(path);
    ASSERT_TRUE(stats) << stats.error();
    WireStats expected = c.expected;
    expected.bytes = c.content.size();
    EXPECT_EQ(*stats, expected);
  }
}

TEST(WireStats, ServesTheCacheWhileTimeAndSizeAreUnchanged) {
  FixtureHome home;
  const auto path = home.write("cached.jsonl", "{\"type\":\"a\"}\n");
  // Writing a file sets its time to now, so each step pins the time by hand to decide whether the
  // cache sees a change.
  home.set_mtime_ms("cached.jsonl", 1000);
  ASSERT_EQ(read_wire_stats(path)->event_counts.at("a"), 1U);

  // Same size and time: the old statistics, though the content changed.
  home.write("cached.jsonl", "{\"type\":\"b\"}\n");
  home.set_mtime_ms("cached.jsonl", 1000);
  EXPECT_EQ(read_wire_stats(path)->event_counts.count("b"), 0U);
  // The same path written another way is the same entry.
  EXPECT_EQ(read_wire_stats(home.path() / "." / "cached.jsonl")->event_counts.count("b"), 0U);

  home.set_mtime_ms("cached.jsonl", 2000);  // touched
  EXPECT_EQ(read_wire_stats(path)->event_counts.at("b"), 1U);
  home.write("cached.jsonl", "{\"type\":\"cc\"}\n");  // another size
  // The time stays at 2000, so only the size, one byte more, can cause the fresh read.
  home.set_mtime_ms("cached.jsonl", 2000);
  EXPECT_EQ(read_wire_stats(path)->event_counts.at("cc"), 1U);
}

TEST(WireStats, TheCacheIsEmptiedWhenFull) {
  FixtureHome home;
  bool emptied = false;
  // Two more files than the cache holds are enough from any starting size: even an empty cache is
  // full after kWireStatsCacheEntries files, and the next new path must empty it.
  for (std::size_t i = 0; i < kWireStatsCacheEntries + 2; ++i) {
    const std::size_t before = wire_stats_cache_size();
    ASSERT_TRUE(read_wire_stats(home.write("w" + std::to_string(i) + ".jsonl", "{}\n")));
    const std::size_t after = wire_stats_cache_size();
    ASSERT_LE(after, kWireStatsCacheEntries);
    if (before == kWireStatsCacheEntries) {
      // A new path found the cache full: it was emptied, then that path stored.
      EXPECT_EQ(after, 1U);
      emptied = true;
    } else {
      EXPECT_EQ(after, before + 1);
    }
  }
  EXPECT_TRUE(emptied);
}

TEST(WireStats, FailuresNameThePath) {
  FixtureHome home;
  const auto missing = home.path() / "missing.jsonl";
  auto stats = read_wire_stats(missing);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), "读取 " + missing.string() + " 元数据失败：No such file or directory");
  // A folder has metadata, so it passes the first step and fails on reading. That is why its
  // message differs from the one for a missing file.
  auto folder = read_wire_stats(home.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "读取 " + home.path().string() + " 失败：Is a directory");
}

}  // namespace
}  // namespace kelvane::session_handoff
