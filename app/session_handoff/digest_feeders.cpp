/*
 * Condenses a session, fed one log line or message at a time, into numbered prompts, short
 * labelled evidence lines and the assistant text since the last user message. There is one feeder
 * per log format plus one for message values; each picks out the text, calls and outputs of its
 * format and hands them to the shared collecting functions. Evidence lines all pass through
 * push_evidence, which collapses, filters and cuts them. The feeders share only the collectors
 * they are given, and input must arrive in conversation order, because prompt numbers and the
 * clearing of the tail reply depend on it.
 */
#include "app/session_handoff/digest_feeders.h"

#include <array>
#include <initializer_list>

#include "app/session_handoff/source_text.h"
#include "app/session_store/search_text.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

// Tested only at the start of a prompt, after leading whitespace, whereas kSyntheticMarkers count
// anywhere in it.
constexpr std::array<std::string_view, 3> kSyntheticOpenings = {
    "<recommended_plugins>", "<turn_aborted>", "<environment_context>"};
constexpr std::array<std::string_view, 3> kSyntheticMarkers = {
    "The following is the Ruroz agent history whose request action you are assessing",
    ">>> TRANSCRIPT START", ">>> APPROVAL REQUEST START"};

// Compared with lowered text, so entries must be lower case; one with a capital letter would never
// match. The same holds for kSalientLowerWords and kNotableCommandWords.
constexpr std::array<std::string_view, 8> kCredentialWords = {
    "authorization", "bearer ",  "api_key", "apikey",
    "access_token",  "password", "secret",  "sorbel"};

// Matched with case, unlike the credential words, which is why both "issue" and "Issue" are
// listed.
constexpr std::array<std::string_view, 33> kProgressWords = {
    "已",   "完成",    "修复",   "提交",   "合入", "推送", "未推送", "待",    "下一步",
    "决定", "测试",    "通过",   "失败",   "报错", "PR",   "MR",     "issue", "Issue",
    "分支", "release", "branch", "commit", "tag",  "v0.",  "feat/",  "M1",    "M2",
    "S1",   "S2",      "cargo",  "pnpm",   "npm",  "tauri"};

// The line break counts as a sentence end, so the head and tail taken from a trimmed reply each
// stay within one line.
constexpr std::array<std::string_view, 7> kSentenceEnds = {"。", "！", "？", ".", "!", "?", "\n"};

constexpr std::array<std::string_view, 18> kSalientWords = {
    "On branch", "Your branch", "nothing to commit",
    "modified:", "deleted:",    "untracked",
    "未推送",    "未提交",      "通过",
    "失败",      "提交",        "合入",
    "PR",        "MR",          "release/",
    "feat/",     "origin/",     "v0."};
constexpr std::array<std::string_view, 7> kSalientLowerWords = {
    "passed", "failed", "error", "warning", "commit", "merge", "pull request"};

constexpr std::array<std::string_view, 23> kNotableCommandWords = {
    "git ",          "cargo ",    "pnpm ",        "npm ",         "yarn ",         "tauri ",
    "vitest",        "pytest",    "curl ",        "gh ",          "hollect",       "rg ",
    "findstr ",      "ls ",       "dir ",         "pwd",          "get-childitem", "get-content",
    "select-string", "test-path", "resolve-path", "where-object", "select-object"};

// Whole operation names, compared exactly and with case, not searched for inside a longer text.
constexpr std::array<std::string_view, 7> kWriteOperations = {
    "edit", "move", "write", "create", "update", "rename", "replace"};

// The stated size of each list must equal its number of entries. A larger size would leave empty
// views at the end, and an empty view is found in every text, so each test would be true.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (const std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The first of `names` that the object has, present whatever its type.
const json::Json* first_present(const json::Json& value,
                                std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (const json::Json* member = find_member(value, name)) return member;
  }
  return nullptr;
}

