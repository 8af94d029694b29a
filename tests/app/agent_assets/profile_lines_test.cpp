// The profile's line protocol: parsing with its drop notes, the checks against the facts and the
// known projects, alias resolution and the Markdown.
#include "app/agent_assets/profile_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::agent_assets {
namespace {

using Obs = ProfileObservation;
using Option = ProfileOption;

// A kept record goes to the list of its kind whatever its place in the reply; a refused line
// leaves a note and parsing goes on.
TEST(ProfileLines, ParsesEveryRecordKindAndNotesTheDroppedLines) {
  struct Case {
    std::string_view name;
    std::string reply;
    // The initializers below give positioning, tags, observations, options, unknowns and signals,
    // in this order.
    ProfileDraft draft;
    std::vector<std::string> dropped;
  };
  // A later POSITIONING replaces the earlier one, and the empty id in "f1, ,f2" is skipped. Notes
  // count lines from 1, blank and accepted ones included, so they may jump from 4 to 6. An
  // inference needs evidence with the ev: prefix, while a restatement does without; evidence in
  // the fourth field is not read. A repeated option field replaces the earlier value, but an
  // unknown field or a trailing bar drops the whole option.
  const Case cases[] = {
      {"every kind, CRLF and a full-width space trimmed",
       "POSITIONING: 先写\r\nTAG: kelvane | 开发\r\nOBS: 多工具并行 | inference | ev: f1, ,f2\r\n"
       "OPTION: 合并会话 | 适用:长任务 | 代价：切换成本 | ev:f3\r\nSIGNAL: 增长 1,200 次\r\n"
       "UNKNOWN: 是否团队\u3000\r\nPOSITIONING:  后写 ",
       {"后写",
        {{"kelvane", "开发"}},
        {Obs{"多工具并行", "inference", {"f1", "f2"}}},
        {Option{"合并会话", "长任务", "切换成本", {"f3"}}},
        {"是否团队"},
        {"增长 1,200 次"}},
       {}},
      {"empty bodies, counted after a blank first line",
       "\nPOSITIONING:\nSIGNAL: \nUNKNOWN:\nOBS: 重述 | restatement",
       {"", {}, {Obs{"重述", "restatement", {}}}, {}, {}, {}},
       {"第 2 行POSITIONING 内容为空，已丢弃", "第 3 行SIGNAL 内容为空，已丢弃",
        "第 4 行UNKNOWN 内容为空，已丢弃"}},
      {"incomplete tags",
       "TAG: a | 开发 | x\nTAG: a |\nTAG: a\nTAG: b|研究",
       {"", {{"b", "研究"}}, {}, {}, {}, {}},
       {"第 1 行TAG 字段不完整，已丢弃", "第 2 行TAG 字段不完整，已丢弃",
        "第 3 行TAG 字段不完整，已丢弃"}},
      {"observations: claim types and evidence",
       "OBS: 推断 | inference\nOBS: 推断 | Inference | ev:f1\nOBS: 推断 | inference | f1\n"
       "OBS: | restatement\nOBS: 重述 | restatement | 备注 | ev:f9\nOBS: 只有文字",
       {"", {}, {Obs{"重述", "restatement", {}}}, {}, {}, {}},
       {"第 1 行OBS 字段不完整或 claim_type 非法，已丢弃",
        "第 2 行OBS 字段不完整或 claim_type 非法，已丢弃",
        "第 3 行OBS 字段不完整或 claim_type 非法，已丢弃",
        "第 4 行OBS 字段不完整或 claim_type 非法，已丢弃",
        "第 6 行OBS 字段不完整或 claim_type 非法，已丢弃"}},
      {"options: prefixes, replacement, trailing bars",
       "OPTION: 只写文字\nOPTION: 甲 | 适用：一 | 适用:二\nOPTION: 乙 | 备注：x\n"
       "OPTION: 丙 | 代价:y |\nOPTION: | 适用:z",
       {"", {}, {}, {Option{"只写文字", "", "", {}}, Option{"甲", "二", "", {}}}, {}, {}},
       {"第 3 行OPTION 字段不完整，已丢弃", "第 4 行OPTION 字段不完整，已丢弃",
        "第 5 行OPTION 字段不完整，已丢弃"}},
      {"prefixes are exact",
       "tag: a | 开发\nTAG : a | 开发\n- SIGNAL: x\nSIGNAL: 留下",
       {"", {}, {}, {}, {}, {"留下"}},
       {"第 1 行无法识别，已丢弃", "第 2 行无法识别，已丢弃", "第 3 行无法识别，已丢弃"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_profile_lines(c.reply);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->draft, c.draft);
    EXPECT_EQ(parsed->dropped, c.dropped);
  }
}

// Nothing kept means failure, whether the reply is blank, plain prose or made of records that were
// all dropped; the error is the same.
TEST(ProfileLines, AReplyWithoutACompleteRecordFails) {
  for (const std::string_view reply :
       {"", "\n  \n\r\n", "```\n画像如下\n```", "POSITIONING:\nOBS: x | inference"}) {
    SCOPED_TRACE(reply);
    auto parsed = parse_profile_lines(reply);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), kNoCompleteRecordText);
  }
}

