// The fact sentences and the size texts, from hand-made tool records.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_assets/inventory/inventory.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/scoped_time_zone.h"

namespace kelvane::agent_assets {
namespace {

// Builds a record marked installed with its other figures at their defaults, so the sentences show
// 0 for what a test leaves unset.
ToolAssets installed(std::string tool, std::string name) {
  ToolAssets t;
  t.tool = std::move(tool);
  t.display_name = std::move(name);
  t.installed = true;
  return t;
}

// Drops the order of the facts but keeps their set: comparing the whole map also fails on a fact
// that should not have been built. Of two facts with one id, the later text stays.
std::map<std::string, std::string> facts_by_id(const std::vector<ToolAssets>& tools) {
  std::map<std::string, std::string> out;
  for (const Fact& f : build_facts(tools)) out[f.id] = f.text;
  return out;
}

// Units step by 1024: 1536 bytes are 1.5 KB, while 1023 stays a plain byte count without a
// decimal. TB is the last unit, so 2048 of them do not move up.
TEST(FormatSize, UsesTheLargestFittingUnitWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    std::string_view text;
  };
  // ULL on the first factor makes the whole product 64 bits wide; in a 32-bit int it would
  // overflow.
  constexpr std::uint64_t kTb = 1024ULL * 1024 * 1024 * 1024;
  const Case cases[] = {
      {0, "0 B"},          {1023, "1023 B"}, {1024, "1.0 KB"},          {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {kTb, "1.0 TB"},  {kTb * 2048, "2048.0 TB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_size(c.bytes), c.text);
  }
}

// The uninstalled tool is in the input, yet it is missing from the count and from the list of
// names, which is then empty. Comparing vectors also fixes the order of the two facts.
TEST(Facts, WithNoToolInstalledOnlyTheOverview) {
  ToolAssets absent = installed("claude", "Claude Code");
  absent.installed = false;
  const std::vector<Fact> facts = build_facts({absent});
  EXPECT_EQ(facts, (std::vector<Fact>{{"overview.tools", "本机共安装 0 款 agent 工具：。"},
                                      {"overview.sessions", "全部工具合计 0 个会话文件、0 B。"}}));
}

TEST(Facts, StateTheFiguresByTheirRules) {
  // Times are printed in the local zone; without a fixed one the spans below would depend on the
  // machine.
  testing::ScopedTimeZone zone("UTC0");
  constexpr std::int64_t kNine = 1714554000000;  // 2024-05-01 09:00 UTC
  ToolAssets claude = installed("claude", "Claude Code");
  // Files, bytes and lines come first. The 35 files are the 10 main sessions and 25 subagent files
  // below. With Ruroz's 5 there are 40, so the shares of 87.5% and 12.5% print as 87% and 12%.
  claude.inventory.sessions = {35, 2048, 500, 0};
  claude.usage.session_files = 10;
  claude.usage.subagent_files = 25;
  claude.usage.transcript_families = 8;
  claude.usage.fork_copies = 2;
  claude.usage.first_activity_ms = kNine;
  // One minute short of 24 hours gives 0 days, although the date changes; Ruroz's exact 24 hours
  // give 1.
  claude.usage.last_activity_ms = kNine + 86'400'000 - 60'000;  // 08:59 the next day
  // Hours 9 and 14 tie at 3, and the later one is reported as the peak.
  claude.usage.active_user_hours[9] = 3;
  claude.usage.active_user_hours[14] = 3;
  // 4 + 3 = 7 active session days over 10 sessions give 0.7. Less the 4 new ones, 3 are returns,
  // and 3 / 7 prints as 43%.
  claude.usage.active_sessions_by_day = {{"2024-05-01", 4}, {"2024-05-02", 3}};
  claude.usage.new_sessions_by_day = {{"2024-05-01", 4}};
  claude.usage.projects = {{"/w/app", "app", "/w/app", 3}};
  // Without subagent files, user hours or active days, Ruroz gets no delegation, peak or
  // continuity sentence, and its sessions sentence leaves out the subagent part.
  ToolAssets ruroz = installed("ruroz", "Ruroz");
  ruroz.inventory.sessions = {5, 10, 5, 0};
  ruroz.usage.session_files = 5;
  ruroz.usage.first_activity_ms = kNine;
  ruroz.usage.last_activity_ms = kNine + 86'400'000;
  ruroz.usage.projects = {{"/w/app", "app", "/w/app", 2}, {"/w/lib", "lib", "/w/lib", 2}};
  ToolAssets kimi = installed("kimi-code", "Kimi Code");
  kimi.usage.projects = {{"/w/lib", "lib", "/w/lib", 4}};

  const auto facts = facts_by_id({claude, ruroz});
  const std::map<std::string, std::string> expected = {
      {"overview.tools", "本机共安装 2 款 agent 工具：Claude Code、Ruroz。"},
      {"overview.sessions", "全部工具合计 40 个会话文件、2.0 KB。"},
      {"overview.project_overlap", "有 1 个项目同时出现在多款工具中：app。"},
      {"claude.sessions",
       "Claude Code：主会话 10 个（去重后 transcript 8 族，分叉/副本 2 个），另含 25 个 "
       "subagent/worker 文件（平均每会话 2.5 个），合计 2.0 KB、500 行，占全部会话文件的 87%。"},
      {"claude.delegation",
       "Claude Code：从属 agent 25 个、主会话 10 个，平均每会话 2.5 个从属 agent。"},
      {"claude.span", "Claude Code 时间跨度 2024-05-01 09:00 至 2024-05-02 08:59（共 0 天）。"},
      {"claude.peak",
       "Claude Code 峰值活跃时段为 14 点（按含用户消息的会话小时去重，不含工具输出量加权）。"},
      {"claude.continuity",
       "Claude Code：共 10 个会话，平均每个会话活跃 0.7 天（活跃会话日 7 ÷ 会话数 10），回访占比 "
       "43%（回访会话日 3 ÷ 7）。"},
      {"claude.length", "Claude Code 会话长度中位 0 行、最长 0 "
                        "行（注意：各工具一行含义不同，工具输出会放大行数）。"},
      {"claude.projects", "Claude Code 项目分组 1 个，会话数最多的项目：/w/app（3）。"},
      {"claude.assets", "Claude Code 技能 0 个、命令 0 个、配置文件 0 个。"},
      {"ruroz.sessions", "Ruroz：主会话 5 个（去重后 transcript 0 族，分叉/副本 0 个），合计 10 "
                         "B、5 行，占全部会话文件的 12%。"},
      {"ruroz.span", "Ruroz 时间跨度 2024-05-01 09:00 至 2024-05-02 09:00（共 1 天）。"},
      {"ruroz.length",
       "Ruroz 会话长度中位 0 行、最长 0 行（注意：各工具一行含义不同，工具输出会放大行数）。"},
      {"ruroz.projects", "Ruroz 项目分组 2 个，会话数最多的项目：/w/app（2）、/w/lib（2）。"},
      {"ruroz.assets", "Ruroz 技能 0 个、命令 0 个、配置文件 0 个。"},
  };
  EXPECT_EQ(facts, expected);

  // Kimi Code's /x/app makes the short name ambiguous; /w/lib is shared too, with more sessions.
  ToolAssets kimi_app = kimi;
  // /x/app occurs in one tool, so it adds no overlap itself. The overlaps are ordered by their
  // totals: /w/lib has 2 + 4 = 6 sessions, /w/app 3 + 2 = 5.
  kimi_app.usage.projects.push_back({"/x/app", "app", "/x/app", 1});
  const auto with_kimi = facts_by_id({claude, ruroz, kimi_app});
  EXPECT_EQ(
      with_kimi.at("overview.project_overlap"),
      "有 2 个项目同时出现在多款工具中：lib、/w/app（短名「app」有多个项目同名，请用完整标识）。");
  // Claude Code itself has a single "app"; the name is ambiguous because another tool in the same
  // call has a different project of that name.
  EXPECT_EQ(
      with_kimi.at("claude.projects"),
      "Claude Code 项目分组 1 个，会话数最多的项目：/w/app（短名有歧义，请用完整标识）（3）。");
  EXPECT_EQ(with_kimi.at("ruroz.projects"),
            "Ruroz 项目分组 2 "
            "个，会话数最多的项目：/w/app（短名有歧义，请用完整标识）（2）、/w/lib（2）。");
}

// The keys go in from f to a, so the expected order cannot come from the input. The count still
// says 6 while the names stop at five.
TEST(Facts, ListFiveOverlapsInKeyOrderAmongEqualTotals) {
  ToolAssets a = installed("claude", "Claude Code");
  ToolAssets b = installed("ruroz", "Ruroz");
  for (const char* key : {"/p/f", "/p/e", "/p/d", "/p/c", "/p/b", "/p/a"}) {
    const std::string name = std::string(key).substr(3);
    a.usage.projects.push_back({key, name, key, 1});
    b.usage.projects.push_back({key, name, key, 1});
  }
  EXPECT_EQ(facts_by_id({a, b}).at("overview.project_overlap"),
            "有 6 个项目同时出现在多款工具中：a、b、c、d、e。");
}

TEST(Facts, AreWrittenInTheInterfaceLanguage) {
  testing::ScopedTimeZone zone("UTC0");
  // Holds for the rest of the test; the tests above set no locale and expect Chinese. The fact ids
  // do not change with the language.
  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  constexpr std::int64_t kNine = 1714554000000;  // 2024-05-01 09:00 UTC
  ToolAssets claude = installed("claude", "Claude Code");
  // These 12 files feed the total and the share (12 of 12 is 100%), while the 10 and 25 below feed
  // the counts in the sentence. The two sets need not agree.
  claude.inventory.sessions = {12, 2048, 500, 0};
  claude.inventory.skills.files = 2;
  claude.usage.session_files = 10;
  claude.usage.subagent_files = 25;
  // Adds the Guardian remark to the delegation sentence; the Chinese test above leaves it unset
  // and gets no remark.
  claude.usage.guardian_files = 3;
  claude.usage.transcript_families = 8;
  claude.usage.fork_copies = 2;
  claude.usage.first_activity_ms = kNine;
  claude.usage.last_activity_ms = kNine + 2 * 86'400'000;
  claude.usage.active_user_hours[14] = 3;
  claude.usage.active_sessions_by_day = {{"2024-05-01", 4}, {"2024-05-02", 3}};
  claude.usage.new_sessions_by_day = {{"2024-05-01", 4}};
  claude.usage.session_lines_median = 40;
  claude.usage.session_lines_max = 90;
  claude.usage.projects = {{"/w/app", "app", "/w/app", 3}, {"/w/lib", "lib", "/w/lib", 1}};
  // With no session files and no activity times, Ruroz gets an unknown span and its assets, but no
  // sessions, length or projects sentence. Its projects still count for the overlap and make "app"
  // ambiguous.
  ToolAssets ruroz = installed("ruroz", "Ruroz");
  ruroz.usage.projects = {{"/w/app", "app", "/w/app", 2}, {"/x/app", "app", "/x/app", 1}};

  const auto facts = facts_by_id({claude, ruroz});
  const std::map<std::string, std::string> expected = {
      {"overview.tools", "2 agent tools are installed on this machine: Claude Code, Ruroz."},
      {"overview.sessions", "All tools together hold 12 session files, 2.0 KB."},
      {"overview.project_overlap",
       "1 projects appear in more than one tool: /w/app (several projects share the short name "
       "\"app\"; use the full identifier)."},
      {"claude.sessions",
       "Claude Code: 10 main sessions (8 transcript families after de-duplication, 2 "
       "forks/copies), plus 25 subagent/worker files (2.5 per session on average), 2.0 KB and 500 "
       "lines in all, 100% of all session files."},
      {"claude.delegation",
       "Claude Code: 25 subordinate agents and 10 main sessions, 2.5 subordinate agents per "
       "session on average (including 3 automatic Guardian agents, not delegated by the user)."},
      {"claude.span", "Claude Code spans 2024-05-01 09:00 to 2024-05-03 09:00 (2 days)."},
      {"claude.peak",
       "Claude Code is most active in hour 14 (session hours with user messages, each counted "
       "once, not weighted by tool output)."},
      {"claude.continuity",
       "Claude Code: 10 sessions, each active on 0.7 days on average (7 active session days / 10 "
       "sessions); 43% are return visits (3 return session days / 7)."},
      {"claude.length",
       "Claude Code sessions have a median of 40 lines and at most 90 lines (note: a line means "
       "something different in each tool, and tool output inflates the count)."},
      {"claude.projects",
       "Claude Code has 2 project groups; the projects with the most sessions: /w/app (the short "
       "name is ambiguous; use the full identifier) (3), /w/lib (1)."},
      {"claude.assets", "Claude Code has 2 skills, 0 commands and 0 configuration files."},
      {"ruroz.span", "Ruroz: the time span is unknown (the envelope cannot be read)."},
      {"ruroz.assets", "Ruroz has 0 skills, 0 commands and 0 configuration files."},
  };
  EXPECT_EQ(facts, expected);
}

}  // namespace
}  // namespace kelvane::agent_assets
