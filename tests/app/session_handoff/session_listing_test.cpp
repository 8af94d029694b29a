/*
 * Checks that listing one tool's sessions under a given home folder returns its main sessions,
 * newest first, with the same set of facts whether they come from JSONL files or SQLite databases.
 * One builder fills a home with every source, and the table-driven test lists each tool from that
 * single home and compares whole ordered lists. The other tests cover paths and sizes, misleading
 * folder names, busy or awkwardly placed databases, and empty or damaged input. A listing yields
 * either a list or an error text, so the tests assert the outcome before they use it.
 */
#include "app/session_handoff/session_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_handoff/source_roots.h"
#include "tests/app/session_handoff/fixture_home.h"
#include "tests/support/scoped_env.h"

namespace kelvane::session_handoff {
namespace {

using fixtures::claude_line;
using fixtures::FixtureHome;
using fixtures::repeated;
using fixtures::ruroz_message;

// What a test states about one listed session.
struct Listed {
  std::string session_id;
  // Absent and empty are different results: a nameless kelvane session keeps "", while a blank
  // zcode title becomes absent.
  std::optional<std::string> title;
  // The last part of the working folder, such as "shop" for /work/shop. Without one, claude and
  // vintrel sessions fall back to the name of the folder that holds them.
  std::optional<std::string> project_hint;
  // Milliseconds since the Unix epoch. For kimi-code and vintrel a readable stored update time
  // wins over the file time; claude and ruroz go by the file time even when a line holds a
  // timestamp.
  std::optional<std::int64_t> updated_ms;
  // Damaged lines count too, as does a last line without a newline. For the databases this is the
  // number of messages.
  std::optional<std::uint64_t> wire_lines;