// Unknown evidence only gives a warning and is taken out of the draft. Unsupported signal numbers,
// banned words and wrong tags are errors, and the draft keeps them as they were.
TEST(ProfileLines, ValidationRefusesWhatContradictsTheFacts) {
  // These facts give the numbers 2, 1200, 2 and 5, since commas are dropped and decimals split. So
  // 2.5 in a signal passes as 2 and 5, 1,200 matches 1200, and 05 fails because digits are
  // compared as text.
  const std::vector<Fact> facts = {{"overview.tools", "本机共安装 2 款 agent 工具：甲、乙。"},
                                   {"claude.sessions", "共 1,200 个会话，跨度 2.5 天。"}};
  // kelvane is the last part of one path and web of two, so only kelvane works as a short name.
  const std::vector<std::string> known = {"/home/u/kelvane", "/home/u/a/web", "/srv/b/web",
                                          "notes"};
  struct Case {
    std::string_view name;
    ProfileDraft draft;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    ProfileDraft after;  // the draft once unknown evidence is removed
  };
  // Items are numbered from 1. A text gives one banned-word error, for the first match in the
  // table's order: 委托与委派 is reported for 委派, though 委托 comes first in it. A banned word used as a
  // tag fails as a tag outside the set instead. The signal with 3 and 4 is reported for 3 alone.
  const Case cases[] = {
      {"a clean draft",
       {"定位", {{"kelvane", "开发"}, {"notes", "写作"}}, {}, {}, {}, {"共 1200 个会话"}},
       {},
       {},
       {"定位", {{"kelvane", "开发"}, {"notes", "写作"}}, {}, {}, {}, {"共 1200 个会话"}}},
      {"unknown evidence is removed with a warning, the item kept",
       {"", {}, {Obs{"x", "inference", {"nope", "overview.tools"}}},
        {Option{"y", "", "", {"gone"}}}, {}, {}},
       {},
       {"观察 1 引用了不存在的事实 id「nope」，已剔除该引用（条目保留）",
        "方案 1 引用了不存在的事实 id「gone」，已剔除该引用（条目保留）"},
       {"", {}, {Obs{"x", "inference", {"overview.tools"}}}, {Option{"y", "", "", {}}}, {}, {}}},
      {"signal numbers: one error per signal, decimals split, commas dropped",
       {"", {}, {}, {}, {}, {"增长 1,200 次", "2.5 倍", "3 款与 4 款", "05 次"}},
       {"信号 3 出现数字「3」（信号数字必须逐字来自事实清单）",
        "信号 4 出现数字「05」（信号数字必须逐字来自事实清单）"},
       {},
       {"", {}, {}, {}, {}, {"增长 1,200 次", "2.5 倍", "3 款与 4 款", "05 次"}}},
      {"banned words in every text but tags, the first word of the table",
       {"委托与委派",
        {{"notes", "委派"}},
        {Obs{"委托他人", "restatement", {}}},
        {Option{"甲", "委派时", "委托成本", {}}},
        {"委派？"},
        {"委托"}},
       {"画像定位 出现禁用措辞「委派」（subagent/worker 统一用「从属 agent」表述）",
        "观察 1 出现禁用措辞「委托」（subagent/worker 统一用「从属 agent」表述）",
        "方案 1 适用情形 出现禁用措辞「委派」（subagent/worker 统一用「从属 agent」表述）",
        "方案 1 代价 出现禁用措辞「委托」（subagent/worker 统一用「从属 agent」表述）",
        "未知项 1 出现禁用措辞「委派」（subagent/worker 统一用「从属 agent」表述）",
        "信号 1 出现禁用措辞「委托」（subagent/worker 统一用「从属 agent」表述）",
        "项目「notes」的标签「委派」不在允许集合内"},
       {},
       {"委托与委派",
        {{"notes", "委派"}},
        {Obs{"委托他人", "restatement", {}}},
        {Option{"甲", "委派时", "委托成本", {}}},
        {"委派？"},
        {"委托"}}},
      {"a tag outside the set and on an ambiguous project gives two errors",
       {"", {{"web", "娱乐"}, {"/srv/b/web", "运维"}}, {}, {}, {}, {}},
       {"项目「web」的标签「娱乐」不在允许集合内",
        "标签指向不存在的项目「web」（须为事实清单中的项目标识或其唯一短名）"},
       {},
       {"", {{"web", "娱乐"}, {"/srv/b/web", "运维"}}, {}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Validation edits the draft in place and the cases are const, so each runs on a copy.
    ProfileDraft draft = c.draft;
    const ProfileCheck check = validate_profile_draft(draft, facts, known);
    EXPECT_EQ(check.errors, c.errors);
    EXPECT_EQ(check.warnings, c.warnings);
    EXPECT_EQ(draft, c.after);
  }
}

TEST(ProfileLines, AliasesResolveToOneKnownProject) {
  const std::vector<std::string> known = {"/home/u/kelvane", "/home/u/a/web", "/srv/b/web",
                                          "notes", "kelvane-docs"};
  struct Case {
    std::string_view name;
    std::optional<std::string> expected;
  };
  // A full key matches itself; a short name has to equal the last path part of exactly one
  // project, letter case included. web fits two projects, u/kelvane is more than a last part, and
  // kelvane-docs does not make kelvane ambiguous.
  const Case cases[] = {{"/srv/b/web", "/srv/b/web"}, {"kelvane", "/home/u/kelvane"},
                        {"notes", "notes"},           {"web", std::nullopt},
                        {"Kelvane", std::nullopt},    {"u/kelvane", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_project_alias(c.name, known), c.expected);
  }
}

// Only the project shares are filled, as the session counts in the domains section come from them.
ToolAssets tool_with(std::vector<ProjectShare> projects) {
  ToolAssets tool;
  tool.usage.projects = std::move(projects);
  return tool;
}

TEST(ProfileLines, RendersTheSectionsThatHaveContent) {
  // /p/a is used by both tools and counts 3 + 2 = 5 sessions; with the 5 of /p/c that makes the 10
  // expected for 开发. /p/d appears in neither tool, so its count is 0.
  const std::vector<ToolAssets> tools = {
      tool_with({{"/p/a", "a", "/p/a", 3}, {"/p/b", "b", "/p/b", 1}}),
      tool_with({{"/p/a", "a", "/p/a", 2}, {"/p/c", "c", "/p/c", 5}})};
  std::vector<Obs> ten_observations;
  // Index 0 is the one inference and gets a mark in the output; the other nine are restatements
  // and get none. Only 0 to 3 are expected in print.
  for (int i = 0; i < 10; ++i) {
    ten_observations.push_back({"观察" + std::to_string(i), i == 0 ? "inference" : "restatement", {}});
  }
  struct Case {
    std::string_view name;
    ProfileDraft draft;
    std::string markdown;
  };
  // The second tag of /p/a is ignored, so 写作 gets no line. A section other than the positioning
  // begins with its own line feed even when nothing comes before it. Evidence ids are not printed.
  const Case cases[] = {
      {"every section, counts summed over tools, first tag of a project wins",
       {" 定位文字 ",
        {{"/p/b", "研究"}, {"/p/a", "开发"}, {"/p/a", "写作"}, {"/p/d", "其他"}, {"/p/c", "开发"}},
        {Obs{"并行", "inference", {"f"}}, Obs{"重述", "restatement", {}}},
        {Option{"甲", "长任务", "切换", {}}, Option{"乙", "", "", {}}},
        {"未知"},
        {"信号"}},
       "## 画像定位\n\n定位文字\n"
       "\n## 领域分布（按项目标签聚合）\n\n"
       "- **开发**：2 个项目、10 个会话（/p/a、/p/c）\n"
       "- **研究**：1 个项目、1 个会话（/p/b）\n"
       "- **其他**：1 个项目、0 个会话（/p/d）\n"
       "\n## 观察\n\n- （推断）并行\n- 重述\n"
       "\n## 可选方案\n\n- 甲（适用：长任务）（代价：切换）\n- 乙\n"
       "\n## 未知项\n\n- 未知\n"
       "\n## 信号\n\n- 信号\n"},
      {"only tags: the domains begin with a line feed",
       {"", {{"/p/b", "学习"}}, {}, {}, {}, {}},
       "\n## 领域分布（按项目标签聚合）\n\n- **学习**：1 个项目、1 个会话（/p/b）\n"},
      {"lists are cut: four observations, three signals",
       {"", {}, ten_observations, {}, {}, {"一", "二", "三", "四"}},
       "\n## 观察\n\n- （推断）观察0\n- 观察1\n- 观察2\n- 观察3\n\n## 信号\n\n- 一\n- 二\n- 三\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_profile_markdown(c.draft, tools), c.markdown);
  }
}

}  // namespace
}  // namespace kelvane::agent_assets
