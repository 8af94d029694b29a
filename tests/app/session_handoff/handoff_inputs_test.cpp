/*
 * Checks what is gathered from a session's local store before a model is asked: which references
 * are refused, what the digests hold, where they are cut and how the facts are listed. The first
 * two tests build stores in a FixtureHome and call collect_handoff_inputs_in with that folder as
 * home, so the user's own sessions play no part. The others fill collectors, inventories or inputs
 * in memory and call the rendering functions directly. Cut lengths and separators are compared
 * exactly, so a changed limit or heading shows up here.
 */
#include "app/session_handoff/handoff_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session_handoff/source_roots.h"
#include "tests/app/session_handoff/fixture_home.h"

namespace kelvane::session_handoff {
namespace {

using fixtures::claude_line;
using fixtures::FixtureHome;
using fixtures::ruroz_message;

// One such character takes three bytes in UTF-8, so texts made here show whether a limit counts
// characters or bytes and whether a cut falls between characters.
std::string chinese(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "字";
  return out;
}

TEST(HandoffInputs, ReferencesAreCheckedBeforeAnythingIsRead) {
  FixtureHome home;
  const auto& h = home.path();
  const std::string claude = (h / ".claude/projects/p/c1.jsonl").string();
  home.write(".claude/projects/p/c1.jsonl", claude_line("user", "hi"));
  // This file lies beside the main session and is told apart by the isSidechain flag inside it.
  // The file under subagents/ below has no such flag and must be recognized by its folder.
  home.write(".claude/projects/p/side.jsonl", R"({"isSidechain":true})"
                                              "\n");
  home.write(".claude/projects/p/subagents/c2.jsonl", claude_line("user", "hi"));
  const std::string ruroz = (h / ".ruroz/sessions/r1.jsonl").string();
  home.write(".ruroz/sessions/r1.jsonl", ruroz_message("user", "go"));
  home.write(".ruroz/sessions/sub.jsonl",
             R"({"type":"session_meta","payload":{"thread_source":"subagent"}})"
             "\n");
  home.write(".vintrel/sessions/p/v1.jsonl", "{\"user\":\"x\"}\n");
  home.write(".kimi-code/sessions/wd/k1/state.json", "{}");
  {
    // The inner block destroys the ZcodeDb, and with it the connection that wrote the rows, before
    // the collector opens the same file.
    fixtures::ZcodeDb zcode(zcode_db_under(h));
    zcode.session("z1", "t", "/w", 1, 2);
  }
  const std::string zdb = zcode_db_under(h).string();
  fixtures::add_kelvane_session(kelvane_db_under(h),
                                {.id = "k1", .working_dir = "/w", .name = "K"});
  const std::string kdb = kelvane_db_under(h).string();

  struct Case {
    std::string_view name;
    SessionSourceRef ref;
    std::string error;
  };
  // Each case is meant to break one rule while the rest of the reference stays plausible. The id
  // is held against the file stem, the folder name or the part after # in a database path, which
  // reads "#session/" for ZCode but "#sessions/" for Kelvane. The ZCode subagent has no row in the
  // database, so its refusal rests on the id. An "x" added to a path makes a name that does not
  // exist, and the message must repeat that path.
  const Case cases[] = {
      {"a subagent role", {"claude", claude, "c1", "subagent", {}}, "仅支持主会话接力包"},
      {"an unknown tool", {"cursor", claude, "c1", "main", {}}, unsupported_tool_error("cursor")},
      {"a missing rollout",
       {"ruroz", ruroz + "x", "r1", "main", {}},
       "Ruroz rollout 文件不存在：" + ruroz + "x"},
      {"a rollout of another id",
       {"ruroz", ruroz, "r2", "main", {}},
       "source_ref 不一致：文件名为 r1，session_id 为 r2"},
      {"a subagent rollout",
       {"ruroz", (h / ".ruroz/sessions/sub.jsonl").string(), "sub", "main", {}},
       "仅支持 Ruroz 主 rollout 生成接力包"},
      {"a bad zcode path", {"zcode", zdb, "z1", "main", {}}, ""},
      {"a missing zcode database",
       {"zcode", zdb + "x#session/z1", "z1", "main", {}},
       "ZCode database not found:" + zdb + "x"},
      {"a zcode path of another id",
       {"zcode", zdb + "#session/z1", "z2", "main", {}},
       "source_ref mismatch:source path session is z1,session_id is z2"},
      {"a zcode subagent",
       {"zcode", zdb + "#session/sess_subagent_x", "sess_subagent_x", "main", {}},
       "仅支持 ZCode 主会话生成接力包"},
      {"a missing zcode session", {"zcode", zdb + "#session/z9", "z9", "main", {}}, ""},
      {"a missing claude file",
       {"claude", claude + "x", "c1", "main", {}},
       "Claude Code session file not found:" + claude + "x"},
      {"a claude file of another id",
       {"claude", claude, "c9", "main", {}},
       "source_ref mismatch:file stem is c1,session_id is c9"},
      {"a claude subagent file",
       {"claude", (h / ".claude/projects/p/subagents/c2.jsonl").string(), "c2", "main", {}},
       "Claude Code subagent sessions are not supported for handoff"},
      {"a claude sidechain",
       {"claude", (h / ".claude/projects/p/side.jsonl").string(), "side", "main", {}},
       "Claude Code sidechain sessions are not supported for handoff"},
      {"a missing kelvane database",
       {"kelvane", kdb + "x#sessions/k1", "k1", "main", {}},
       "Kelvane database not found:" + kdb + "x"},
      {"a kelvane path of another id",
       {"kelvane", kdb + "#sessions/k1", "k2", "main", {}},
       "source_ref mismatch:source path session is k1,session_id is k2"},
      {"a missing vintrel file",
       {"vintrel", (h / ".vintrel/sessions/p/no.jsonl").string(), "no", "main", {}},
       "Vintrel 会话文件不存在：" + (h / ".vintrel/sessions/p/no.jsonl").string()},
      {"a vintrel file of another id",
       {"vintrel", (h / ".vintrel/sessions/p/v1.jsonl").string(), "v2", "main", {}},
       "source_ref 不一致：文件名为 v1，session_id 为 v2"},
      {"a missing kimi folder",
       {"kimi-code", (h / ".kimi-code/sessions/wd/k9").string(), "k9", "main", {}},
       "会话目录不存在：" + (h / ".kimi-code/sessions/wd/k9").string()},
      {"a kimi folder of another id",
       {"kimi-code", (h / ".kimi-code/sessions/wd/k1").string(), "k2", "main", {}},
       "source_ref 不一致：目录名为 k1，session_id 为 k2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument turns the collecting of subagent digests off; the references must be
    // refused without it as well.
    auto collected = collect_handoff_inputs_in(h, c.ref, false);
    ASSERT_FALSE(collected);
    // An empty expected error means that only the refusal is checked, not its wording.
    if (!c.error.empty()) {
      EXPECT_EQ(collected.error(), c.error);
    }
  }
}

TEST(HandoffInputs, EachSourceIsDigestedWithItsSubagents) {
  FixtureHome home;
  const auto& h = home.path();
  // The broken third line must be skipped without losing the records after it: the prompt and
  // reply that follow still show up in the expected digest.
  home.write(".claude/projects/p/c1.jsonl", claude_line("user", "修复登录") +
                                                claude_line("assistant", "已修复登录。") +
                                                "{broken\n" + claude_line("user", "再推送") +
                                                claude_line("assistant", "推送完成"));
  home.write(".claude/projects/p/subagents/agent-a.jsonl",
             claude_line("user", "查找调用") + claude_line("assistant", "找到三处"));
  // A sidechain file in the same folder counts as a subagent of c1 and is named after its file
  // stem. It has no assistant line, so its digest ends with an empty last reply.
  home.write(".claude/projects/p/other.jsonl", R"({"isSidechain":true})"
                                               "\n" +
                                                   claude_line("user", "旁支任务"));
  // The trailing slash serves to join the names below. The Kimi case cuts it off again, since a
  // std::filesystem path that ends in a slash has an empty filename and could not be matched with
  // k1.
  const std::string kimi = ".kimi-code/sessions/wd/k1/";
  home.write(kimi + "state.json", "{}");
  home.write(
      kimi + "agents/main/wire.jsonl",
      R"({"type":"turn.prompt","origin":{"kind":"user"},"input":[{"type":"text","text":"主任务"}]})"
      "\n");
  // Only the size of these wires matters: a has 2,049 bytes and b 9,217, newlines included, while
  // the five below have 3 bytes each. Spaces give length without adding a prompt or reply.
  home.write(kimi + "agents/a/wire.jsonl", std::string(2048, ' ') + "\n");
  home.write(kimi + "agents/b/wire.jsonl", std::string(9216, ' ') + "\n");
  for (const char* name : {"c", "d", "e", "f", "g"}) {
    home.write(kimi + "agents/" + name + "/wire.jsonl", "{}\n");
  }
  {
    fixtures::ZcodeDb zcode(zcode_db_under(h));
    zcode.session("z1", "t", "/w", 1, 2);
    // The role stands in the message's data and the text in its part, so a reader has to join the
    // two tables to get a prompt or a reply.
    zcode.message("m1", "z1", R"({"role":"user"})", 1);
    zcode.message("m2", "z1", R"({"role":"assistant"})", 2);
    zcode.part("m1", "z1", R"({"type":"text","text":"加缓存"})", 0);
    zcode.part("m2", "z1", R"({"type":"text","text":"缓存已加上"})", 0);
  }
  fixtures::add_kelvane_session(
      kelvane_db_under(h),
      {.id = "k1",
       .working_dir = "/w",
       .name = "K",
       .body =
           R"({"messages":[{"role":"user","text":"整理日志"},{"role":"assistant","text":"好的"}]})"});

  struct Case {
    std::string_view name;
    SessionSourceRef ref;
    HandoffInputs expected;
  };
  // Evidence lists the newest reply first, whereas prompts are numbered from the oldest. For Kimi,
  // b precedes a by size, the equally small c, d and e follow in name order, and f and g fall
  // outside the limit of five. A subagent's line count includes lines that hold nothing of use,
  // hence 1 for a wire of spaces.
  const Case cases[] = {
      {"claude with a subagent and a sidechain",
       {"claude", (h / ".claude/projects/p/c1.jsonl").string(), "c1", "main", {}},
       {"1. 修复登录\n2. 再推送\n",
        "assistant: 推送完成\nassistant: 已修复登录。\n",
        "推送完成",
        {{"agent-a", "行数：2\n用户 prompt 摘要：\n1. 查找调用\n尾部助手回应：\n找到三处"},
         {"other", "行数：2\n用户 prompt 摘要：\n1. 旁支任务\n尾部助手回应：\n"}}}},
      {"kimi code, the larger subagent first and five at most",
       {"kimi-code",
        (h / kimi).string().substr(0, (h / kimi).string().size() - 1),
        "k1",
        "main",
        {}},
       {"1. 主任务\n",
        "",
        "",
        {{"b", "行数：1\n用户 prompt 摘要：\n\n尾部助手回应：\n"},
         {"a", "行数：1\n用户 prompt 摘要：\n\n尾部助手回应：\n"},
         {"c", "行数：1\n用户 prompt 摘要：\n\n尾部助手回应：\n"},
         {"d", "行数：1\n用户 prompt 摘要：\n\n尾部助手回应：\n"},
         {"e", "行数：1\n用户 prompt 摘要：\n\n尾部助手回应：\n"}}}},
      {"zcode's database",
       {"zcode", zcode_source_path(zcode_db_under(h), "z1"), "z1", "main", {}},
       {"1. 加缓存\n", "assistant: 缓存已加上\n", "缓存已加上", {}}},
      {"kelvane's own database",
       {"kelvane", kelvane_source_path(kelvane_db_under(h), "k1"), "k1", "main", {}},
       {"1. 整理日志\n", "assistant: 好的\n", "好的", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto collected = collect_handoff_inputs_in(h, c.ref, true);
    ASSERT_TRUE(collected) << collected.error();
    EXPECT_EQ(collected->inputs, c.expected);
    EXPECT_EQ(collected->inventory.session_id, c.ref.session_id);
    // The same reference without subagents must still succeed, with that list empty.
    auto without = collect_handoff_inputs_in(h, c.ref, false);
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->inputs.subagent_digests.empty());
  }
}

TEST(HandoffInputs, DigestsStayWithinTheirBounds) {
  DigestCollectors many;
  // Thirty prompts are more than the digest takes. The newest seven stay, in their old order and
  // with their old numbers 24 to 30, and a leading line says that earlier ones were left out.
  for (int i = 0; i < 30; ++i) push_prompt(many, chinese(500));
  const std::string prompts = render_digest(many).prompt_digest;
  std::string expected(kPromptsOmittedLine);
  for (int n = 24; n <= 30; ++n) expected += std::to_string(n) + ". " + chinese(500) + "\n";
  EXPECT_EQ(prompts, expected);

  DigestCollectors one;
  // The long text is put into the collector afterwards, so that the 20,000 characters meet the
  // limit of render_digest and nothing that push_prompt may do to them.
  push_prompt(one, std::string(500, 'x'));
  one.prompts[0].second = std::string(20000, 'x');  // the newest is listed whatever its size
  EXPECT_EQ(render_digest(one).prompt_digest, "1. " + std::string(20000, 'x') + "\n");

  struct Case {
    std::string_view name;
    std::size_t lines;
    bool cut;
  };
  // A line is one digit, 998 letters and the newline added in rendering, 1,000 bytes together.
  // Eighteen lines fill the limit of 18,000 exactly and must not be marked as cut; the nineteenth
  // is what brings the cut line.
  const Case cases[] = {{"exactly the limit", 18, false}, {"one line more", 19, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestCollectors evidence;
    for (std::size_t i = 0; i < c.lines; ++i) {
      // The remainder keeps the number to one digit, so that lines from the tenth on are no longer
      // than the others.
      evidence.evidence_lines.push_back(std::to_string(i % 10) + std::string(998, 'e'));
    }
    const std::string text = render_digest(evidence).evidence;
    // The collector holds the oldest line first and the output begins with the newest: for 18
    // lines the last index is 17 and the text starts with 7, for 19 it starts with 8.
    EXPECT_EQ(text.starts_with(std::to_string((c.lines - 1) % 10)), true) << "newest first";
    EXPECT_EQ(text.ends_with(kEvidenceCutLine), c.cut);
    // The cut line comes on top of the 18,000 bytes and is not counted within them.
    EXPECT_EQ(text.size(), 18000 + (c.cut ? kEvidenceCutLine.size() : 0));
  }

  DigestCollectors tail;
  tail.tail_reply = "  " + chinese(2500) + " ";
  // The outer spaces go first, then 2,000 characters are kept, which are 6,000 bytes here.
  EXPECT_EQ(render_digest(tail).tail_reply, chinese(2000));
}

TEST(HandoffInputs, FactsListTheInventory) {
  SourceInventory inventory;
  inventory.session_id = "s1";
  inventory.source_path = "/h/s1.jsonl";
  inventory.tool = "claude";
  inventory.vendor = "anthropic";
  inventory.state.created_at = "2026-01-02T03:04:05Z";
  inventory.state.work_dir = "/work/shop";
  // The last prompt is set so that the exact comparison below would fail if the facts ever
  // included it.
  inventory.state.last_prompt = "never listed";
  // The events are given with user first, but the facts list them by name, assistant before user.
  inventory.main_wire = {.lines = 12,
                         .bytes = 3456,
                         .corrupt_lines = 1,
                         .event_counts = {{"user", 5}, {"assistant", 6}}};
  // The total is a number of its own and need not match the list: the facts say 7 although two
  // subagents are described. These two keep the given order, b before a, and are not sorted by
  // name.
  inventory.subagent_total = 7;
  inventory.subagents = {{"agent-b", 3, 90}, {"agent-a", 2, 40}};

  struct Case {
    std::string_view name;
    std::vector<std::string> plans;
    std::string last_line;
  };
  // Without plan files the line is still printed and ends in a space after the colon.
  const Case cases[] = {{"no plan files", {}, "- plan_files: \n"},
                        {"two plan files", {"a.md", "b.md"}, "- plan_files: a.md, b.md\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inventory.plan_files = c.plans;
    EXPECT_EQ(facts_for_prompt(inventory), "- session_id: s1\n"
                                           "- tool: claude (vendor: anthropic)\n"
                                           "- source_path: /h/s1.jsonl\n"
                                           "- state.createdAt: 2026-01-02T03:04:05Z\n"
                                           "- state.updatedAt: （缺失）\n"
                                           "- state.workDir: /work/shop\n"
                                           "- state.forkedFrom: （缺失）\n"
                                           "- state.title: （缺失）\n"
                                           "- main_wire: 12 行、3456 字节、损坏行 1\n"
                                           "- event[assistant]: 6\n"
                                           "- event[user]: 5\n"
                                           "- subagents: 7 个\n"
                                           "- subagent agent-b: 3 行、90 字节\n"
                                           "- subagent agent-a: 2 行、40 字节\n" +
                                               c.last_line);
  }
}

TEST(HandoffInputs, EvidenceComposesWithSubagentsAndPreviewsAreClipped) {
  HandoffInputs inputs{
      .prompt_digest = "", .evidence = "assistant: x\n", .tail_reply = "", .subagent_digests = {}};
  // With no subagents the evidence comes back unchanged, without an empty heading.
  EXPECT_EQ(compose_evidence_with_subagents(inputs), "assistant: x\n");
  inputs.subagent_digests = {{"a", "A"}, {"b", "B"}};
  // The heading appears once, and each subagent then adds a blank line, its name and its digest in
  // list order.
  EXPECT_EQ(compose_evidence_with_subagents(inputs),
            "assistant: x\n\n\n从属 agent 摘要（辅助参考，非主会话）：\n"
            "\n从属 agent:a\nA\n\n从属 agent:b\nB\n");

  // Preview text becomes one line: lines are trimmed, blank ones dropped and the rest joined with
  // a space, so "  a \n\n b  " gives "a b". Whitespace alone gives an empty string, and the limit
  // is 2,000 characters rather than bytes.
  EXPECT_EQ(clip_preview_text(" \n\t "), "");
  EXPECT_EQ(clip_preview_text("  a \n\n b  "), "a b");
  EXPECT_EQ(clip_preview_text(chinese(2100)), chinese(2000));
}

}  // namespace
}  // namespace kelvane::session_handoff
