// The inventory over hand-written homes, one per case: session files of several tools, ZCode's and
// the product's databases (real SQLite), skills, commands, configuration files and containers;
// then the fact sentences and the size texts.
#include "app/agent_assets/inventory/inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_handoff/sources.h"
#include "engine/capabilities/digest.h"
#include "engine/toolkit/clock.h"
#include "tests/app/session_handoff/fixture_home.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_time_zone.h"

namespace kelvane::agent_assets {
namespace {

namespace fs = std::filesystem;
using session_handoff::fixtures::add_kelvane_session;
using session_handoff::fixtures::FixtureHome;
using session_handoff::fixtures::KelvaneRow;
using session_handoff::fixtures::ZcodeDb;

constexpr std::int64_t kMay1At9 = 1714554000000;  // 2024-05-01 09:00 UTC
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

// `ms` must be a time that ms_to_rfc3339 can convert, as its result is dereferenced without a
// check.
std::string at(std::int64_t ms) {
  return *session_handoff::ms_to_rfc3339(ms);
}

// Gives each test a home of its own with the environment, time zone and clock fixed around it, so
// that a scan finds the files the test wrote and the same days and hours on any machine. The
// members are built in the order written and undone in reverse.
class InventoryTest : public ::testing::Test {
 protected:
  // The reference points into `snapshot`, so pass a named snapshot and not a temporary such as
  // scan_now().
  const ToolAssets& tool(const AgentAssetsSnapshot& snapshot, std::string_view id) {
    const auto it = std::find_if(snapshot.tools.begin(), snapshot.tools.end(),
                                 [&](const ToolAssets& t) { return t.tool == id; });
    EXPECT_NE(it, snapshot.tools.end()) << id;
    return *it;
  }
  std::map<std::string, std::string> facts_of(const AgentAssetsSnapshot& snapshot) {
    std::map<std::string, std::string> out;
    for (const Fact& f : snapshot.facts) out[f.id] = f.text;
    return out;
  }
  // The observer is made here and dropped, so a test that cancels or reads the progress counts has
  // to call the scan itself.
  AgentAssetsSnapshot scan_now() {
    ScanObserver observer;
    return scan_home(home_.path(), clock_, observer);
  }