// The first string member of `names` of an argument object, or of the object a JSON text holds.
std::optional<std::string> first_string_arg(const json::Json& arguments,
                                            std::initializer_list<std::string_view> names) {
  // Some arguments arrive as JSON text instead of an object. They are unpacked once: text that
  // holds another JSON string gives nothing, which also keeps the recursion to one level.
  if (arguments.is_string()) {
    const json::Json parsed = json::parse_or_discarded(arguments.get<std::string>());
    if (parsed.is_discarded() || parsed.is_string()) return std::nullopt;
    return first_string_arg(parsed, names);
  }
  for (const std::string_view name : names) {
    // A name whose value is not a string is passed over: {"command": ["ls"], "cmd": "pwd"} gives
    // "pwd" for the command names.
    if (const std::string* text = find_string(arguments, name)) return *text;
  }
  return std::nullopt;
}

// Tool names must match exactly. Any other tool gives no operation and so leaves no file evidence.
std::optional<std::string_view> file_operation(std::optional<std::string_view> tool) {
  if (!tool) return std::nullopt;
  if (*tool == "Edit" || *tool == "MultiEdit") return "edit";
  if (*tool == "Write") return "write";
  if (*tool == "Move" || *tool == "Rename") return "move";
  return std::nullopt;
}

// Operation and path are joined before push_evidence, so its filter and length limit apply to both
// as one text, such as "edit src/a.cpp".
void push_file_evidence(std::vector<std::string>& lines, std::string_view operation,
                        std::string_view path) {
  std::string text(operation);
  text += ' ';
  text += path;
  push_evidence(lines, kFileLabel, text);
}

// Calls `visit` with every trimmed, non-empty line of the text until it returns false.
template <class Visit>
void for_each_trimmed_line(std::string_view text, Visit visit) {
  for (const std::string_view raw : vintrel::text::split_lines(text)) {
    const std::string_view line = vintrel::utf8::trim(raw);
    if (line.empty()) continue;
    if (!visit(line)) return;
  }
}

// The earliest first occurrence of any sentence end, as the position just after it.
std::optional<std::size_t> head_end(std::string_view text) {
  std::optional<std::size_t> best;
  for (const std::string_view end : kSentenceEnds) {
    const std::size_t at = text.find(end);
    if (at == std::string_view::npos) continue;
    // The end mark itself stays in the head. Its size is in bytes, three for "。", so the cut falls
    // behind the whole character.
    const std::size_t after = at + end.size();
    if (!best || after < *best) best = after;
  }
  return best;
}

// Just after the latest last occurrence of a sentence end that does not finish the text.
std::optional<std::size_t> tail_start(std::string_view text) {
  std::optional<std::size_t> best;
  for (const std::string_view end : kSentenceEnds) {
    const std::size_t at = text.rfind(end);
    if (at == std::string_view::npos) continue;
    const std::size_t after = at + end.size();
    if (after == text.size()) continue;
    if (!best || after > *best) best = after;
  }
  return best;
}

// Called when a user message arrives, so that the tail holds only what the assistant said after
// it.
void clear_tail(DigestCollectors& collectors) {
  collectors.tail_reply.clear();
}

// Pieces of a reply are appended as they come, without a separator, while evidence is picked from
// each piece by itself.
void take_assistant_text(DigestCollectors& collectors, std::string_view text) {
  collect_assistant_text_evidence(collectors.evidence_lines, text);
  collectors.tail_reply += text;
}

}  // namespace

bool is_synthetic_prompt(std::string_view text) {
  const std::string_view start = vintrel::utf8::trim_start(text);
  for (const std::string_view opening : kSyntheticOpenings) {
    if (start.starts_with(opening)) return true;
  }
  return contains_any(text, kSyntheticMarkers);
}

// Only accepted prompts are counted, starting at 1: "hi", a blank text and "go on" become 1 and 2.
// The feeders clear the tail whether or not the prompt was accepted here.
void push_prompt(DigestCollectors& collectors, std::string_view text) {
  const std::string_view prompt = vintrel::utf8::trim(text);
  if (prompt.empty() || is_synthetic_prompt(prompt)) return;
  ++collectors.prompt_count;
  collectors.prompts.emplace_back(collectors.prompt_count, truncate_chars(prompt, kPromptChars));
}