  friend bool operator==(const Listed&, const Listed&) = default;
  // GoogleTest prints mismatches through this operator. A "-" marks an absent value, so an absent
  // title can be told from an empty one.
  friend std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << "{" << l.session_id << ", " << l.title.value_or("-") << ", "
               << l.project_hint.value_or("-") << ", "
               << (l.updated_ms ? std::to_string(*l.updated_ms) : "-") << ", "
               << (l.wire_lines ? std::to_string(*l.wire_lines) : "-") << "}";
  }
};

// One home holding every source, each with main sessions, subagent wires and damaged lines.
void write_sources(const FixtureHome& home) {
  const std::string shop = ".claude/projects/-work-shop/";
  // Four lines, one of them damaged, give a line count of 4. The timestamp of 5 must not replace
  // the file time of 3000.
  home.write(shop + "s1.jsonl",
             R"({"type":"summary","summary":"Shop title","cwd":"/work/shop","timestamp":5})"
             "\n" +
                 claude_line("user", "fix the cart") + "not json\n" +
                 claude_line("assistant", "done"));
  // The time is set after the write, because writing the file would change it again.
  home.set_mtime_ms(shop + "s1.jsonl", 3000);
  home.write(shop + "side.jsonl", R"({"isSidechain":true,"type":"user"})"
                                  "\n");
  home.write(shop + "early.jsonl", repeated("{}\n", 149) + R"({"isSidechain":true})"
                                                           "\n");
  home.write(shop + "late.jsonl", repeated("{}\n", 249) + R"({"isSidechain":true})"
                                                          "\n");
  home.set_mtime_ms(shop + "late.jsonl", 1000);
  // These two wires lie in subagents folders of different depth and letter case, and neither may
  // be listed.
  home.write(shop + "SubAgents/agent-1.jsonl", claude_line("user", "sub"));
  home.write(shop + "s1/subagents/agent-a.jsonl", claude_line("user", "sub"));

  // Title and folder come from the payload, but its 2024 timestamp does not affect the order: r0,
  // with a file time of 5000, still sorts before r1 with 2000.
  home.write(".ruroz/sessions/2024/r1.jsonl",
             R"({"type":"session_meta","payload":{"cwd":"/work/api","title":"Api work",)"
             R"("timestamp":"2024-01-01T00:00:00Z"}})"
             "\n" +
                 ruroz_message("user", "add an endpoint"));
  home.set_mtime_ms(".ruroz/sessions/2024/r1.jsonl", 2000);
  home.write(".ruroz/archived_sessions/r0.jsonl", ruroz_message("user", "old"));
  home.set_mtime_ms(".ruroz/archived_sessions/r0.jsonl", 5000);
  // Either of the two payload fields used here and in the next file is enough to mark a subagent,
  // so neither file is listed.
  home.write(".ruroz/sessions/sub.jsonl",
             R"({"type":"session_meta","payload":{"thread_source":"subagent"}})"
             "\n");
  home.write(".ruroz/sessions/child.jsonl",
             R"({"type":"session_meta","payload":{"parent_thread_id":"r1"}})"
             "\n");

  // The hint "shop" is cut out of wd_shop_0123456789ab by dropping the prefix and the trailing id.
  // The wire holds 23 + 7 + 3 = 33 bytes in three lines.
  home.write(".kimi-code/sessions/wd_shop_0123456789ab/sess-a/agents/main/wire.jsonl",
             "{\"type\":\"turn.prompt\"}\nbroken\n{}\n");
  home.write(".kimi-code/sessions/wd_shop_0123456789ab/sess-a/state.json",
             R"({"title":"Kimi A","updatedAt":"2024-01-01T00:00:00Z"})");
  // An empty main wire still makes a session, with 0 lines.
  home.write(".kimi-code/sessions/shop/sess-b/agents/main/wire.jsonl", "");
  home.set_mtime_ms(".kimi-code/sessions/shop/sess-b/agents/main/wire.jsonl", 1000);
  // This text is no readable time, so the file time of 1000 is used instead.
  home.write(".kimi-code/sessions/shop/sess-b/state.json", R"({"updatedAt":"yesterday"})");
  // A folder without a main wire is not a session, even though it has a title.
  home.write(".kimi-code/sessions/shop/sess-c/state.json", R"({"title":"no wire"})");
  home.write(".kimi-code/sessions/shop/sess-b/agents/helper/wire.jsonl", "{}\n");

  home.write(".vintrel/sessions/proj/v1.jsonl", "{\"user\":\"hello\"}\n{\"assistant\":\"hi\"}");
  home.write(
      ".vintrel/sessions/proj/v1.meta",
      R"({"name":"Vin title","working_dir":"/work/engine","updated_at":"2024-02-01T00:00:00Z"})");
  home.write(".vintrel/sessions/proj/v2.jsonl", "{\"user\":\"x\"}\n");
  home.set_mtime_ms(".vintrel/sessions/proj/v2.jsonl", 1000);
  home.write(".vintrel/sessions/proj/nested/v3.jsonl", "{}\n");

  fixtures::ZcodeDb zcode(zcode_db_under(home.path()));
  zcode.session("s-a", "Z title", "/work/z", 10, 200);
  zcode.message("m1", "s-a", R"({"role":"user"})", 1);
  zcode.message("m2", "s-a", R"({"role":"assistant"})", 2);
  // Only the id marks this row as a subagent's. At 900 it would head the zcode list if it were not
  // filtered out.
  zcode.session("sess_subagent_1", "sub", "/work/z", 10, 900);
  zcode.session("s-b", "  ", std::nullopt, 10, 100);

  const auto kelvane_db = kelvane_db_under(home.path());
  fixtures::add_kelvane_session(kelvane_db, {.id = "k1",
                                             .working_dir = "/work/k",
                                             .name = "",
                                             .updated_at = 50,
                                             .message_count = 3,
                                             .model = "m",
                                             .provider = "p"});
  // A blank working folder gives no hint, and the negative message count is reported as 0.
  fixtures::add_kelvane_session(
      kelvane_db,
      {.id = "k2", .working_dir = "  ", .name = "Named", .updated_at = 60, .message_count = -4});
}

// Keeps the order of the listing, so comparing the result also checks the sorting.
std::vector<Listed> listed(const std::vector<SessionSummary>& sessions) {
  std::vector<Listed> out;
  for (const SessionSummary& s : sessions) {
    out.push_back({s.session_id, s.title, s.project_hint, s.updated_ms, s.wire_lines});
  }
  return out;
}

TEST(SessionListing, EachSourceListsItsMainSessionsNewestFirst) {
  struct Case {
    std::string_view tool;
    std::vector<Listed> expected;
  };
  // Tool names match regardless of case and surrounding spaces. The long times are the stored
  // ones: 2024-01-01T00:00:00Z is 1,704,067,200 seconds, hence 1,704,067,200,000 milliseconds.
  const Case cases[] = {
      {"claude",
       {{"s1", "Shop title", "shop", 3000, 4}, {"late", std::nullopt, "-work-shop", 1000, 250}}},
      {" Ruroz ",
       {{"r0", std::nullopt, std::nullopt, 5000, 1}, {"r1", "Api work", "api", 2000, 2}}},
      {"kimi-code",
       {{"sess-a", "Kimi A", "shop", 1'704'067'200'000, 3},
        {"sess-b", std::nullopt, "shop", 1000, 0}}},
      {"VINTREL",
       {{"v1", "Vin title", "engine", 1'706'745'600'000, 2},
        {"v2", std::nullopt, "proj", 1000, 1}}},
      {"zcode", {{"s-a", "Z title", "z", 200, 2}, {"s-b", std::nullopt, std::nullopt, 100, 0}}},
      {"kelvane", {{"k2", "Named", std::nullopt, 60, 0}, {"k1", "", "k", 50, 3}}},
  };
  FixtureHome home;
  write_sources(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto sessions = list_sessions_in(home.path(), c.tool, true);
    ASSERT_TRUE(sessions) << sessions.error();
    EXPECT_EQ(listed(*sessions), c.expected);
    for (const SessionSummary& s : *sessions) {
      EXPECT_EQ(s.role, "main");
      // A summary carries the normalized id, not the spelling the caller passed.
      EXPECT_EQ(s.tool, *normalize_source_id(c.tool));
    }
  }
}

TEST(SessionListing, SourcePathsAndSizesNameWhereEachSessionLives) {
  FixtureHome home;
  write_sources(home);
  const auto& h = home.path();
  auto kimi = list_sessions_in(h, "kimi-code", false);
  ASSERT_TRUE(kimi);
  // For kimi-code the source is the session's folder, while the size is that of the main wire
  // inside it.
  EXPECT_EQ(kimi->front().source_path,
            (h / ".kimi-code/sessions/wd_shop_0123456789ab/sess-a").string());
  EXPECT_EQ(kimi->front().wire_bytes, 33U);
  auto zcode = list_sessions_in(h, "zcode", false);
  ASSERT_TRUE(zcode);
  // Sessions in a database share one file, so the path gets a suffix that ends in the session id.
  EXPECT_EQ(zcode->front().source_path, zcode_db_under(h).string() + "#session/s-a");
  EXPECT_EQ(zcode->front().wire_bytes, 35U);  // the summed length of the two message rows
  auto kelvane = list_sessions_in(h, "kelvane", false);
  ASSERT_TRUE(kelvane);
  // The older session, k1, comes last: it was updated at 50 and k2 at 60.
  EXPECT_EQ(kelvane->back().source_path, kelvane_db_under(h).string() + "#sessions/k1");
  EXPECT_EQ(kelvane->back().wire_bytes, 15U);
  EXPECT_EQ(kelvane->back().model, "m");
  EXPECT_EQ(kelvane->back().provider, "p");
  EXPECT_EQ(kelvane->front().model, std::nullopt);
  // Without counting, file sources leave the line count out; database sources keep theirs.
  auto claude = list_sessions_in(h, "claude", false);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->front().wire_lines, std::nullopt);
  EXPECT_EQ(claude->front().source_path, (h / ".claude/projects/-work-shop/s1.jsonl").string());
  EXPECT_EQ(zcode->front().wire_lines, 2U);
}

