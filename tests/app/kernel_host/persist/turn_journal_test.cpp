/*
 * Writes turn events through a `TurnJournal` and reads the file back as lines to check them. The
 * fixture's manual clock gives its records one fixed time, so whole records can be compared as
 * text. The cases go from the record format and file mode to the trimming of a large file, folders
 * that cannot be created and the journal shared by the process. The last ones cover
 * `TurnIdSource`, which numbers turns and logs each start through the journal it is given.
 */
#include "app/kernel_host/persist/turn_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::turn_journal {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

class TurnJournalTest : public ::testing::Test {
 protected:
  stdfs::path file() const { return dir_.path() / "logs" / std::string(kJournalFileName); }

  // Splits the file at its line feeds. A final line feed adds no empty entry, and a last line
  // without one is still returned: "a\nb" gives "a" and "b".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = read_file(file());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      // Without this exit `end + 1` would wrap round to 0 and the loop would start over from the
      // first line.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  TempDir dir_;
  vintrel::ManualClock clock_{vintrel::WallTime(std::chrono::milliseconds(1700000000123))};
  // Comes last because it is built from `dir_`, through `file()`, and from `clock_`. The `logs`
  // folder does not exist yet at this point; the first record creates it.
  TurnJournal journal_{file(), clock_};
};