bool mentions_credential(std::string_view text) {
  // The lowered copy is a temporary that lives until the end of this full expression, so the view
  // must not be kept in a variable.
  return contains_any(std::string_view(vintrel::text::ascii_lower(text)), kCredentialWords);
}

// Whole lines are dropped together with their line break: "a\npassword: x\nb" becomes "a\nb".
std::string without_credential_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // The bound includes text.size(), so the empty line after a final line break is still visited
  // and the loop ends through `last`.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!mentions_credential(line)) {
      out.append(line);
      if (!last) out += '\n';
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

void push_evidence(std::vector<std::string>& lines, std::string_view label, std::string_view text) {
  const std::string collapsed = collapse_whitespace(text);
  // The test runs on the full text before it is cut, so a word beyond the length limit still drops
  // the line.
  if (collapsed.empty() || mentions_credential(collapsed)) return;
  std::string line(label);
  line += ": ";
  line += truncate_chars(collapsed, kEvidenceChars);
  lines.push_back(std::move(line));
}

// Lines with a progress word come first, up to the limit. Only when there are none are the first
// sentence and the end of the text used instead: "Look here! All good. Bye" gives "Look here!" and
// "Bye".
void collect_assistant_text_evidence(std::vector<std::string>& lines, std::string_view text) {
  std::size_t progress_lines = 0;
  for_each_trimmed_line(text, [&](std::string_view line) {
    if (!contains_any(line, kProgressWords)) return true;
    push_evidence(lines, kAssistantLabel, line);
    // Counts matching lines, including those push_evidence refuses, so a refused line uses up a
    // place and also rules out the fallback below.
    return ++progress_lines < kAssistantEvidenceLines;
  });
  if (progress_lines > 0) return;

  const std::string_view trimmed = vintrel::utf8::trim(text);
  if (trimmed.empty()) return;
  const std::string_view head = trimmed.substr(0, head_end(trimmed).value_or(trimmed.size()));
  push_evidence(lines, kAssistantLabel, head);
  const std::string_view tail = trimmed.substr(tail_start(trimmed).value_or(0));
  // For a single sentence such as "Hello." no tail is found, the tail becomes the whole text, and
  // this comparison stops it from being listed twice.
  if (collapse_whitespace(tail) != collapse_whitespace(head)) {
    push_evidence(lines, kAssistantLabel, tail);
  }
}

// Keeps the first salient lines in output order and stops at the limit, so later lines of a long
// output are not looked at.
void collect_tool_output_evidence(std::vector<std::string>& lines, std::string_view text) {
  std::size_t salient = 0;
  for_each_trimmed_line(text, [&](std::string_view line) {
    const bool is_salient =
        line.starts_with("## ") || line.starts_with("?? ") || contains_any(line, kSalientWords) ||
        contains_any(std::string_view(vintrel::text::ascii_lower(line)), kSalientLowerWords);
    if (!is_salient) return true;
    push_evidence(lines, kToolResultLabel, line);
    return ++salient < kToolOutputEvidenceLines;
  });
}

std::optional<std::string> command_from_args(const json::Json& arguments) {
  return first_string_arg(arguments, {"command", "cmd", "script"});
}

std::optional<std::string> path_from_args(const json::Json& arguments) {
  return first_string_arg(arguments, {"file_path", "path", "target"});
}

// Matches anywhere in the command, so "cd app && git status" counts through "git ".
bool is_notable_command(std::string_view command) {
  return contains_any(std::string_view(vintrel::text::ascii_lower(command)), kNotableCommandWords);
}

bool is_write_operation(std::string_view operation) {
  for (const std::string_view known : kWriteOperations) {
    if (operation == known) return true;
  }
  return false;
}

// Forwards to the session store's function, so both places collapse whitespace by one rule.
std::string collapse_whitespace(std::string_view text) {
  return session_store::collapse_whitespace(text);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  return std::string(vintrel::utf8::take_chars(text, n));
}