  // Must stay the first member: the environment members below use home_.path() in their
  // initializers.
  FixtureHome home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  // The product's database is found in its own folder whatever VINTREL_HOME says.
  testing::ScopedEnv vintrel_home_{"VINTREL_HOME", (home_.path() / "elsewhere").string()};
  // Unset, so that the configuration folder is the home's own .config, where the tests put files
  // for Cursor and Kelvane.
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  testing::ScopedTimeZone zone_{"UTC0"};
  // The snapshot's scanned_at_ms must equal this value, as the scan takes its time from the clock
  // passed in.
  vintrel::ManualClock clock_{vintrel::WallTime(std::chrono::milliseconds(1717000000000))};
};

// One home holds all the tools because some figures, such as the totals, the overlap and the
// ambiguous names, come from several tools together. The expected values are worked out from the
// files written here, so a change to one fixture line can move several of them.
TEST_F(InventoryTest, MeasuresEveryToolOfAHome) {
  // Claude Code: two main sessions of one project (one without a working folder, grouped back
  // by its folder name) and one subordinate transcript.
  home_.write(".claude/projects/-w-app/s1.jsonl", R"({"type":"user","timestamp":")" + at(kMay1At9) +
                                                      R"(","cwd":"/w/app","uuid":"u1"})" + "\n" +
                                                      R"({"type":"assistant","timestamp":")" +
                                                      at(kMay1At9 + kDay + kHour) + "\"}\n\n[1]\n");
  // The time is a number of seconds under "time", not text under "timestamp", and the file has no
  // final newline; it still counts as one line and one event.
  home_.write(".claude/projects/-w-app/s2.jsonl",
              R"({"type":"user","time":)" + std::to_string((kMay1At9 + kDay) / 1000) + "}");
  // The subagents folder makes this a subordinate transcript: it adds a file, a line and an event,
  // but no main session, active day or user hour.
  home_.write(".claude/projects/-w-app/s1/subagents/a.jsonl",
              R"({"type":"user","timestamp":")" + at(kMay1At9) + "\"}\n");
  home_.write(".claude/settings.json", R"({"apiKeyHelper":"secret-tool"})");
  home_.write(".claude/.credentials.json", "secret");
  // These five lines and the two of notes.txt give the 7 skill lines. Both files belong to one
  // skill, so skills.files is 1.
  home_.write(".claude/skills/review/SKILL.md",
              "---\nname: review\ndescription: Reviews code\n---\nRead the diff.\n");
  home_.write(".claude/skills/review/notes.txt", "a\nb");
  // Left out by its name, even inside the skills folder: it adds no skill, no line and no
  // reference. The credentials file above likewise adds no configuration file.
  home_.write(".claude/skills/auth.json", "secret");
  home_.write(".claude/commands/ship.md", "");
  // Ruroz: a session, a fork of it, and a guardian started on its own.
  const auto meta = [](std::string_view fields) {
    // `fields` is the inside of the payload object, passed without its braces.
    return R"({"type":"session_meta","timestamp":")" + at(kMay1At9) + R"(","payload":{)" +
           std::string(fields) + "}}\n";
  };
  // The user message comes five hours after 09:00, which gives active_user_hours[14] its one
  // session.
  home_.write(".ruroz/sessions/r1.jsonl",
              meta(R"("id":"r1","cwd":"/w/app")") + R"({"type":"response_item","timestamp":")" +
                  at(kMay1At9 + 5 * kHour) + R"(","payload":{"type":"message","role":"user"}})" +
                  "\n");
  // r2 names r1 as its origin, so the two are 2 session files but 1 transcript family with 1 fork
  // copy. The archived folder counts like the live one.
  home_.write(".ruroz/archived_sessions/r2.jsonl",
              meta(R"("id":"r2","forked_from_id":"r1","cwd":"/w/app")"));
  // Counted both as a subagent file and as a guardian file, and so not among the main sessions.
  home_.write(
      ".ruroz/sessions/r3.jsonl",
      meta(R"("id":"r3","thread_source":"subagent","source":{"subagent":{"other":"guardian"}})"));
  // Kimi Code: a project of the same short name elsewhere.
  home_.write(".kimi-code/sessions/wd_app_0123456789ab/s1/agents/main/w.jsonl",
              R"({"type":"turn.prompt","ts":)" + std::to_string(kMay1At9 / 1000) +
                  R"(,"cwd":"/x/app"})" + "\n");
  // ZCode's database: one session counted, a subordinate one left out.
  {
    // Folder, created time and updated time come last. The span runs from created to updated, but
    // the active day is that of the updated time, 2024-05-03.
    ZcodeDb zcode(home_.path() / ".zcode/cli/db/db.sqlite");
    zcode.session("z1", "t", "/w/app", kMay1At9, kMay1At9 + 2 * kDay);
    // Told apart by its id; its title and folder are the same as those of z1.
    zcode.session("sess_subagent_1", "t", "/w/app", kMay1At9, kMay1At9);
    // 3 + 2 bytes of data, and one line for each message, give the expected {1, 5, 2, 0}.
    zcode.message("m1", "z1", "abc", 1);
    zcode.message("m2", "z1", "de", 2);
  }
  // The product's own database with turn telemetry on two days.
  const fs::path own_db = home_.path() / ".config/kelvane/kelvane.db";
  // The padded folder with a slash at its end must become the same key as Claude Code's /w/app, or
  // the overlap would miss it. The 150 messages fall in the second length bucket.
  add_kelvane_session(own_db, KelvaneRow{.id = "k1",
                                         .working_dir = "  /w/app/  ",
                                         .name = "n",
                                         .created_at = kMay1At9,
                                         .updated_at = kMay1At9,
                                         .message_count = 150});
  {
    // Opened without the create flag, so the session above must be added first: the file has to
    // exist by now.
    auto db = sqlite::Connection::open(own_db, sqlite::kOpenReadWrite);
    ASSERT_TRUE(db);
    // The turns start at 09:00 + 14 h = 23:00 on 2024-05-04 and at 09:00 on 2024-05-05. The first
    // has no end and counts by its start; the end of the second gives the last activity. The row
    // without a session id is counted nowhere. With telemetry present the updated time adds no
    // active day, so 2024-05-01 is not among the expected ones.
    session_handoff::fixtures::run(*db, R"(
      CREATE TABLE IF NOT EXISTS turn_telemetry (session_id TEXT, started_at INTEGER, ended_at INTEGER);
      INSERT INTO turn_telemetry VALUES ('k1', 1714554000000 + 3 * 86400000 + 14 * 3600000, NULL);
      INSERT INTO turn_telemetry VALUES ('k1', 1714554000000 + 4 * 86400000, 1714554000000 + 4 * 86400000 + 60000);
      INSERT INTO turn_telemetry VALUES (NULL, 1, 2);
    )");
  }
  // Cursor only in the desktop settings folder; Windsurf with skills only.
  home_.write(".config/Cursor/User/globalStorage/state.vscdb", "0123456789");
  // No .cursor folder is written: the desktop folder alone makes Cursor installed, while home_dir
  // still names .cursor.
  home_.write(".config/Cursor/User/settings.json", "{}");
  home_.write(".codeium/windsurf/skills/s/SKILL.md", "---\nname: s\ndescription: d\n---\n");

  const AgentAssetsSnapshot snapshot = scan_now();
  EXPECT_FALSE(snapshot.cancelled);
  EXPECT_EQ(snapshot.scanned_at_ms, 1717000000000);
  // There are 11 entries although 7 tools are installed: a tool without a folder is listed too, as
  // trae is below.
  ASSERT_EQ(snapshot.tools.size(), 11U);

  const ToolAssets& claude = tool(snapshot, "claude");
  EXPECT_TRUE(claude.installed);
  EXPECT_EQ(claude.inventory.sessions.files, 3U);
  // Four lines in s1, the blank one and the [1] included, plus one each in s2 and the subordinate
  // file.
  EXPECT_EQ(claude.inventory.sessions.lines, 6U);
  EXPECT_EQ(claude.inventory.skills.files, 1U);  // one skill, two files
  EXPECT_EQ(claude.inventory.skills.lines, 7U);
  EXPECT_EQ(claude.inventory.commands, (AssetKindStat{1, 0, 0, 0}));
  EXPECT_EQ(claude.inventory.configs.files, 1U);
  const ToolUsageStats& cu = claude.usage;
  EXPECT_EQ(cu.session_files, 2U);
  EXPECT_EQ(cu.subagent_files, 1U);
  EXPECT_EQ(cu.transcript_families, 2U);
  EXPECT_EQ(cu.fork_copies, 0U);
  EXPECT_EQ(cu.projects, (std::vector<ProjectShare>{{"/w/app", "app", "/w/app", 2}}));
  // The main sessions have 1 and 4 lines; with an even number of sessions the upper of the two
  // middle lengths is taken. The subordinate file has no part in it.
  EXPECT_EQ(cu.session_lines_median, 4U);
  EXPECT_EQ(cu.session_lines_max, 4U);
  // This is the blank line. [1] is valid JSON but no object, so it is neither corrupt nor an
  // event, which leaves four events in six lines.
  EXPECT_EQ(cu.corrupt_lines, 1U);
  EXPECT_EQ(cu.envelope_events, 4U);
  EXPECT_EQ(cu.event_types, (DayCounts{{"assistant", 1}, {"user", 3}}));
  EXPECT_EQ(cu.first_activity_ms, kMay1At9);
  EXPECT_EQ(cu.last_activity_ms, kMay1At9 + kDay + kHour);
  EXPECT_EQ(cu.new_sessions_by_day, (DayCounts{{"2024-05-01", 1}, {"2024-05-02", 1}}));
  // s1 is active on both days, on the second through its assistant line, but counts as new on the
  // first alone.
  EXPECT_EQ(cu.active_sessions_by_day, (DayCounts{{"2024-05-01", 1}, {"2024-05-02", 2}}));
  // s1 on the first day and s2 on the second, both at 09:00. The assistant line at 10:00 gives no
  // user hour.
  EXPECT_EQ(cu.active_user_hours[9], 2U);

  const ToolUsageStats& ru = tool(snapshot, "ruroz").usage;
  EXPECT_EQ(ru.session_files, 2U);
  EXPECT_EQ(ru.subagent_files, 1U);
  EXPECT_EQ(ru.guardian_files, 1U);
  EXPECT_EQ(ru.transcript_families, 1U);
  EXPECT_EQ(ru.fork_copies, 1U);
  EXPECT_EQ(ru.active_user_hours[14], 1U);
  EXPECT_EQ(ru.projects, (std::vector<ProjectShare>{{"/w/app", "app", "/w/app", 2}}));

  const ToolAssets& zcode = tool(snapshot, "zcode");
  EXPECT_EQ(zcode.inventory.sessions, (AssetKindStat{1, 5, 2, 0}));
  EXPECT_EQ(zcode.usage.active_sessions_by_day, (DayCounts{{"2024-05-03", 1}}));
  EXPECT_EQ(zcode.usage.transcript_families, 1U);

  const ToolAssets& own = tool(snapshot, "kelvane");
  EXPECT_EQ(own.inventory.sessions.files, 1U);
  EXPECT_EQ(own.usage.length_buckets, (std::array<std::uint64_t, 4>{0, 1, 0, 0}));
  EXPECT_EQ(own.usage.active_sessions_by_day, (DayCounts{{"2024-05-04", 1}, {"2024-05-05", 1}}));
  EXPECT_EQ(own.usage.active_user_hours[23], 1U);
  EXPECT_EQ(own.usage.active_user_hours[9], 1U);
  EXPECT_EQ(own.usage.last_activity_ms, kMay1At9 + 4 * kDay + 60000);
  EXPECT_EQ(own.usage.projects, (std::vector<ProjectShare>{{"/w/app", "app", "/w/app", 1}}));

  const ToolAssets& cursor = tool(snapshot, "cursor");
  EXPECT_TRUE(cursor.installed);
  EXPECT_EQ(cursor.home_dir, (home_.path() / ".cursor").string());
  // The container counts as one session file with its 10 bytes, but no lines are counted in it.
  EXPECT_EQ(cursor.inventory.sessions, (AssetKindStat{1, 10, 0, 1}));
  EXPECT_EQ(cursor.inventory.configs.files, 1U);
  EXPECT_EQ(tool(snapshot, "windsurf").inventory.skills.files, 1U);
  EXPECT_FALSE(tool(snapshot, "trae").installed);

  // The references: no secret file, the database sessions by their database paths.
  std::map<std::string, std::size_t> kinds;
  for (const AssetFileRef& ref : snapshot.asset_refs) {
    kinds[ref.tool + ":" + ref.kind] += 1;
    EXPECT_EQ(ref.path.find("credentials"), std::string::npos);
    EXPECT_EQ(ref.path.find("auth.json"), std::string::npos);
  }
  // References go by file, so claude:skill is 2 where the inventory counts one skill.
  EXPECT_EQ(kinds, (std::map<std::string, std::size_t>{{"claude:command", 1},
                                                       {"claude:config", 1},
                                                       {"claude:session", 3},
                                                       {"claude:skill", 2},
                                                       {"cursor:config", 1},
                                                       {"cursor:container", 1},
                                                       {"kelvane:session", 1},
                                                       {"kimi-code:session", 1},
                                                       {"ruroz:session", 3},
                                                       {"windsurf:skill", 1},
                                                       {"zcode:session", 1}}));
  const auto empty_command =
      std::find_if(snapshot.asset_refs.begin(), snapshot.asset_refs.end(),
                   [](const AssetFileRef& r) { return r.kind == "command"; });
  // An empty file still gets a hash, that of no bytes, rather than an empty field.
  EXPECT_EQ(empty_command->sha256, vintrel::capabilities::sha256_hex(""));
  EXPECT_EQ(empty_command->lines, 0U);
  const auto stored = std::find_if(snapshot.asset_refs.begin(), snapshot.asset_refs.end(),
                                   [](const AssetFileRef& r) { return r.tool == "zcode"; });
  // A stored session has no file of its own, so its reference is the database path with the
  // session id after a '#'.
  EXPECT_EQ(stored->path, (home_.path() / ".zcode/cli/db/db.sqlite").string() + "#session/z1");
  EXPECT_TRUE(stored->metadata_only);

  // The short name "app" names two projects: the overlap and the project lists say so.
  const auto facts = facts_of(snapshot);
  // A selection: the loop below looks up these ids and ignores other facts. The 10 files are 3 of
  // Claude Code, 3 of Ruroz and one each of Cursor, Kimi Code, ZCode and Kelvane, so Claude Code
  // has 30%. Kimi Code's /x/app is what makes "app" ambiguous. The byte totals depend on the exact
  // text of the files above.
  const std::map<std::string, std::string> expected = {
      {"overview.tools", "本机共安装 7 款 agent 工具：Kelvane、Claude Code、Ruroz、Cursor、Kimi "
                         "Code、ZCode、Windsurf。"},
      {"overview.sessions", "全部工具合计 10 个会话文件、810 B。"},
      {"overview.project_overlap",
       "有 1 个项目同时出现在多款工具中：/w/app（短名「app」有多个项目同名，请用完整标识）。"},
      {"claude.sessions",
       "Claude Code：主会话 2 个（去重后 transcript 2 族，分叉/副本 0 个），另含 1 个 "
       "subagent/worker 文件（平均每会话 0.5 个），合计 238 B、6 行，占全部会话文件的 30%。"},
      {"ruroz.delegation", "Ruroz：从属 agent 1 个、主会话 2 个，平均每会话 0.5 个从属 "
                           "agent（含自动 Guardian 1 个，非用户主动委派）。"},
      {"kelvane.continuity",
       "Kelvane：共 1 个会话，平均每个会话活跃 2.0 天（活跃会话日 2 ÷ 会话数 1），回访占比 "
       "50%（回访会话日 1 ÷ 2）。"},
      {"kelvane.peak",
       "Kelvane 峰值活跃时段为 23 点（按含用户消息的会话小时去重，不含工具输出量加权）。"},
      {"kimi-code.projects",
       "Kimi Code 项目分组 1 个，会话数最多的项目：/x/app（短名有歧义，请用完整标识）（1）。"},
      {"zcode.span", "ZCode 时间跨度 2024-05-01 09:00 至 2024-05-03 09:00（共 2 天）。"},
      {"cursor.span", "Cursor 时间跨度未知（envelope 不可解析）。"},
      {"cursor.assets", "Cursor 技能 0 个、命令 0 个、配置文件 1 个。"},
  };
  for (const auto& [id, text] : expected) {
    SCOPED_TRACE(id);
    // ASSERT and not EXPECT, since at() throws on a missing id.
    ASSERT_TRUE(facts.contains(id));
    EXPECT_EQ(facts.at(id), text);
  }
  // An installed tool without sessions has only its span and assets sentences.
  EXPECT_FALSE(facts.contains("windsurf.sessions") || facts.contains("windsurf.projects") ||
               facts.contains("windsurf.peak"));
  EXPECT_TRUE(facts.contains("windsurf.assets"));
  EXPECT_FALSE(facts.contains("trae.assets"));
}