TEST(SessionListing, AHomeInsideAFolderNamedSubagentsStillListsItsSessions) {
  FixtureHome outer;
  // The subagent filter may look only at folders below the source. Applied to the whole path, it
  // would drop every session of this home.
  const auto home = outer.path() / "Subagents" / "me";
  outer.write("Subagents/me/.claude/projects/p/s.jsonl", claude_line("user", "hi"));
  outer.write("Subagents/me/.claude/projects/p/subagents/a.jsonl", claude_line("user", "sub"));
  auto sessions = list_sessions_in(home, "claude", false);
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 1U);
  EXPECT_EQ(sessions->front().session_id, "s");
}

TEST(SessionListing, ADatabaseInUseIsListedAsLastCommitted) {
  FixtureHome home;
  const auto db_path = kelvane_db_under(home.path());
  fixtures::add_kelvane_session(db_path, {.id = "done", .working_dir = "/w", .name = "Done"});
  // Another program holds the write lock with an uncommitted session.
  auto writer = session_store::open(db_path);
  ASSERT_TRUE(writer) << writer.error().message;
  // This transaction has to stay open until the listing has run, since it is what keeps the new
  // row uncommitted.
  auto tx = sqlite::Transaction::begin(*writer);
  ASSERT_TRUE(tx) << tx.error().message;
  auto busy = writer->execute(
      "INSERT INTO sessions (id, kind, working_dir, name, created_at, updated_at, message_count, "
      "permission, body) VALUES ('open', 'chat', '/w', 'Open', 0, 99, 0, 'default', '{}')");
  ASSERT_TRUE(busy) << busy.error().message;

  // With a write-ahead log, a reader sees the last committed state, so the held lock must neither
  // cause an error nor let "open" through.
  auto sessions = list_sessions_in(home.path(), "kelvane", true);
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 1U);
  EXPECT_EQ(sessions->front().session_id, "done");
}