// A notable command wins and ends the search. Any other command falls through to the file check,
// which needs a known tool name and a path.
void tool_call_evidence(std::vector<std::string>& lines, std::optional<std::string_view> tool,
                        const json::Json* arguments) {
  if (arguments == nullptr) return;
  if (const auto command = command_from_args(*arguments); command && is_notable_command(*command)) {
    push_evidence(lines, kCommandLabel, *command);
    return;
  }
  const auto operation = file_operation(tool);
  if (!operation) return;
  if (const auto path = path_from_args(*arguments)) push_file_evidence(lines, *operation, *path);
}

// Takes a list of calls or a single one, with the name and arguments either on the call itself or
// inside its "function" object. The inner object is consulted for each of the two only when the
// outer one has no such member.
void collect_tool_call_evidence(std::vector<std::string>& lines, const json::Json& value) {
  if (value.is_array()) {
    for (const json::Json& item : value) collect_tool_call_evidence(lines, item);
    return;
  }
  if (!value.is_object()) return;
  const json::Json* function = find_member(value, "function");
  const json::Json* name = first_present(value, {"name", "tool"});
  if (name == nullptr && function != nullptr) name = find_member(*function, "name");
  const json::Json* arguments = first_present(value, {"arguments", "args", "input", "parameters"});
  if (arguments == nullptr && function != nullptr) arguments = find_member(*function, "arguments");
  std::optional<std::string_view> tool;
  // The view points into `value`, which outlives the call below, so the name is not copied.
  if (name != nullptr && name->is_string()) tool = *name->get_ptr<const std::string*>();
  tool_call_evidence(lines, tool, arguments);
}

void feed_kimi_digest_line(DigestCollectors& collectors, const json::Json& line) {
  if (!line.is_object()) return;
  const std::string* type = find_string(line, "type");
  if (type == nullptr) return;
  // Prompts are looked for before the type check below, so they may come in a line of another type
  // than the loop events.
  if (const std::optional<std::string> prompt = kimi_user_prompt(line)) {
    push_prompt(collectors, *prompt);
    clear_tail(collectors);
    return;
  }
  if (*type != "context.append_loop_event") return;
  const std::string* event = string_at(line, {"event", "type"});
  if (event == nullptr) return;
  if (*event == "content.part") {
    if (const std::string* text = kimi_assistant_text(line)) take_assistant_text(collectors, *text);
  } else if (*event == "tool.call") {
    const json::Json* command = member_at(line, {"event", "display", "command"});
    // The arguments are the fallback only when the display has no command member at all; a display
    // command of another type is not replaced.
    if (command == nullptr) command = member_at(line, {"event", "args", "command"});
    if (command != nullptr && command->is_string() &&
        is_notable_command(command->get<std::string>())) {
      push_evidence(collectors.evidence_lines, kCommandLabel, command->get<std::string>());
    }
    const std::string* operation = string_at(line, {"event", "display", "operation"});
    const std::string* path = string_at(line, {"event", "display", "path"});
    // Not an alternative to the command above: one call can leave both a command line and a file
    // line. The operation is written as logged, so "create" stays "create".
    if (string_is(line, {"event", "display", "kind"}, "file_io") && operation != nullptr &&
        path != nullptr && is_write_operation(*operation)) {
      push_file_evidence(collectors.evidence_lines, *operation, *path);
    }
  } else if (*event == "tool.result") {
    if (const std::string* output = string_at(line, {"event", "result", "output"})) {
      collect_tool_output_evidence(collectors.evidence_lines, *output);
    }
  }
}

