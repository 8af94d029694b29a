/*
 * Checks the readers that take session data out of ZCode and Kelvane databases: splitting a source
 * path, reading a session row and turning stored data into message lists. The database tests write
 * a small file under a FixtureHome and then read it back by session id. Failures come back as text
 * in the result, and the tests compare that text, so a change of wording breaks them.
 */
#include "app/session_handoff/database_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/session_handoff/source_roots.h"
#include "engine/toolkit/json.h"
#include "tests/app/session_handoff/fixture_home.h"

namespace kelvane::session_handoff {
namespace {

using fixtures::FixtureHome;
using vintrel::json::Json;

TEST(DatabaseSources, SourcePathsSplitAtTheLastSeparator) {
  using Split = Result<DbSourcePath, std::string> (*)(std::string_view);
  struct Case {
    std::string_view name;
    // Both parsers share this signature, which lets one table run them.
    Split split;
    std::string_view path;
    std::string expected;  // "db|id" or the error text
  };
  // The cut is at the last separator, so "/h/a#session/b#session/c" gives the path
  // "/h/a#session/b" and the id "c". A part made of spaces alone is refused, yet spaces around a
  // real id are kept, as " k " shows.
  const Case cases[] = {
      {"zcode", parse_zcode_source_path, "/h/db.sqlite#session/abc", "/h/db.sqlite|abc"},
      {"zcode twice", parse_zcode_source_path, "/h/a#session/b#session/c", "/h/a#session/b|c"},
      {"zcode blank id", parse_zcode_source_path, "/h/db.sqlite#session/  ",
       "Invalid ZCode source path: empty db path or session id"},
      {"zcode without separator", parse_zcode_source_path, "/h/db.sqlite",
       "Invalid ZCode source path: expected db.sqlite#session/<session-id>"},
      {"kelvane", parse_kelvane_source_path, "/h/kelvane.db#sessions/ k ", "/h/kelvane.db| k "},
      {"kelvane refuses the zcode form", parse_kelvane_source_path, "/h/kelvane.db#session/k",
       "Invalid Kelvane source path: expected kelvane.db#sessions/<session-id>"},
      {"kelvane blank db", parse_kelvane_source_path, " #sessions/k",
       "Invalid Kelvane source path: empty db path or session id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = c.split(c.path);
    EXPECT_EQ(parts ? parts->db_path + "|" + parts->session_id : parts.error(), c.expected);
  }
}

// Turns a whole list into one comparable string. An empty list becomes "[]", which is what the
// rows without a message expect.
std::string dumped(const std::vector<vintrel::json::Box>& messages) {
  Json array = Json::array();
  for (const auto& message : messages) array.push_back(*message);
  return vintrel::json::dump(array);
}

// Text parts are joined without a separator, named tool parts become tool_calls, and a tool's
// output follows as a message of its own. Blank output adds no such message, and a user message
// ignores its tool parts.
TEST(DatabaseSources, ZcodeMessagesAreBuiltFromTheirParts) {
  struct Case {
    std::string_view name;
    std::string_view role;
    std::vector<std::string> parts;
    std::string expected;
  };
  // Longer than the 2000 characters the row expects back, so the cut is exercised.
  const std::string long_output(3000, 'o');
  const Case cases[] = {
      {"text, text and a tool",
       "assistant",
       {R"({"type":"text","text":"a"})", R"({"type":"text","text":"b"})",
        R"({"type":"tool","tool":"bash","state":{"input":{"cmd":"ls"},"output":"out"}})"},
       R"([{"role":"assistant","text":"ab","tool_calls":[{"name":"bash","arguments":{"cmd":"ls"}}]},)"
       R"({"role":"tool","text":"out"}])"},
      {"only a tool part",
       "assistant",
       {R"({"type":"tool","tool":"read","state":{"output":"   "}})"},
       R"([{"role":"assistant","text":"","tool_calls":[{"name":"read","arguments":{}}]}])"},
      {"a long output is cut",
       "assistant",
       {R"({"type":"tool","state":{"output":")" + long_output + "\"}}"},
       R"([{"role":"tool","text":")" + std::string(2000, 'o') + "\"}]"},
      {"a user with blank text",
       "user",
       {R"({"type":"text","text":"  "})", R"({"type":"tool","tool":"x","state":{"output":"o"}})"},
       "[]"},
      {"a user", "user", {R"({"type":"text","text":"hi "})"}, R"([{"role":"user","text":"hi "}])"},
      {"a system message", "system", {R"({"type":"text","text":"rules"})"}, "[]"},
      {"no parts", "assistant", {}, "[]"},
      {"a part that is not JSON",
       "user",
       {"{broken", R"({"type":"text","text":"ok"})"},
       R"([{"role":"user","text":"ok"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row keeps the fixed ids m and s from meeting those of an earlier row.
    FixtureHome home;
    const auto db_path = zcode_db_under(home.path());
    {
      // The inner block ends the builder's life before the reader opens the same file.
      fixtures::ZcodeDb db(db_path);
      db.session("s", "t", "/w", 1, 2);
      db.message("m", "s", R"({"role":")" + std::string(c.role) + "\"}", 1);
      for (std::size_t i = 0; i < c.parts.size(); ++i) {
        // The numbers rise in the order of the row's parts, which the joined text "ab" depends on.
        db.part("m", "s", c.parts[i], static_cast<std::int64_t>(i));
      }
      // Belongs to session s, but no message has the id ghost, so its text must not turn up in a
      // result.
      db.part("ghost", "s", R"({"type":"text","text":"never used"})", 9);
    }
    auto messages = zcode_body_messages(db_path, "s");
    ASSERT_TRUE(messages) << messages.error();
    EXPECT_EQ(dumped(*messages), c.expected);
  }
}

// Messages are inserted with the numbers 2, 1 and 0 and must come back sorted by them, so m1
// precedes m2. The one numbered 0 is not JSON and drops out together with its part instead of
// failing the read.
TEST(DatabaseSources, ZcodeMessagesKeepConversationOrderAndSkipDamagedData) {
  FixtureHome home;
  const auto db_path = zcode_db_under(home.path());
  {
    fixtures::ZcodeDb db(db_path);
    db.session("s", "t", "/w", 1, 2);
    db.message("m2", "s", R"({"role":"assistant"})", 2);
    db.message("m1", "s", R"({"role":"user"})", 1);
    db.message("bad", "s", "not json", 0);
    db.part("m1", "s", R"({"type":"text","text":"question"})", 0);
    db.part("m2", "s", R"({"type":"text","text":"answer"})", 0);
    db.part("bad", "s", R"({"type":"text","text":"lost"})", 0);
  }
  auto messages = zcode_body_messages(db_path, "s");
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ(
      dumped(*messages),
      R"([{"role":"user","text":"question"},{"role":"assistant","text":"answer","tool_calls":[]}])");
}

TEST(DatabaseSources, RowReadersNameTheMissingSession) {
  FixtureHome home;
  const auto zcode = zcode_db_under(home.path());
  { fixtures::ZcodeDb db(zcode); }
  // The database exists but holds no session, so the query runs and finds no row, unlike the open
  // failure further down.
  auto row = read_zcode_session_row(zcode, "nope");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), "Read ZCode session failed:nope:Query returned no rows");

  const auto kelvane = kelvane_db_under(home.path());
  // With session k stored, the lookup below fails because of the id and not because the table is
  // empty.
  fixtures::add_kelvane_session(kelvane, {.id = "k", .working_dir = "/w", .name = "n"});
  auto record = read_kelvane_session_record(kelvane, "other");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "Read Kelvane session failed:other:Query returned no rows");

  // A missing file is an open error, not a missing row. SQLite creates an absent file by default,
  // hence the check that the read left none behind.
  auto missing = read_zcode_session_row(home.path() / "none.sqlite", "s");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Open Kelvane database failed:")) << missing.error();
  EXPECT_FALSE(std::filesystem::exists(home.path() / "none.sqlite"));  // never created
}

// Messages pass through as stored: the capital in "User" stays, and a message without text is not
// filled in. A body without the array gives an empty list, while broken JSON is an error that
// names the session id.
TEST(DatabaseSources, KelvaneBodiesGiveTheirStoredMessages) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string expected;  // the messages, or the error's start
  };
  const Case cases[] = {
      {"messages as stored", R"({"messages":[{"role":"User","text":"q"},{"role":"assistant"}]})",
       R"([{"role":"User","text":"q"},{"role":"assistant"}])"},
      {"no messages array", R"({"other":1})", "[]"},
      {"not JSON", "{", "Parse Kelvane session body failed:k:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelvaneSessionRecord record;
    record.id = "k";
    record.body = std::string(c.body);
    auto messages = kelvane_body_messages(record);
    // One expected field serves both outcomes. An error is compared by its start only, which
    // leaves the parser's own wording open.
    if (messages) {
      EXPECT_EQ(dumped(*messages), c.expected);
    } else {
      EXPECT_TRUE(messages.error().starts_with(c.expected)) << messages.error();
    }
  }
}

}  // namespace
}  // namespace kelvane::session_handoff