// A line is an event when it is a JSON object with a usable time, and corrupt when it cannot be
// parsed at all. What lies between, such as {"x":1} or [1], counts as a line and nothing more.
TEST_F(InventoryTest, ReadsLinesAsTheyCome) {
  struct Case {
    std::string_view name;
    // Owns its text, because the cases build it by concatenation; a view would point into a
    // temporary string that is gone when the loop runs.
    std::string content;
    std::uint64_t lines;
    std::uint64_t corrupt;
    std::uint64_t events;
    std::optional<std::int64_t> first;
  };
  // The same moment in seconds and in milliseconds: both must be read as kMay1At9.
  const std::string secs = std::to_string(kMay1At9 / 1000);
  const std::string ms = std::to_string(kMay1At9);
  // The first case has 3 lines: an event, a corrupt blank and an object without a time, which
  // still counts though no newline ends it. In the fifth, "timestamp" is present but unreadable,
  // and the good "time" after it is not tried, so there is no event.
  const Case cases[] = {
      {"a blank line is corrupt", "{\"time\":" + secs + "}\n\n{\"x\":1}", 3, 1, 1, kMay1At9},
      {"bytes that are not UTF-8", "\xff\xfe\n{\"time\":" + ms + "}\n", 2, 1, 1, kMay1At9},
      {"an array is neither", "[1]\n", 1, 0, 0, std::nullopt},
      {"a fraction is no time", "{\"time\":1.5}\n", 1, 0, 0, std::nullopt},
      {"the first present member decides", "{\"timestamp\":\"soon\",\"time\":" + secs + "}\n", 1, 0,
       0, std::nullopt},
      {"empty", "", 0, 0, 0, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool_home = "case" + std::to_string(n++);
    const fs::path file = home_.write(tool_home + "/projects/p/s.jsonl", c.content);
    std::vector<AssetFileRef> refs;
    ScanObserver observer;
    // The index follows the order of the tool list, and the spec must go with the "claude" adapter
    // passed below.
    ToolSpec spec = tool_specs()[1];  // Claude Code
    const SessionScan scan =
        scan_sessions(home_.path() / tool_home, spec, adapter_for("claude"), refs, observer);
    EXPECT_EQ(scan.usage.session_lines_total, c.lines);
    EXPECT_EQ(scan.usage.corrupt_lines, c.corrupt);
    EXPECT_EQ(scan.usage.envelope_events, c.events);
    EXPECT_EQ(scan.usage.first_activity_ms, c.first);
    // A file without a single event, the empty one included, is recorded by its metadata only.
    EXPECT_EQ(scan.usage.metadata_only_files, c.events == 0 ? 1U : 0U);
    ASSERT_EQ(refs.size(), 1U);
    // The hash covers the raw bytes, whether or not they are UTF-8 or JSON.
    EXPECT_EQ(refs[0].sha256, vintrel::capabilities::sha256_hex(c.content));
    EXPECT_EQ(refs[0].metadata_only, c.events == 0);
    EXPECT_EQ(observer.files_seen, 1U);
    EXPECT_EQ(observer.bytes_seen, c.content.size());
  }
}

// A session's length here is its number of messages. The recursive query counts to 10000 and joins
// each session to the numbers up to its size, so "a" gets 99 rows and "d" gets 10000.
TEST_F(InventoryTest, SortsSessionsIntoLengthBucketsAndTakesTheUpperMedian) {
  ZcodeDb zcode(home_.path() / ".zcode/cli/db/db.sqlite");
  // Without a folder and with times of 0, the sessions can add to the lengths but not to projects
  // or days.
  for (const char* id : {"a", "b", "c", "d"}) zcode.session(id, "t", std::nullopt, 0, 0);
  // 99, 100, 9999 and 10000 messages, at the edges of the buckets.
  session_handoff::fixtures::run(zcode.db(), R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000),
      sizes(id, c) AS (VALUES ('a', 99), ('b', 100), ('c', 9999), ('d', 10000))
    INSERT INTO message (id, session_id, data, sequence, time_created)
      SELECT sizes.id || '-' || n.i, sizes.id, '', n.i, 0 FROM n JOIN sizes ON n.i <= sizes.c;
  )");
  std::vector<AssetFileRef> refs;
  ScanObserver observer;
  const SessionScan scan = scan_zcode_sessions(home_.path() / ".zcode", "zcode", refs, observer);
  // One session in each bucket: 99 is still in the first and 100 already in the second; 9999 is in
  // the third and 10000 in the fourth.
  EXPECT_EQ(scan.usage.length_buckets, (std::array<std::uint64_t, 4>{1, 1, 1, 1}));
  // The two middle lengths are 100 and 9999; the upper one is reported, not their average.
  EXPECT_EQ(scan.usage.session_lines_median, 9999U);
  EXPECT_EQ(scan.usage.session_lines_max, 10000U);
  // Times of 0 count nowhere.
  EXPECT_FALSE(scan.usage.first_activity_ms);
  EXPECT_TRUE(scan.usage.active_sessions_by_day.empty());
  EXPECT_TRUE(scan.usage.projects.empty());
}