TEST_F(TurnJournalTest, RecordsHaveTheirKeysInAlphabeticalOrder) {
  journal_.turn_started("s1", "rt-a:1");
  journal_.turn_terminal("s1", "rt-a:1", TerminalKind::Complete, TerminalVia::Event, false);
  journal_.turn_terminal("s1", "rt-a:1", TerminalKind::Cancelled, TerminalVia::LoopExit, true);
  journal_.lease_rejected("s1", "rt-a:2");
  journal_.teardown_rejected("s1", "rt-a:2", TeardownActor::EditResend, "lease_held");
  // An empty turn id is still written, as `"turn":""`, so a record of this kind keeps the same
  // keys whether or not a turn is known.
  journal_.send_user_rejected("s1", "", "retry", "command_channel_closed");
  journal_.teardown("s1", "rt-a:2", TeardownActor::RuntimeZombie, true);
  // The order is that of the keys as text: "turn" comes before "twin" because r sorts before w,
  // and "actor" comes before "e". The lines themselves follow the order of the calls.
  const std::vector<std::string> expected = {
      R"({"e":"turn_started","session":"s1","t":1700000000123,"turn":"rt-a:1"})",
      R"({"e":"turn_terminal","kind":"complete","session":"s1","t":1700000000123,"turn":"rt-a:1","twin":false,"via":"event"})",
      R"({"e":"turn_terminal","kind":"cancelled","session":"s1","t":1700000000123,"turn":"rt-a:1","twin":true,"via":"loop_exit"})",
      R"({"e":"lease_rejected","session":"s1","t":1700000000123,"turn":"rt-a:2"})",
      R"({"actor":"edit_resend","e":"teardown_rejected","reason":"lease_held","session":"s1","t":1700000000123,"turn":"rt-a:2"})",
      R"({"attempt":"retry","e":"send_user_rejected","reason":"command_channel_closed","session":"s1","t":1700000000123,"turn":""})",
      R"({"actor":"runtime_zombie","e":"turn_teardown","lease_held":true,"session":"s1","t":1700000000123,"turn":"rt-a:2"})",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(TurnJournalTest, TheFileIsPrivateToTheUser) {
  journal_.turn_started("s1", "rt-a:1");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TurnJournalTest, EveryActorHasItsText) {
  // These texts end up in the file as the value of "actor", so changing one changes the record
  // format. The table is kept by hand: a new actor is covered only once it has a row here.
  const std::pair<TeardownActor, std::string_view> actors[] = {
      {TeardownActor::UserStop, "user_stop"},
      {TeardownActor::EditResend, "edit_resend"},
      {TeardownActor::SessionDelete, "session_delete"},
      {TeardownActor::McpReload, "mcp_reload"},
      {TeardownActor::RuntimeRebuild, "runtime_rebuild"},
      {TeardownActor::RuntimeZombie, "runtime_zombie"},
      {TeardownActor::CancelWatchdog, "cancel_watchdog"},
      {TeardownActor::SessionRewind, "session_rewind"},
      {TeardownActor::TurnDelete, "turn_delete"},
      {TeardownActor::AppExit, "app_exit"},
  };
  for (const auto& [actor, text] : actors) EXPECT_EQ(teardown_actor_text(actor), text);
}

TEST_F(TurnJournalTest, PastTwoMebibytesTheNewerHalfIsKeptFromALineBoundary) {
  struct Case {
    std::string_view name;
    std::string old;   // the file before the record
    std::string kept;  // what of it survives
  };
  const std::string line(99, 'x');  // 100 bytes with its line feed
  auto lines_of = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += line + "\n";
    return out;
  };
  // 2,097,153 bytes: 20,971 lines of 100 bytes and one of 53.
  const std::string over = lines_of(20971) + std::string(52, 'a') + "\n";
  const std::size_t half = over.size() / 2;   // 1,048,576 lies inside line 10,485
  const std::size_t first_whole = 1'048'600;  // after the line feed that ends line 10,485
  // These two checks tie the worked numbers above to the real constant, so a changed cap fails
  // here and not in a puzzling comparison below.
  ASSERT_EQ(over.size(), kMaxJournalBytes + 1);
  ASSERT_EQ(over.find('\n', half) + 1, first_whole);
  std::string one_long_line = std::string(kMaxJournalBytes + 1, 'y');
  // The size is measured before the new record is added. A file of exactly 2,097,152 bytes is
  // therefore kept whole, and the record takes it past the cap. Where the newer half has no line
  // feed to cut at, the cut is made at the half itself and leaves 1,048,577 bytes, with the record
  // straight after them.
  const Case cases[] = {
      {"one byte over the cap", over, over.substr(first_whole)},
      {"exactly at the cap", lines_of(20971) + std::string(51, 'z') + "\n",
       lines_of(20971) + std::string(51, 'z') + "\n"},
      {"no line feed in the newer half", one_long_line,
       one_long_line.substr(one_long_line.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)dir_.write("logs/" + std::string(kJournalFileName), c.old);
    // The same journal object serves all rows while the file is replaced beneath it, so the size
    // has to come from the file at each record and not from a count kept in memory.
    journal_.lease_rejected("s", "t");
    const std::string after = read_file(file());
    const std::string record =
        R"({"e":"lease_rejected","session":"s","t":1700000000123,"turn":"t"})"
        "\n";
    EXPECT_EQ(after, c.kept + record);
  }
  EXPECT_EQ(kMaxJournalBytes, 2u * 1024 * 1024);
  EXPECT_EQ(lines_of(20971).size() + 52, kMaxJournalBytes);
}

TEST_F(TurnJournalTest, AMissingFolderIsCreatedAndAnUnwritableOneLosesTheRecord) {
  journal_.turn_started("s", "t");
  EXPECT_EQ(lines().size(), 1u);

  // A plain file stands where a parent folder is needed, so creating `logs` below it must fail.
  const stdfs::path blocked = dir_.path() / "blocked";
  (void)dir_.write("blocked", "a file where the folder should be");
  TurnJournal lost(blocked / "logs" / std::string(kJournalFileName), clock_);
  lost.turn_started("s", "t");  // no crash, no error
  // A path that leads through a plain file counts as not found, so `exists` returns false here and
  // does not throw.
  EXPECT_FALSE(stdfs::exists(blocked / "logs"));
}

TEST_F(TurnJournalTest, TheApplicationJournalLiesInTheLogsFolder) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  // The free function writes to the journal returned by `TurnJournal::process()`, not to the
  // fixture's. HOME is replaced first so that the record lands in this case's folder. Its time
  // does not come from `clock_`, so only the session is looked for.
  lease_rejected("s-app", "t-app");
  const stdfs::path expected = home.path() / ".config" / "kelvane" / "logs" / "turn-lifecycle.log";
  EXPECT_EQ(TurnJournal::process().file(), expected);
  EXPECT_NE(read_file(expected).find(R"("session":"s-app")"), std::string::npos);
}

TEST(TurnIdSourceTest, RuntimeIdsAreFreshVersion4Uuids) {
  // A version 4 UUID without hyphens: 12 digits, the version digit 4, 3 digits, a variant digit
  // from 8 to b and 15 more make 32 in all.
  const std::regex shape("rt-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = next_runtime_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST_F(TurnJournalTest, TurnNumbersCountPerRuntimeAndAreSharedByCopies) {
  const TurnIdSource turns("s1", "rt-abc");
  EXPECT_EQ(turns.turns(), 0u);
  EXPECT_EQ(turns.advance_and_log_started(journal_), "rt-abc:1");
  // The copy carries on at 2 and the first object then reports 2 as well, so the count is shared
  // and not held in each copy. That is also how const objects can advance it. A separately built
  // source starts again at 1, and its own runtime id keeps the turn ids apart.
  const TurnIdSource copy = turns;
  EXPECT_EQ(copy.advance_and_log_started(journal_), "rt-abc:2");
  EXPECT_EQ(turns.turns(), 2u);
  const TurnIdSource rebuilt("s1", "rt-def");
  EXPECT_EQ(rebuilt.advance_and_log_started(journal_), "rt-def:1");
  const std::vector<std::string> expected = {
      R"({"e":"turn_started","session":"s1","t":1700000000123,"turn":"rt-abc:1"})",
      R"({"e":"turn_started","session":"s1","t":1700000000123,"turn":"rt-abc:2"})",
      R"({"e":"turn_started","session":"s1","t":1700000000123,"turn":"rt-def:1"})",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(TurnJournalTest, ConcurrentWritersNeverShareANumberOrALine) {
  const TurnIdSource turns("s1", "rt-x");
  {
    // The inner block ends the life of the threads: `std::jthread` joins in its destructor, so all
    // 4 * 50 = 200 records are written before the file is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) (void)turns.advance_and_log_started(journal_);
      });
    }
  }
  const std::vector<std::string> written = lines();
  ASSERT_EQ(written.size(), 200u);
  // Session, time and event are the same in all the records, so two lines can differ only in the
  // turn number. 200 lines with 200 distinct texts mean that no number was given out twice and no
  // two records ran together.
  std::set<std::string> distinct(written.begin(), written.end());
  EXPECT_EQ(distinct.size(), 200u);
  EXPECT_EQ(turns.turns(), 200u);
}

}  // namespace
}  // namespace kelvane::turn_journal
