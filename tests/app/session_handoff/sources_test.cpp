/*
 * Checks the shared helpers for session sources: tool ids, time conversion in both directions,
 * folder hints, path building, the JSON forms of references and summaries, and the search for
 * session files. Most tests are tables over pure functions; the last one walks a real temporary
 * folder. The exact texts matter, because references are written out and read back and the error
 * texts are compared word for word.
 */
#include "app/session_handoff/sources.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::session_handoff {
namespace {

using vintrel::json::Json;

// Outer whitespace and letter case are forgiven, but the rest must equal a known id: "claude-code"
// is not taken as "claude".
TEST(Sources, NormalizeTrimsAndLowersOnlyKnownIds) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {" Claude ", "claude"},        {"KIMI-CODE", "kimi-code"}, {"\tRuroz\n", "ruroz"},
      {"claude-code", std::nullopt}, {"", std::nullopt},         {"zcode", "zcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_source_id(c.text), c.expected);
  }
}

// The two spaces before claude-code are intended. One belongs to the message and the other is the
// leading space of the argument, which shows that the text is quoted as passed and not trimmed.
TEST(Sources, UnsupportedToolTextNamesTheToolAsPassedAndTheSupportedList) {
  EXPECT_EQ(unsupported_tool_error(" claude-code"),
            "暂不支持  claude-code 的会话接力包（当前支持 kimi-code / vintrel / ruroz / claude / "
            "kelvane / zcode）");
}

// The fraction appears only when the milliseconds are not zero, and then with three digits, so 5
// ms is written .005. Times before 1970 round down to the second: -1 becomes second -1 plus 999
// ms, hence 23:59:59.999. A year of five digits has no form here and gives none.
TEST(Sources, MillisecondsAsRfc3339) {
  struct Case {
    std::int64_t ms;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123+00:00"},
      {1'700'000'000'000, "2023-11-14T22:13:20+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {951'782'400'005, "2000-02-29T00:00:00.005+00:00"},
      {253'402'300'800'000, std::nullopt},  // the year 10000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(ms_to_rfc3339(c.ms), c.expected);
  }
}

// An offset or Z is required, and lower-case t and z are accepted. The fraction is read as a
// decimal and cut to milliseconds, so .5 is 500 ms and .123456789 is 123 ms. With +08:00,
// 06:13:20.5 on the 15th is 22:13:20.5 UTC on the 14th. A day that the calendar lacks, such as 30
// February, gives none.
TEST(Sources, Rfc3339TextsAsMilliseconds) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20.123Z", 1'700'000'000'123},
      {"2023-11-14T22:13:20+00:00", 1'700'000'000'000},
      {"2023-11-15T06:13:20.5+08:00", 1'700'000'000'500},
      {"2023-11-14t22:13:20.123456789z", 1'700'000'000'123},
      {"2023-11-14", std::nullopt},
      {"2023-02-30T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"not a date", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339_to_ms(c.text), c.expected);
  }
}

// The hint is the last path component after trimming. The root has no last component and gives
// empty text, while a blank input gives none. Backslashes do not separate components here, so the
// Windows path comes back whole.
TEST(Sources, ProjectHintFromDir) {
  struct Case {
    std::string_view dir;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"  /work/app/  ", "app"}, {"/", ""},     {"   ", std::nullopt},
      {"shop", "shop"},          {"/a/b", "b"}, {"C:\\x\\", "C:\\x\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(project_hint_from_dir(c.dir), c.expected);
  }
}

