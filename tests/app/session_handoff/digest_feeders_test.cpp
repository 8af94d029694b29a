/*
 * Checks how session records in several formats are reduced to a digest of numbered user prompts,
 * short evidence lines and the last reply. The first tests pin the rules for prompts, assistant
 * text, tool output and tool calls. The feeder table then runs a sequence of records per format
 * through one DigestCollectors, which carries state from record to record, so their order matters.
 * Text that mentions a credential is kept out of the evidence but not out of the prompts.
 */
#include "app/session_handoff/digest_feeders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"

namespace kelvane::session_handoff {
namespace {

using Lines = std::vector<std::string>;

// A bad literal fails the test through EXPECT and still returns a default value, since the ASSERT
// macros cannot be used in a function that returns something.
json::Json parse(std::string_view text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Json();
}

// Each line ends in its number, so "error" with 20 runs from "error 0" to "error 19", and the
// expected list shows that a limit keeps the first lines.
std::string repeated_lines(std::string_view line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(line) + " " + std::to_string(i) + "\n";
  return out;
}

// Blank text and text with a known marker are refused before they are counted, so two of the five
// calls count and get the numbers 1 and 2. The transcript marker is found even in the middle of a
// text.
TEST(DigestFeeders, PromptsSkipSyntheticTextAndKeepSecrets) {
  DigestCollectors c;
  push_prompt(c, "  <environment_context>cwd</environment_context>");
  push_prompt(c, "   ");
  push_prompt(c, "see >>> TRANSCRIPT START here");
  push_prompt(c, "  my password is hunter2 ");
  push_prompt(c, std::string(600, 'x'));
  ASSERT_EQ(c.prompt_count, 2u);
  ASSERT_EQ(c.prompts.size(), 2u);
  EXPECT_EQ(c.prompts[0], (std::pair<std::uint64_t, std::string>{1, "my password is hunter2"}));
  EXPECT_EQ(c.prompts[1].first, 2u);
  // A long prompt is cut at 500 characters, not refused.
  EXPECT_EQ(c.prompts[1].second, std::string(500, 'x'));
}

TEST(DigestFeeders, EvidenceRulesPickSalientLines) {
  struct Case {
    std::string_view name;
    std::string_view kind;  // "assistant" or "tool"
    std::string text;
    Lines expected;
  };
  // Assistant text with a progress word is recorded line by line, at most 8 lines. Without one,
  // its head and tail are recorded, or a single line when both are the same. A progress line with
  // a credential yields nothing, not even head and tail. The cut row keeps 300 characters: two
  // words and their spaces make 5, then come 295 letters. Tool output stops at 12 lines, and "3
  // Passed" matches despite its capital.
  const Case cases[] = {
      {"no progress word gives head and tail",
       "assistant",
       "Done. Tests pass. All good.",
       {"assistant: Done.", "assistant: Done. Tests pass. All good."}},
      {"the tail after the last inner sentence end",
       "assistant",
       "Looked around. Nothing odd\nstill fine",
       {"assistant: Looked around.", "assistant: still fine"}},
      {"a single sentence gives only its head", "assistant", "All good.", {"assistant: All good."}},
      {"ten progress lines record eight",
       "assistant",
       repeated_lines("测试", 10),
       {"assistant: 测试 0", "assistant: 测试 1", "assistant: 测试 2", "assistant: 测试 3",
        "assistant: 测试 4", "assistant: 测试 5", "assistant: 测试 6", "assistant: 测试 7"}},
      {"a progress line with a credential records nothing at all",
       "assistant",
       "测试 password ok",
       {}},
      {"progress lines are collapsed and cut",
       "assistant",
       "  已   完成\t" + std::string(400, 'a'),
       {"assistant: 已 完成 " + std::string(295, 'a')}},
      {"twenty error lines record twelve",
       "tool",
       repeated_lines("error", 20),
       {"tool-result: error 0", "tool-result: error 1", "tool-result: error 2",
        "tool-result: error 3", "tool-result: error 4", "tool-result: error 5",
        "tool-result: error 6", "tool-result: error 7", "tool-result: error 8",
        "tool-result: error 9", "tool-result: error 10", "tool-result: error 11"}},
      {"git status lines are salient, plain ones not",
       "tool",
       "## main...origin/main\nhello\n?? new.txt\nOn branch main\n  3 Passed  \n",
       {"tool-result: ## main...origin/main", "tool-result: ?? new.txt",
        "tool-result: On branch main", "tool-result: 3 Passed"}},
      {"an authorization error is dropped",
       "tool",
       "error: Authorization header missing\nBearer token failed",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // The choice also fixes the prefix of the recorded lines, "assistant: " or "tool-result: ".
    if (c.kind == "assistant") {
      collect_assistant_text_evidence(lines, c.text);
    } else {
      collect_tool_output_evidence(lines, c.text);
    }
    EXPECT_EQ(lines, c.expected);
  }
}

// The name may stand under name, tool or function.name, and the arguments under arguments, input,
// args or parameters, as an object or as JSON text. A name that is present but not text yields
// nothing, even with a usable tool field beside it.
TEST(DigestFeeders, ToolCallsGiveCommandsAndFileChanges) {
  struct Case {
    std::string_view name;
    std::string call;
    // Empty for calls that leave no trace: a plain command such as echo hi, a tool that only
    // reads, a call without arguments, or a command that mentions a credential.
    Lines expected;
  };
  const Case cases[] = {
      {"a write with JSON text arguments",
       R"({"name":"Write","arguments":"{\"file_path\":\"a.txt\"}"})",
       {"file: write a.txt"}},
      {"a notable command",
       R"({"name":"Bash","input":{"command":"npm test"}})",
       {"command: npm test"}},
      {"a plain command", R"({"name":"Bash","input":{"command":"echo hi"}})", {}},
      {"a function object",
       R"({"function":{"name":"Edit","arguments":{"path":"src/x.rs"}}})",
       {"file: edit src/x.rs"}},
      {"a rename by target",
       R"({"tool":"Rename","args":{"target":"b.txt"}})",
       {"file: move b.txt"}},
      {"a name that is not text", R"({"name":7,"tool":"Write","input":{"path":"a"}})", {}},
      {"no arguments", R"({"name":"Write"})", {}},
      {"an array of calls, nested",
       R"([{"name":"Bash","input":{"cmd":"git status"}},[{"name":"Move","parameters":{"path":"c"}}]])",
       {"command: git status", "file: move c"}},
      {"a command with a secret",
       R"({"name":"Bash","input":{"command":"curl -H 'Authorization: x'"}})",
       {}},
      {"an unknown tool with a path", R"({"name":"Read","input":{"file_path":"a"}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // Nested arrays are walked in order, so one value can add several lines.
    collect_tool_call_evidence(lines, parse(c.call));
    EXPECT_EQ(lines, c.expected);
  }
  EXPECT_TRUE(is_write_operation("replace"));
  // "Edit" is refused here, although an Edit call in the table above still yields a file line.
  EXPECT_FALSE(is_write_operation("Edit"));
}

// One record format: its input, and what the collectors must hold after the last record.
struct Feed {
  std::string_view name;
  // A plain function pointer, so the feeders have to share this signature. Each call handles one
  // parsed record.
  void (*feeder)(DigestCollectors&, const json::Json&);
  std::vector<std::string> lines;
  std::vector<std::string> prompts;
  Lines evidence;
  // Reply text gathered since the last user prompt. "A." and "B" give "A.B" although a tool call
  // and its result lie between them.
  std::string tail;
};

TEST(DigestFeeders, EachSourceFeedsPromptsEvidenceAndTheTail) {
  // In the first feed the synthetic prompt <turn_aborted> is not recorded, yet it still ends the
  // reply: the tail is "tail B" alone, while both tails stay in the evidence. A tool result inside
  // a user record is evidence, not a prompt. A record that has no role or is not an object is
  // passed over.
  const Feed feeds[] = {
      {"kimi code",
       feed_kimi_digest_line,
       {R"({"type":"turn.prompt","origin":{"kind":"user"},"input":[{"type":"text","text":" fix "},{"type":"image","text":"no"},{"type":"text","text":"login"}]})",
        R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":"已修复。"}}})",
        R"({"type":"context.append_loop_event","event":{"type":"tool.call","display":{"command":"git push","kind":"file_io","operation":"write","path":"a.rs"}}})",
        R"({"type":"context.append_loop_event","event":{"type":"tool.call","args":{"command":"pytest -q"},"display":{"kind":"file_io","operation":"read","path":"b.rs"}}})",
        R"({"type":"context.append_loop_event","event":{"type":"tool.result","result":{"output":"2 passed"}}})",
        R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":"tail A"}}})",
        R"({"type":"turn.prompt","origin":{"kind":"user"},"input":[{"type":"text","text":"<turn_aborted>"}]})",
        R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":"tail B"}}})"},
       {"fix  login"},  // the pieces joined with one space, only the whole trimmed
       {"assistant: 已修复。", "command: git push", "file: write a.rs", "command: pytest -q",
        "tool-result: 2 passed", "assistant: tail A", "assistant: tail B"},
       "tail B"},
      {"ruroz",
       feed_ruroz_digest_line,
       {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"ship it"}]}})",
        R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"推送了"}]}})",
        R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":\"git log\"}"}})",
        R"({"type":"event_msg","payload":{"type":"patch_apply_end","path":"src/lib.rs"}})",
        R"({"type":"response_item","payload":{"type":"function_call_output","output":{"output":"test result: FAILED"}}})"},
       {"ship it"},
       {"assistant: 推送了", "command: git log", "file: edit src/lib.rs",
        "tool-result: test result: FAILED"},
       "推送了"},
      {"claude code",
       feed_claude_digest_line,
       {R"({"type":"user","message":{"role":"user","content":"add a test"}})",
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Done."},{"type":"tool_use","name":"Edit","input":{"file_path":"t.py"}}]}})",
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"1 failed"}]}})"},
       {"add a test"},
       {"assistant: Done.", "file: edit t.py", "tool-result: 1 failed"},
       "Done."},
      {"vintrel",
       feed_vintrel_digest_line,
       {R"({"user":"  first  "})", R"({"assistant":" 完成了 "})", R"({"assistant":"   "})",
        R"({"user":"second","assistant":"ok then"})"},
       {"first", "second"},
       {"assistant: 完成了", "assistant: ok then"},
       "ok then"},
      {"stored messages",
       feed_digest_message,
       {R"({"role":"User","text":"hello"})",
        R"({"role":"assistant","text":"A.","tool_calls":[{"name":"Bash","arguments":{"command":"cargo test"}}]})",
        R"({"role":"tool","text":"warning: unused"})", R"({"role":"assistant","text":"B"})",
        R"({"text":"no role"})", R"(["not an object"])"},
       {"hello"},
       {"assistant: A.", "command: cargo test", "tool-result: warning: unused", "assistant: B"},
       "A.B"},
  };
  for (const Feed& feed : feeds) {
    SCOPED_TRACE(feed.name);
    // Fresh for each format and then shared by its records, because the tail builds on earlier
    // ones.
    DigestCollectors c;
    for (const std::string& line : feed.lines) feed.feeder(c, parse(line));
    std::vector<std::string> prompts;
    // Leaves out the prompt numbers, which the first test covers.
    for (const auto& prompt : c.prompts) prompts.push_back(prompt.second);
    EXPECT_EQ(prompts, feed.prompts);
    EXPECT_EQ(c.evidence_lines, feed.evidence);
    EXPECT_EQ(c.tail_reply, feed.tail);
  }
}

// Whole lines go, not just the word that matched, and case is ignored. Blank lines and the
// remaining line ends stay, so the text around a removed line keeps its shape.
TEST(DigestFeeders, CredentialLinesAreLeftOutOfTexts) {
  EXPECT_TRUE(mentions_credential("export API_KEY=1"));
  EXPECT_TRUE(mentions_credential("Sorbel token"));
  EXPECT_FALSE(mentions_credential("bearer"));  // only with the space after it
  EXPECT_EQ(without_credential_lines("keep\nmy Password: x\n\nalso\n"), "keep\n\nalso\n");
  // A text made of a single credential line becomes empty.
  EXPECT_EQ(without_credential_lines("secret"), "");
}

}  // namespace
}  // namespace kelvane::session_handoff