TEST_F(InventoryTest, OpensDatabasesReadOnlyAndNeverMakesOne) {
  // Shared by both scans below, so the last check covers the missing database and the one with
  // another schema.
  std::vector<AssetFileRef> refs;
  ScanObserver observer;
  // SQLite makes a missing database file when it is opened with the create flag, so a scan that
  // used the flag could leave one behind.
  EXPECT_EQ(scan_kelvane_sessions(home_.path() / "none", "kelvane", refs, observer).sessions,
            (AssetKindStat{}));
  EXPECT_FALSE(fs::exists(home_.path() / "none"));
  // Another schema: nothing counted, and the file unchanged.
  const fs::path other = home_.path() / "other/kelvane.db";
  {
    // SQLite creates a database file but not the folders above it.
    fs::create_directories(other.parent_path());
    auto db = sqlite::Connection::open(other, sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(db);
    session_handoff::fixtures::run(*db, "CREATE TABLE t (x INTEGER);");
  }
  // Read after the inner block has closed the connection, so that the fixture's own writes are not
  // taken for the scan's.
  const auto before = fs::last_write_time(other);
  EXPECT_EQ(scan_kelvane_sessions(other.parent_path(), "kelvane", refs, observer).sessions,
            (AssetKindStat{}));
  EXPECT_EQ(fs::last_write_time(other), before);
  EXPECT_TRUE(refs.empty());
}

TEST_F(InventoryTest, ScanningAnotherProgramsDatabaseLeavesNothingBesideIt) {
  const fs::path db = home_.path() / "elsewhere/kelvane.db";
  add_kelvane_session(db, KelvaneRow{.id = "k1", .working_dir = "/w", .name = "n"});
  // A companion file left by the fixture would make the checks after the scan fail for the wrong
  // reason.
  ASSERT_FALSE(fs::exists(db.string() + "-wal"));
  std::vector<AssetFileRef> refs;
  ScanObserver observer;
  // The session has to be found; otherwise the test would also pass for a scan that did not read
  // the database at all.
  EXPECT_EQ(scan_kelvane_sessions(db.parent_path(), "kelvane", refs, observer).sessions.files, 1U);
  // SQLite keeps its write-ahead log and shared-memory index in these files beside a database in
  // WAL mode, and a mere reader can create them.
  for (const char* companion : {"-wal", "-shm"}) {
    SCOPED_TRACE(companion);
    EXPECT_FALSE(fs::exists(db.string() + companion));
  }
}

TEST_F(InventoryTest, ACancelledScanListsTheRestAsPlaceholders) {
  home_.write(".claude/projects/p/s.jsonl", "{}\n");
  home_.write(".claude/skills/s/SKILL.md", "x");
  const ToolSpec claude = tool_specs()[1];
  std::vector<AssetFileRef> refs;
  ScanObserver observer;
  // Set before the scan begins, so no file is read; whether the tool is installed is still found
  // out, which lets a placeholder say so.
  observer.cancelled->store(true);
  const ToolScan scan = scan_tool_in(home_.path(), std::nullopt, claude, refs, observer);
  EXPECT_TRUE(scan.cancelled);
  EXPECT_TRUE(scan.assets.installed);
  EXPECT_EQ(scan.assets.inventory, (AssetInventory{}));
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(observer.files_seen, 0U);

  // Not installed: the head only, and no progress.
  const ToolScan absent = scan_tool_in(home_.path(), std::nullopt, tool_specs()[7], refs, observer);
  // The observer is still cancelled here, but a tool that is not installed differs from a
  // placeholder: its capabilities are all false, while an installed tool that was not scanned
  // keeps its own, as Vintrel does in the cancellation test below.
  EXPECT_FALSE(absent.assets.installed);
  EXPECT_EQ(absent.assets.capabilities, (SessionCapabilities{false, false, false}));
}

// Groups named after a flattened folder fold into the one known path they match; with two such
// paths they stay apart. The list keeps the 20 largest projects.
TEST_F(InventoryTest, GroupsProjectsByTheirKeys) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::optional<std::string>>> sessions;  // folder, cwd
    std::vector<std::string> keys;                                             // in list order
  };
  // Without a cwd the line gives no path, and the folder name is what remains to group by.
  const auto line = [](const std::optional<std::string>& cwd) {
    std::string out = R"({"type":"user","timestamp":"2024-05-01T09:00:00Z")";
    if (cwd) out += R"(,"cwd":")" + *cwd + "\"";
    return out + "}\n";
  };
  // 25 paths with two sessions each, except /p/24 with one. Equal counts are listed by key, so the
  // 20 kept are /p/00 to /p/19. The leading zero makes the key order the same as the number order.
  std::vector<std::pair<std::string, std::optional<std::string>>> many;
  std::vector<std::string> top20;
  for (int i = 0; i < 25; ++i) {
    const std::string path = "/p/" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    for (int k = 0; k <= (i == 24 ? 0 : 1); ++k) many.push_back({"f", path});
    if (top20.size() < 20 && i != 24) top20.push_back(path);
  }
  // A path matches a folder name when its separators are read as dashes, ignoring case. In the
  // second case both /Users/me/app and /Users/ME/app match, so the session without a cwd keeps the
  // folder name as its key. The three keys have one session each and stand in byte order: '-'
  // before '/', 'M' before 'm'.
  const Case cases[] = {
      {"one candidate",
       {{"-Users-me-app", "/Users/me/app"}, {"-Users-me-app", std::nullopt}},
       {"/Users/me/app"}},
      {"two candidates",
       {{"-Users-me-app", "/Users/me/app"},
        {"-Users-ME-app", "/Users/ME/app"},
        {"-Users-me-app", std::nullopt}},
       {"-Users-me-app", "/Users/ME/app", "/Users/me/app"}},
      {"twenty of twenty-five", many, top20},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each case keeps the sessions of one case out of the counts of the next.
    const std::string tool_home = "projects" + std::to_string(n++);
    // Runs on across the folders of a case, so that two sessions in one folder do not overwrite
    // each other.
    int file = 0;
    for (const auto& [folder, cwd] : c.sessions) {
      home_.write(tool_home + "/projects/" + folder + "/s" + std::to_string(file++) + ".jsonl",
                  line(cwd));
    }
    std::vector<AssetFileRef> refs;
    ScanObserver observer;
    const SessionScan scan = scan_sessions(home_.path() / tool_home, tool_specs()[1],
                                           adapter_for("claude"), refs, observer);
    std::vector<std::string> keys;
    for (const ProjectShare& p : scan.usage.projects) keys.push_back(p.project);
    EXPECT_EQ(keys, c.keys);
  }
}