TEST(Sources, SmallFieldHelpers) {
  // The value of big is the largest unsigned 64-bit number, which does not fit a signed
  // millisecond count, so it must give none and not wrap round to a negative time.
  const Json value = Json::parse(
      R"({"s": "text", "n": 5, "ms": 1700000000123, "neg": -1000, "f": 1.5, "big": 18446744073709551615})");
  EXPECT_EQ(json_str_field(value, "s"), "text");
  EXPECT_EQ(json_str_field(value, "n"), std::nullopt);
  EXPECT_EQ(json_time_field(value, "ms"), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(json_time_field(value, "neg"), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(json_time_field(value, "f"), std::nullopt);
  EXPECT_EQ(json_time_field(value, "big"), std::nullopt);
  EXPECT_EQ(json_time_field(value, "s"), std::nullopt);
  // U+3000 is the ideographic space; it counts as blank although it is not ASCII. A text that is
  // not blank comes back with its outer spaces kept.
  EXPECT_EQ(non_blank(std::string(" \u3000")), std::nullopt);
  EXPECT_EQ(non_blank(std::string(" x ")), " x ");
  // The folder name must match a whole component, ignoring case, so subagents-old does not count.
  EXPECT_TRUE(has_subagents_component("/h/.claude/projects/p/SubAgents/a.jsonl"));
  EXPECT_FALSE(has_subagents_component("/h/.claude/projects/p/subagents-old/a.jsonl"));
  EXPECT_EQ(kelvane_source_path("/h/kelvane.db", "s1"), "/h/kelvane.db#sessions/s1");
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, so
  // the reference stays valid text.
  EXPECT_EQ(zcode_source_path("/h/db\xff.sqlite", "s1"), "/h/db\xEF\xBF\xBD.sqlite#session/s1");
}

// An object may leave out project_hint and carry unknown keys, which are dropped on writing. The
// array form goes by position and needs all five elements, so four are refused even though the
// fifth could be null.
TEST(Sources, SourceRefReadsObjectsAndArraysAndWritesAllKeys) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string expected;  // the written form, or the error text
  };
  const Case cases[] = {
      {"object with extra keys",
       R"({"tool": "claude", "source_path": "/p", "session_id": "s", "role": "main", "x": 1})",
       R"({"tool":"claude","source_path":"/p","session_id":"s","role":"main","project_hint":null})"},
      {"array of five", R"(["ruroz", "/r", "id", "main", "shop"])",
       R"({"tool":"ruroz","source_path":"/r","session_id":"id","role":"main","project_hint":"shop"})"},
      {"array of four", R"(["ruroz", "/r", "id", "main"])",
       "invalid length 4, expected 5 elements"},
      {"null hint",
       R"({"tool": "t", "source_path": "/p", "session_id": "s", "role": "main", "project_hint": null})",
       R"({"tool":"t","source_path":"/p","session_id":"s","role":"main","project_hint":null})"},
      {"missing role", R"({"tool": "claude", "source_path": "/p", "session_id": "s"})",
       "missing field `role`"},
      {"repeated key",
       R"({"tool": "claude", "tool": "ruroz", "source_path": "/p", "session_id": "s", "role": "main"})",
       "duplicate field `tool`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = source_ref_from_text(c.text);
    EXPECT_EQ(ref ? vintrel::json::dump(to_json(*ref)) : ref.error(), c.expected);
  }
}

// role is not set here, so "main" in the output is the default of the type. Unset optional fields
// are written as null instead of being left out.
TEST(Sources, SummaryWritesEveryKeyInOrder) {
  SessionSummary summary;
  summary.tool = "zcode";
  summary.source_path = "/db#session/a";
  summary.session_id = "a";
  summary.wire_bytes = 9;
  summary.wire_lines = 2;
  EXPECT_EQ(vintrel::json::dump(to_json(summary)),
            R"({"tool":"zcode","source_path":"/db#session/a","session_id":"a","role":"main",)"
            R"("project_hint":null,"title":null,"updated_ms":null,"wire_bytes":9,"wire_lines":2,)"
            R"("model":null,"provider":null})");
  EXPECT_EQ(source_ref_of(summary), (SessionSourceRef{"zcode", "/db#session/a", "a", "main", {}}));
}

TEST(Sources, CollectJsonlFilesFollowsFolderLinksWithoutLooping) {
  testing::TempDir dir;
  dir.write("root/a.jsonl", "");
  dir.write("root/sub/b.jsonl", "");
  dir.write("root/sub/c.JSONL", "");
  dir.write("root/sub/d.json", "");
  // The link sits inside the folder it points to, so a walk that follows links without remembering
  // where it has been would go down again and list a.jsonl more than once.
  std::filesystem::create_directory_symlink(dir.path() / "root", dir.path() / "root/sub/loop");
  std::vector<std::filesystem::path> files;
  collect_jsonl_files(dir.path() / "root", files);
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
  // The same vector is passed again: a missing folder adds nothing and leaves the earlier results
  // in place.
  collect_jsonl_files(dir.path() / "missing", files);
  EXPECT_EQ(files.size(), 2U);
}

}  // namespace
}  // namespace kelvane::session_handoff