TEST(SessionListing, ADatabaseWhoseSharedMemoryCannotBeSetUpIsStillRead) {
  FixtureHome writer_home;
  const auto live = kelvane_db_under(writer_home.path());
  std::filesystem::create_directories(live.parent_path());
  // Kept open, so that closing the other connections leaves the log in place.
  auto holder = session_store::open(live);
  ASSERT_TRUE(holder) << holder.error().message;
  fixtures::add_kelvane_session(live, {.id = "saved", .working_dir = "/w", .name = "Saved"});
  // This moves "saved" into the main file and empties the log, so the session added next is in the
  // log alone. A reader that ignored the log would miss it.
  ASSERT_TRUE(holder->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  fixtures::add_kelvane_session(live, {.id = "logged", .working_dir = "/w", .name = "Logged"});

  // A copy of the file and its log where the shared-memory file cannot be made.
  FixtureHome home;
  const auto db_path = kelvane_db_under(home.path());
  std::filesystem::create_directories(db_path.parent_path());
  std::filesystem::copy_file(live, db_path);
  std::filesystem::copy_file(live.string() + "-wal", db_path.string() + "-wal");
  // A directory that occupies this name keeps SQLite from creating its shared-memory file.
  std::filesystem::create_directory(db_path.string() + "-shm");

  auto sessions = list_sessions_in(home.path(), "kelvane", true);
  ASSERT_TRUE(sessions) << sessions.error();
  std::vector<std::string> ids;
  for (const SessionSummary& s : *sessions) ids.push_back(s.session_id);
  // Neither session was given an update time, so their order is not part of this check.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"logged", "saved"}));
  EXPECT_FALSE(std::filesystem::is_regular_file(db_path.string() + "-shm"));
}

TEST(SessionListing, ReadingAnotherProgramsDatabaseLeavesNothingBesideIt) {
  FixtureHome home;
  const auto db_path = kelvane_db_under(home.path());
  // A store in write-ahead-log mode whose owner has closed it: no log files beside it.
  fixtures::add_kelvane_session(db_path, {.id = "s", .working_dir = "/w", .name = "S"});
  // A log left over from the setup would make the checks below fail for a reason unrelated to the
  // listing.
  ASSERT_FALSE(std::filesystem::exists(db_path.string() + "-wal"));

  auto sessions = list_sessions_in(home.path(), "kelvane", true);
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 1U);
  // Opening such a database in the usual way creates both of these files, even for reading alone.
  for (const char* companion : {"-wal", "-shm"}) {
    SCOPED_TRACE(companion);
    EXPECT_FALSE(std::filesystem::exists(db_path.string() + companion));
  }
}

TEST(SessionListing, AnEmptyHomeListsNothingForEveryTool) {
  FixtureHome home;
  for (const std::string_view tool : SUPPORTED_TOOLS) {
    SCOPED_TRACE(tool);
    // A tool that has left no data is a normal case, so the result is an empty list and not an
    // error.
    auto sessions = list_sessions_in(home.path(), tool, true);
    ASSERT_TRUE(sessions) << sessions.error();
    EXPECT_TRUE(sessions->empty());
  }
}

TEST(SessionListing, RefusesUnknownToolsAndListsUnderTheUserHome) {
  FixtureHome home;
  auto unknown = list_sessions_in(home.path(), "claude-code", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), unsupported_tool_error("claude-code"));

  // list_sessions takes no home argument, so HOME has to point at the fixture before the call.
  testing::ScopedEnv home_env("HOME", home.path().string());
  home.write(".vintrel/sessions/p/one.jsonl", "{}\n");
  auto listed_from_env = list_sessions("vintrel");
  ASSERT_TRUE(listed_from_env) << listed_from_env.error();
  ASSERT_EQ(listed_from_env->size(), 1U);
  EXPECT_EQ(listed_from_env->front().wire_lines, 1U);  // the command's listing counts lines
}

TEST(SessionListing, ADamagedKelvaneDatabaseGivesAnEmptyList) {
  FixtureHome home;
  // The text lacks the SQLite file header, so it cannot be read as a database; the listing still
  // succeeds.
  home.write(".config/kelvane/kelvane.db", "this is not a database file at all............");
  auto sessions = list_sessions_in(home.path(), "kelvane", true);
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_TRUE(sessions->empty());
}

}  // namespace
}  // namespace kelvane::session_handoff