// The product's working folders are trimmed and lose a "\\?\" prefix; blank ones name no
// project. Without telemetry the updated time gives the active day, never the created time.
TEST_F(InventoryTest, ReadsTheProductsSessionsWithoutTelemetry) {
  const fs::path db = home_.path() / "own/kelvane.db";
  // Unescaped, the folder is \\?\C:\w\app and its key becomes c:/w/app: besides losing the prefix,
  // it gets a small drive letter and forward slashes.
  add_kelvane_session(db, KelvaneRow{.id = "a",
                                     .working_dir = "\\\\?\\C:\\w\\app",
                                     .name = "n",
                                     .created_at = kMay1At9,
                                     .updated_at = 0,
                                     .message_count = -3});
  add_kelvane_session(db, KelvaneRow{.id = "b",
                                     .working_dir = "   ",
                                     .name = "n",
                                     .created_at = 0,
                                     .updated_at = 0,
                                     .message_count = 2});
  std::vector<AssetFileRef> refs;
  ScanObserver observer;
  const SessionScan scan = scan_kelvane_sessions(db.parent_path(), "kelvane", refs, observer);
  EXPECT_EQ(scan.usage.session_files, 2U);
  // The count of -3 is taken as 0, so the total is 0 + 2 and both sessions fall in the first
  // bucket.
  EXPECT_EQ(scan.sessions.lines, 2U);
  EXPECT_EQ(scan.usage.length_buckets, (std::array<std::uint64_t, 4>{2, 0, 0, 0}));
  EXPECT_TRUE(scan.usage.active_sessions_by_day.empty());
  // The hour does come from the created time, 09:00, even though the updated time of 0 leaves the
  // session without an active day.
  EXPECT_EQ(scan.usage.active_user_hours[9], 1U);
  EXPECT_EQ(scan.usage.projects, (std::vector<ProjectShare>{{"c:/w/app", "app", "c:/w/app", 1}}));
  ASSERT_EQ(refs.size(), 2U);
  // These references differ from ZCode's, which use "#session/" and are metadata only.
  for (const AssetFileRef& ref : refs) {
    EXPECT_TRUE(ref.path.starts_with(db.string() + "#sessions/")) << ref.path;
    EXPECT_FALSE(ref.metadata_only);
    EXPECT_EQ(ref.role, "main");
  }
}