void feed_ruroz_digest_line(DigestCollectors& collectors, const json::Json& line) {
  if (!line.is_object()) return;
  if (is_ruroz_message(line, "user")) {
    push_prompt(collectors, ruroz_message_text(line));
    clear_tail(collectors);
  } else if (is_ruroz_message(line, "assistant")) {
    take_assistant_text(collectors, ruroz_message_text(line));
  }
  // Reached for message lines too, since the role checks above don't return.
  const json::Json* payload = find_member(line, "payload");
  const std::string* type = payload == nullptr ? nullptr : find_string(*payload, "type");
  if (type == nullptr) return;
  if (*type == "function_call" || *type == "custom_tool_call") {
    std::optional<std::string_view> name;
    if (const std::string* text = find_string(*payload, "name")) name = *text;
    // `name` views a string inside the payload. Without a name the call can still give command
    // evidence, but no file evidence.
    tool_call_evidence(collectors.evidence_lines, name,
                       first_present(*payload, {"arguments", "input", "args"}));
  } else if (*type == "patch_apply_end") {
    if (const std::string* path = find_string(*payload, "path")) {
      push_file_evidence(collectors.evidence_lines, "edit", *path);
    }
  } else if (*type == "function_call_output" || *type == "custom_tool_call_output" ||
             *type == "mcp_tool_call_end" || *type == "web_search_end" ||
             *type == "tool_search_output") {
    if (const json::Json* output = first_present(*payload, {"output", "content", "result"})) {
      collect_tool_output_evidence(collectors.evidence_lines, tool_output_text(*output));
    }
  }
}

void feed_claude_digest_line(DigestCollectors& collectors, const json::Json& line) {
  if (!line.is_object()) return;
  if (is_claude_role(line, "user")) {
    const std::string text = claude_line_text(line);
    // The Claude format carries tool results in user lines. One without text is no prompt and must
    // not clear the tail, but its blocks are still read below.
    if (!is_blank(text)) {
      push_prompt(collectors, text);
      clear_tail(collectors);
    }
  } else if (is_claude_role(line, "assistant")) {
    take_assistant_text(collectors, claude_line_text(line));
  }
  const json::Json* content = member_at(line, {"message", "content"});
  // Content may also be a plain string, which has no blocks to walk.
  if (content == nullptr || !content->is_array()) return;
  for (const json::Json& block : *content) {
    const std::string* type = find_string(block, "type");
    if (type == nullptr) continue;
    if (*type == "tool_use") {
      std::optional<std::string_view> name;
      if (const std::string* text = find_string(block, "name")) name = *text;
      tool_call_evidence(collectors.evidence_lines, name, find_member(block, "input"));
    } else if (*type == "tool_result") {
      if (const json::Json* output = find_member(block, "content")) {
        collect_tool_output_evidence(collectors.evidence_lines, tool_output_text(*output));
      }
    }
  }
}

// One line can hold both sides of a turn. The user side must come first, because clearing the tail
// afterwards would erase the reply from the same line.
void feed_vintrel_digest_line(DigestCollectors& collectors, const json::Json& line) {
  if (!line.is_object()) return;
  const std::string user = member_text(line, "user");
  if (!is_blank(user)) {
    push_prompt(collectors, user);
    clear_tail(collectors);
  }
  const std::string assistant = member_text(line, "assistant");
  const std::string_view reply = vintrel::utf8::trim(assistant);
  if (!reply.empty()) {
    collect_assistant_text_evidence(collectors.evidence_lines, assistant);
    collectors.tail_reply += reply;
  }
}

// Takes message values such as those built from the database sessions. For an assistant message
// the evidence from its text comes before that from its calls, and a message without a role is
// ignored.
void feed_digest_message(DigestCollectors& collectors, const json::Json& message) {
  if (!message.is_object()) return;
  const std::optional<std::string> role = message_role(message);
  if (!role) return;
  const std::string text = message_text(message);
  if (*role == "user") {
    if (!is_blank(text)) {
      push_prompt(collectors, text);
      clear_tail(collectors);
    }
  } else if (*role == "assistant") {
    collect_assistant_text_evidence(collectors.evidence_lines, text);
    if (const json::Json* calls = find_member(message, "tool_calls")) {
      collect_tool_call_evidence(collectors.evidence_lines, *calls);
    }
    collectors.tail_reply += text;
  } else if (*role == "tool") {
    collect_tool_output_evidence(collectors.evidence_lines, text);
  }
}

}  // namespace kelvane::session_handoff
