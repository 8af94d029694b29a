/*
 * Checks the inventory built for one session: its metadata, the line and event counts of its main
 * wire, its subagent wires and its plan files. A table-driven test fills one home with all sources
 * and reads a session from each by tool, source path and session id. Further tests check that a
 * reference is refused when it leads outside the data folder of its tool under the given home, and
 * that broken references give their own error texts. The last test covers the small helpers for
 * wire paths, vendors and subagent names.
 */
#include "app/session_handoff/source_inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session_handoff/source_roots.h"
#include "tests/app/session_handoff/fixture_home.h"
#include "tests/support/scoped_env.h"

namespace kelvane::session_handoff {
namespace {

using fixtures::claude_line;
using fixtures::FixtureHome;
using fixtures::ruroz_message;

// What a test states about one inventory.
struct Expected {
  std::optional<std::string> last_prompt;
  std::optional<std::string> title;
  // Includes the damaged lines, which are also counted on their own in the next field.
  std::uint64_t lines = 0;
  std::uint64_t corrupt_lines = 0;
  // Counts all subagent wires found, while the list below holds only the largest: the claude case
  // has eight and lists five.
  std::uint64_t subagent_total = 0;
  std::vector<std::string> subagents;
  std::vector<std::string> plan_files;
  std::map<std::string, std::uint64_t> event_counts;
};

void expect_inventory(const SourceInventory& inventory, const Expected& expected) {
  EXPECT_EQ(inventory.state.last_prompt, expected.last_prompt);
  EXPECT_EQ(inventory.state.title, expected.title);
  EXPECT_EQ(inventory.main_wire.lines, expected.lines);
  EXPECT_EQ(inventory.main_wire.corrupt_lines, expected.corrupt_lines);
  EXPECT_EQ(inventory.subagent_total, expected.subagent_total);
  std::vector<std::string> names;
  for (const SubagentWire& wire : inventory.subagents) names.push_back(wire.name);
  EXPECT_EQ(names, expected.subagents);
  EXPECT_EQ(inventory.plan_files, expected.plan_files);
  // An empty map means that the case makes no statement about events, not that there must be none.
  if (!expected.event_counts.empty()) {
    EXPECT_EQ(inventory.main_wire.event_counts, expected.event_counts);
  }
  EXPECT_EQ(inventory.raw_body_policy, "not_copied");
  EXPECT_FALSE(inventory.generated_at.empty());
}

TEST(SourceInventory, EachSourceIsReadIntoItsInventory) {
  FixtureHome home;
  const auto& h = home.path();
  const std::string project = ".claude/projects/-work-shop/";
  // The outer spaces are trimmed before the text is cut to 500 characters, so the expected prompt
  // is made of the letter alone.
  const std::string long_prompt = "  " + std::string(600, 'p') + "  ";
  // The last user message wins over the lastPrompt stored in the summary line. The unclosed
  // "{broken" is the one damaged line among the five.
  home.write(project + "main.jsonl",
             R"({"type":"summary","summary":"Cart","lastPrompt":"from meta"})"
             "\n" +
                 claude_line("user", "first") + "{broken\n" + claude_line("user", long_prompt) +
                 claude_line("assistant", "done"));
  // Seven subagent wires of growing size, two of them equal; a nested one keeps its folder.
  for (int i = 1; i <= 6; ++i) {
    home.write(project + "subagents/agent-" + std::to_string(i) + ".jsonl",
               std::string(static_cast<std::size_t>(i) * 10, 'x') + "\n");
  }
  // With its newline this wire has 61 bytes, the same as agent-6, which is listed first of the
  // two.
  home.write(project + "subagents/deep/agent-0.jsonl", std::string(60, 'x') + "\n");
  // A sidechain file beside the main session also counts as a subagent wire. At 20 + 1 + 100 = 121
  // bytes it is the largest and heads the list.
  home.write(project + "side-1.jsonl", R"({"isSidechain":true})"
                                       "\n" +
                                           std::string(100, 'y'));
  // A main session in the same folder must not be counted among the subagents.
  home.write(project + "other.jsonl", claude_line("user", "another main session"));

  // The lone 0xff byte is not valid JSON, so it adds to the lines and the damaged lines but not to
  // the events.
  home.write(".ruroz/sessions/r.jsonl", R"({"type":"session_meta","payload":{"title":"R"}})"
                                        "\n" +
                                            ruroz_message("assistant", "hello") + "\xff\n");
  // Lines that hold a user or assistant text are counted as vintrel.turn, and the others under
  // their own type. The last prompt is trimmed to "two".
  home.write(".vintrel/sessions/p/v.jsonl", "{\"user\":\"one\"}\n{\"assistant\":\"a\"}\n"
                                            "{\"user\":\"  two  \"}\n{\"type\":\"event\"}\n");
  home.write(".vintrel/sessions/p/v.meta", R"({"name":"V"})");
  const std::string kimi = ".kimi-code/sessions/wd_shop_0123456789ab/k1/";
  home.write(kimi + "agents/main/wire.jsonl", "{\"type\":\"turn.prompt\"}\n");
  // The plans are written out of order and next to a .txt file: the result must be sorted and hold
  // only the .md files.
  home.write(kimi + "agents/main/plans/b.md", "b");
  home.write(kimi + "agents/main/plans/a.md", "a");
  home.write(kimi + "agents/main/plans/c.txt", "c");
  // An agent folder without a wire is not a subagent, which leaves "coder" as the only one.
  home.write(kimi + "agents/helper/notes.txt", "no wire here");
  home.write(kimi + "agents/coder/wire.jsonl", "{}\n{}\n");
  home.write(kimi + "state.json", R"({"title":"K","lastPrompt":"kimi prompt"})");

  {
    // The block ends this object's life before the inventory is read.
    fixtures::ZcodeDb zcode(zcode_db_under(h));
    zcode.session("z1", " ", "/work/z", 1'700'000'000'000, 1'700'000'000'123);
    zcode.message("m1", "z1", R"({"role":"user"})", 1);
    zcode.message("m2", "z1", R"({"role":"assistant"})", 2);
    // The prompt comes from the text part of the user's message; the assistant's later "answer"
    // must not be taken for it.
    zcode.part("m1", "z1", R"({"type":"text","text":"zcode question"})", 0);
    zcode.part("m2", "z1", R"({"type":"text","text":"answer"})", 0);
  }
  const auto kelvane_db = kelvane_db_under(h);
  // The role "User" is matched regardless of case: it supplies the last prompt and is counted as
  // message.user.
  const std::string body =
      R"({"messages":[{"role":"User","text":"kelvane question"},{"role":"assistant","text":"a"},)"
      R"({"role":"tool","text":"t"}]})";
  // With a stored count of 0, the three messages in the body are counted instead.
  fixtures::add_kelvane_session(
      kelvane_db,
      {.id = "none", .working_dir = "", .name = "Zero", .message_count = 0, .body = body});
  // A stored count above 0 is used as it is, so this session reports 5 lines although its body
  // holds three messages.
  fixtures::add_kelvane_session(
      kelvane_db,
      {.id = "five", .working_dir = "/w", .name = "Five", .message_count = 5, .body = body});

  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string source_path;
    std::string_view session_id;
    Expected expected;
  };
  const Case cases[] = {
      {"claude",
       " Claude ",
       (h / project / "main.jsonl").string(),
       "main",
       {std::string(500, 'p'),
        "Cart",
        5,
        1,
        8,
        {"side-1", "agent-6", "deep/agent-0", "agent-5", "agent-4"},
        {},
        {}}},
      {"ruroz without a user message",
       "ruroz",
       (h / ".ruroz/sessions/r.jsonl").string(),
       "r",
       {std::nullopt, "R", 3, 1, 0, {}, {}, {{"response_item", 1}, {"session_meta", 1}}}},
      {"vintrel",
       "vintrel",
       (h / ".vintrel/sessions/p/v.jsonl").string(),
       "v",
       {"two", "V", 4, 0, 0, {}, {}, {{"event", 1}, {"vintrel.turn", 3}}}},
      {"kimi-code",
       "kimi-code",
       (h / kimi).string(),
       "k1",
       {"kimi prompt", "K", 1, 0, 1, {"coder"}, {"a.md", "b.md"}, {{"turn.prompt", 1}}}},
      {"zcode",
       "zcode",
       zcode_source_path(zcode_db_under(h), "z1"),
       "z1",
       {"zcode question",
        std::nullopt,
        2,
        0,
        0,
        {},
        {},
        {{"message.assistant", 1}, {"message.user", 1}}}},
      {"kelvane counting stored messages",
       "kelvane",
       kelvane_source_path(kelvane_db, "none"),
       "none",
       {"kelvane question",
        "Zero",
        3,
        0,
        0,
        {},
        {},
        {{"message.assistant", 1}, {"message.tool", 1}, {"message.user", 1}}}},
      {"kelvane with a message count",
       "kelvane",
       kelvane_source_path(kelvane_db, "five"),
       "five",
       {"kelvane question", "Five", 5, 0, 0, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session id is passed beside the path, and the result must carry it unchanged.
    auto inventory = collect_source_inventory_in(h, c.tool, c.source_path, c.session_id);
    ASSERT_TRUE(inventory) << inventory.error();
    EXPECT_EQ(inventory->tool, *normalize_source_id(c.tool));
    EXPECT_EQ(inventory->vendor, tool_vendor(c.tool));
    EXPECT_EQ(inventory->session_id, c.session_id);
    expect_inventory(*inventory, c.expected);
  }
}

TEST(SourceInventory, DatabaseSessionsGiveTheirTimesAndFolders) {
  FixtureHome home;
  {
    fixtures::ZcodeDb zcode(zcode_db_under(home.path()));
    // A blank folder becomes absent. The stored milliseconds become UTC text, with a fraction only
    // where there is one: the first time ends in :20 and the second in :20.123.
    zcode.session("z", "Title", "  ", 1'700'000'000'000, 1'700'000'000'123);
  }
  auto zcode = collect_source_inventory_in(
      home.path(), "zcode", zcode_source_path(zcode_db_under(home.path()), "z"), "z");
  ASSERT_TRUE(zcode) << zcode.error();
  EXPECT_EQ(zcode->state,
            (StateJsonMeta{"2023-11-14T22:13:20+00:00", "2023-11-14T22:13:20.123+00:00",
                           std::nullopt, std::nullopt, std::nullopt, "Title"}));
  // The session has no messages, so there is nothing to add up.
  EXPECT_EQ(zcode->main_wire.bytes, 0U);
}

TEST(SourceInventory, RefusesReferencesOutsideTheirSourceAndBrokenReferences) {
  FixtureHome home;
  FixtureHome elsewhere;
  const auto& h = home.path();
  const auto outside = elsewhere.write("secret.jsonl", claude_line("user", "not yours"));
  home.write(".claude/projects/p/ok.jsonl", claude_line("user", "mine"));
  home.write(".claude/projects/p/side.jsonl", R"({"isSidechain":true})"
                                              "\n");
  // The link itself lies in the allowed folder but its target does not, so a check of the plain
  // path text would let it through.
  std::filesystem::create_symlink(outside, h / ".claude/projects/p/link.jsonl");
  { fixtures::ZcodeDb other(elsewhere.path() / "db.sqlite"); }
  { fixtures::ZcodeDb own(zcode_db_under(h)); }
  fixtures::add_kelvane_session(elsewhere.path() / "kelvane.db",
                                {.id = "k", .working_dir = "/w", .name = "n"});

  // The refusal goes on with the tool and the path, so the cases compare only this common start.
  const std::string refused = "会话来源不在 ";
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string source_path;
    std::string_view session_id;
    std::string expected;  // the error text, or its start for refusals
  };
  // The zcode database elsewhere has no session "s" and the kimi folder elsewhere has no wire, yet
  // both must be refused for their place, before their content is looked at. The climbing path
  // goes up from projects to the folder above the home and then down into the other one. Paths
  // within the right folder get the more specific errors.
  const Case cases[] = {
      {"claude file elsewhere", "claude", outside.string(), "secret", refused},
      {"claude link out of its folder", "claude", (h / ".claude/projects/p/link.jsonl").string(),
       "link", refused},
      {"claude path climbing out", "claude",
       (h / ".claude/projects/../../../").string() + elsewhere.path().filename().string() +
           "/secret.jsonl",
       "secret", refused},
      {"claude file of another source", "ruroz", (h / ".claude/projects/p/ok.jsonl").string(), "ok",
       refused},
      {"kimi folder elsewhere", "kimi-code", elsewhere.path().string(), "x", refused},
      {"zcode database elsewhere", "zcode", zcode_source_path(elsewhere.path() / "db.sqlite", "s"),
       "s", refused},
      {"kelvane database elsewhere", "kelvane",
       kelvane_source_path(elsewhere.path() / "kelvane.db", "k"), "k", refused},
      {"claude sidechain", "claude", (h / ".claude/projects/p/side.jsonl").string(), "side",
       "Claude Code sidechain sessions are not supported as main handoff source"},
      {"claude missing file", "claude", (h / ".claude/projects/p/gone.jsonl").string(), "gone",
       "Claude Code session file not found:" + (h / ".claude/projects/p/gone.jsonl").string()},
      {"kimi folder without a wire", "kimi-code", (h / ".kimi-code/sessions/p/s").string(), "s",
       "会话目录缺少主会话 wire(agents/main/wire.jsonl):" +
           (h / ".kimi-code/sessions/p/s").string()},
      {"zcode id mismatch", "zcode", zcode_source_path(zcode_db_under(h), "a"), "b",
       "source_ref mismatch:source path session is a,session_id is b"},
      {"kelvane database missing", "kelvane", kelvane_source_path(kelvane_db_under(h), "k"), "k",
       "Kelvane database not found:" + kelvane_db_under(h).string()},
      {"unknown tool", "claude-code", outside.string(), "x", unsupported_tool_error("claude-code")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inventory = collect_source_inventory_in(h, c.tool, c.source_path, c.session_id);
    ASSERT_FALSE(inventory);
    EXPECT_TRUE(inventory.error().starts_with(c.expected)) << inventory.error();
  }
  // Opening a SQLite database for writing can create a missing file, so the failed lookup must not
  // have left one behind.
  EXPECT_FALSE(std::filesystem::exists(kelvane_db_under(h)));  // nothing was created
}

TEST(SourceInventory, TheUserHomeBoundsWhatAReferenceMayName) {
  FixtureHome home;
  FixtureHome elsewhere;
  const auto own = home.write(".claude/projects/p/s.jsonl", claude_line("user", "mine"));
  const auto other = elsewhere.write(".claude/projects/p/s.jsonl", claude_line("user", "theirs"));
  // collect_source_inventory takes no home argument, so HOME decides which folders are allowed.
  testing::ScopedEnv home_env("HOME", home.path().string());
  auto inventory = collect_source_inventory("claude", own.string(), "s");
  ASSERT_TRUE(inventory) << inventory.error();
  // Both homes hold a file with the same layout and session id; the prompt shows which one was
  // read.
  EXPECT_EQ(inventory->state.last_prompt, "mine");
  // The same layout under another home is not this user's source.
  auto refused = collect_source_inventory("claude", other.string(), "s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "会话来源不在 claude 的数据目录内：" + other.string());
}

TEST(SourceInventory, MainWiresVendorsAndSubagentNames) {
  // Only kimi-code needs a path added, since its source is a folder. A zcode reference comes back
  // unchanged, with its suffix.
  EXPECT_EQ(*main_wire_path("Kimi-Code", "/s/k"),
            std::filesystem::path("/s/k/agents/main/wire.jsonl"));
  EXPECT_EQ(*main_wire_path("zcode", "/db#session/x"), std::filesystem::path("/db#session/x"));
  EXPECT_EQ(main_wire_path("other", "/x").error(), unsupported_tool_error("other"));
  EXPECT_EQ(tool_vendor(" Claude "), "anthropic");
  EXPECT_EQ(tool_vendor("claude-code"), std::nullopt);
  EXPECT_EQ(tool_vendor("ruroz"), "openai");
  // Inside the subagents folder the name is the relative path without its extension. A wire
  // elsewhere gets only its file stem, and a stem that is not valid UTF-8 becomes "subagent".
  EXPECT_EQ(subagent_name("/s/subagents", "/s/subagents/a/b.jsonl"), "a/b");
  EXPECT_EQ(subagent_name("/s/subagents", "/t/c.jsonl"), "c");
  EXPECT_EQ(subagent_name("/s/subagents", "/t/\xff.jsonl"), "subagent");
}

}  // namespace
}  // namespace kelvane::session_handoff