// A cancellation while one tool's skills are walked: that tool keeps what it counted and its
// configuration files, and every later tool is listed unscanned, with the facts still built.
TEST_F(InventoryTest, ACancellationStopsTheScanWhereItIs) {
  // Cursor is scanned before Vintrel, so a cancellation during Cursor's skills leaves Vintrel's
  // session file unread.
  home_.write(".cursor/skills/a/SKILL.md", "---\nname: a\ndescription: d\n---\n");
  home_.write(".cursor/skills/b/SKILL.md", "---\nname: b\ndescription: d\n---\n");
  home_.write(".config/Cursor/User/settings.json", "{}");
  home_.write(".cursor/mcp.json", "{}");
  home_.write(".vintrel/sessions/s.jsonl", "{}\n");
  ScanObserver observer;
  std::vector<std::string> seen;
  // Sets the flag from inside the scan, as soon as a skill's path is reported. The lambda holds
  // `observer` and `seen` by reference, so both must live until the scan returns.
  observer.on_progress = [&](const ScanProgress& progress) {
    seen.push_back(progress.path);
    if (progress.path.find("/skills/") != std::string::npos) observer.cancelled->store(true);
  };
  const AgentAssetsSnapshot snapshot = scan_home(home_.path(), clock_, observer);
  EXPECT_TRUE(snapshot.cancelled);
  ASSERT_EQ(snapshot.tools.size(), 11U);
  const ToolAssets& cursor = tool(snapshot, "cursor");
  // The file being reported when the flag is set is still counted, the other one is not. Both have
  // the same size, so the check does not depend on which comes first.
  EXPECT_EQ(cursor.inventory.skills.bytes,
            std::string_view("---\nname: a\ndescription: d\n---\n").size());
  EXPECT_EQ(cursor.inventory.configs.files, 2U);  // both roots' configuration files
  const ToolAssets& vintrel = tool(snapshot, "vintrel");
  EXPECT_TRUE(vintrel.installed);
  EXPECT_EQ(vintrel.inventory, (AssetInventory{}));
  // Capabilities describe the tool and not what was read, so an unscanned entry has them too.
  EXPECT_EQ(vintrel.capabilities, (SessionCapabilities{true, true, true}));
  // The second skill and Vintrel's session file are never reported to the callback.
  EXPECT_EQ(seen.size(), 3U);  // one skill, two configuration files
  EXPECT_EQ(observer.files_seen, 3U);
  EXPECT_FALSE(snapshot.facts.empty());
}

}  // namespace
}  // namespace kelvane::agent_assets
