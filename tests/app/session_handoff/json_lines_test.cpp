/*
 * Runs the line-reading functions over small files in a temporary folder and compares what they
 * yield with tables of expected values. The JSON walks parse each line and hand it to a visitor,
 * which either folds into an accumulator or says when to stop. LineReader and count_lines work
 * below that, on raw pieces between line feeds. Long inputs are sized from kLineBufferBytes, so
 * they outgrow the buffer whatever its size.
 */
#include "app/session_handoff/json_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/session_handoff/sources.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::session_handoff {
namespace {

using vintrel::json::Json;

// Folds a file into the dumped text of its visited lines, so that cases compare as plain strings.
// A failed walk is reported with its error text and gives an empty vector, which lets the caller's
// loop go on.
std::vector<std::string> walked(const std::filesystem::path& path) {
  auto lines = for_each_json_line(path, std::vector<std::string>(),
                                  [](const Json& line, std::vector<std::string>& seen) {
                                    seen.push_back(vintrel::json::dump(line));
                                  });
  EXPECT_TRUE(lines) << (lines ? "" : lines.error());
  return lines ? *lines : std::vector<std::string>{};
}

TEST(JsonLines, WalkHandsParsedLinesToTheVisitorAndSkipsTheRest) {
  struct Case {
    std::string_view name;
    std::string content;
    std::vector<std::string> expected;
  };
  const std::string long_text(3 * kLineBufferBytes, 'x');
  // Top-level arrays, numbers and strings count as lines just as objects do. An empty line, text
  // that does not parse and invalid UTF-8 are passed over without failing the walk.
  const Case cases[] = {
      {"objects, empty line, not JSON, array", "{}\n\nnot json\n[1,2]\n", {"{}", "[1,2]"}},
      {"carriage returns", "{\"a\":1}\r\n[2]\r\n", {R"({"a":1})", "[2]"}},
      {"last line without a line feed", "1\n{\"b\":2}", {"1", R"({"b":2})"}},
      {"a line that is not UTF-8", "\"\xff\"\n\"ok\"\n", {R"("ok")"}},
      {"a line longer than the buffer",
       "\"" + long_text + "\"\n{}\n",
       {"\"" + long_text + "\"", "{}"}},
      {"empty file", "", {}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walked(dir.write("wire.jsonl", c.content)), c.expected);
  }
}

TEST(JsonLines, AWalkEndsWhenTheVisitorSaysSo) {
  testing::TempDir dir;
  const auto path = dir.write("wire.jsonl", "1\nbroken\n2\n3\n4\n");
  std::vector<std::string> seen;
  // The visitor stores the value before it answers, so the value that ends the walk is kept. After
  // "1" the size is 1 and the walk goes on; "broken" never reaches the visitor; after "2" the size
  // is 2 and the walk ends before "3".
  auto walked = walk_json_lines_while(path, [&](const Json& line) {
    seen.push_back(vintrel::json::dump(line));
    return seen.size() < 2;
  });
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST(JsonLines, WalkOfAMissingFileFailsWithTheOpenText) {
  testing::TempDir dir;
  const auto missing = dir.path() / "missing.jsonl";
  auto result = for_each_json_line(missing, 0, [](const Json&, int&) {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "打开 " + missing.string() + " 失败：No such file or directory");
  // The message takes the language in force when the open fails, so the walk is run again after
  // the switch.
  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  result = for_each_json_line(missing, 0, [](const Json&, int&) {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not open " + missing.string() + ": No such file or directory");
}

TEST(JsonLines, APieceLongerThanTheLimitIsGivenEmptyWithoutBeingKept) {
  struct Case {
    std::string_view name;
    std::string content;
    std::vector<std::string> expected;
  };
  const std::string too_long(3 * kLineBufferBytes, 'x');
  // The limit is inclusive and leaves out the line feed: kLineBufferBytes characters come back
  // whole, three times as many come back as an empty piece. That piece keeps its place, so later
  // pieces keep their position.
  const Case cases[] = {
      {"inside the file", "ab\n" + too_long + "\n{}\n", {"ab", "", "{}"}},
      {"at the end without a line feed", "ab\n" + too_long, {"ab", ""}},
      {"at the limit",
       std::string(kLineBufferBytes, 'y') + "\n",
       {std::string(kLineBufferBytes, 'y')}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = LineReader::open(dir.write("long.jsonl", c.content), kLineBufferBytes);
    ASSERT_TRUE(reader);
    // The bytes of a dropped piece still reach the sink, so a digest covers the whole file.
    std::string sunk;
    // The sink is set before the first next(), so that it sees the file from its first byte, line
    // feeds included.
    reader->feed_bytes_to([&](std::string_view bytes) { sunk += bytes; });
    std::vector<std::string> pieces;
    while (true) {
      auto piece = reader->next();
      ASSERT_TRUE(piece) << piece.error();
      // An empty optional means the end of the file. A dropped piece is a present but empty one,
      // so it does not end the loop.
      if (!*piece) break;
      pieces.emplace_back(**piece);
    }
    EXPECT_EQ(pieces, c.expected);
    EXPECT_EQ(sunk, c.content);
  }
}

TEST(JsonLines, CountLinesCountsPiecesBetweenLineFeeds) {
  struct Case {
    std::string_view name;
    std::string content;
    std::uint64_t expected;
  };
  // Blank lines count here, although the JSON walk skips them. Text after the last line feed
  // counts as one more piece, but a final line feed opens none: "a\n" is 1, "a\nb" is 2.
  const Case cases[] = {
      {"empty", "", 0},
      {"one ended line", "a\n", 1},
      {"last line without a line feed", "a\nb", 2},
      {"blank lines count", "\n\n\n", 3},
      {"across buffers", std::string(kLineBufferBytes * 2 + 5, 'y') + "\nz", 2},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_lines(dir.write("count.jsonl", c.content)), c.expected);
  }
  // No value means the file could not be read, which keeps it apart from an empty file's 0.
  EXPECT_EQ(count_lines(dir.path() / "none.jsonl"), std::nullopt);
  EXPECT_EQ(count_lines(dir.path()), std::nullopt);  // a folder cannot be read as a file
}

}  // namespace
}  // namespace kelvane::session_handoff
