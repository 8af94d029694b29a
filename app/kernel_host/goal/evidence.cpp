/*
 * Turns a conversation into the bounded evidence a goal's evaluator reads, and recognises which
 * shell commands count as validations. Editing calls feed touched_paths_of_call as they start,
 * while collect_turn_evidence later walks a message snapshot, ties each tool message to its call
 * and files the outcome as a validation or a plain tool result. That choice rests on
 * validation_label, which splits the command, strips wrappers such as `sudo` or `timeout`, and
 * matches the remaining program against fixed tables. The caller owns the evidence and the turn
 * cursor and must store the returned cursor, or the same turns are gathered again.
 */
#include "app/kernel_host/goal/evidence.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::goal {
namespace {

using session_store::GoalEvidence;
using vintrel::json::Json;
using vintrel::kernel::Message;
using vintrel::kernel::Role;
using vintrel::kernel::ToolCall;

// Each leading assignment uses up one drop, so after nine of them the ninth still stands in front
// and the command gets no label.
constexpr std::size_t kMaxWrapperDrops = 8;

constexpr std::array<std::string_view, 5> kEditingTools = {
    "write_file", "edit_file", "search_replace", "parallel_edit_files", "create_file"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The view points into the string held by `object`, so it may be used only while that Json value
// lives.
std::optional<std::string_view> string_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

// At the cap new paths are dropped and the old ones stay. Paths are compared as plain text, so
// "a.cpp" and "./a.cpp" count as two.
void add_touched(std::vector<std::string>& touched, std::string_view path) {
  if (path.empty() || touched.size() >= kMaxTouchedFiles) return;
  if (std::find(touched.begin(), touched.end(), path) != touched.end()) return;
  touched.emplace_back(path);
}

// Keeps a list at kMaxRecentResults by dropping the oldest success first: a failure that is
// still unresolved is what the evaluator most needs to see.
template <class Entry>
void bound_results(std::vector<Entry>& entries) {
  // With 20 failures held, a newly added success is the only entry with `ok` set and is dropped at
  // once; a newly added failure pushes out the oldest failure instead.
  while (entries.size() > kMaxRecentResults) {
    auto oldest = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.ok; });
    entries.erase(oldest == entries.end() ? entries.begin() : oldest);
  }
}

// The call a tool message answers, in the nearest earlier message that carries it.
const ToolCall* find_tool_call(std::span<const Message> messages, std::size_t before,
                               std::string_view id) {
  // The test runs before the decrement, so index 0 is still searched and the unsigned index never
  // wraps; the message at `before` itself is left out.
  for (std::size_t i = before; i-- > 0;) {
    for (const ToolCall& call : messages[i].tool_calls) {
      if (call.id == id) return &call;
    }
  }
  return nullptr;
}

// Arguments that do not parse, or that lack a string "command", give no label, so the caller files
// the result as an ordinary tool result.
std::optional<std::string> bash_validation(std::string_view arguments) {
  const Json parsed = vintrel::json::parse_or_discarded(arguments);
  if (!parsed.is_object()) return std::nullopt;
  const auto command = string_member(parsed, "command");
  if (!command) return std::nullopt;
  return validation_label(*command);
}

// The words are views into `text`, and quotes mean nothing here: `sh -c "pytest -q"` yields
// `"pytest` and `-q"`, and command_program_name later takes the quote off the program.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool is_assignment(std::string_view word) {
  return word.find('=') != std::string_view::npos && !word.starts_with('-');
}

// Digits and dots with an optional final unit: "30", "1.5", "90s", "2m".
bool is_duration(std::string_view word) {
  // Only one unit letter is removed: "2m" leaves "2" and passes, "5ms" leaves "5m" and fails, and
  // "s" leaves nothing and fails.
  if (!word.empty() && std::string_view("smhd").find(word.back()) != std::string_view::npos) {
    word.remove_suffix(1);
  }
  if (word.empty()) return false;
  bool digit = false;
  for (char c : word) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.') {
      return false;
    }
  }
  // Dots alone are no number, so "." is refused.
  return digit;
}

// How many words `timeout` and its options and durations take at the front of `words`.
std::size_t timeout_prefix(std::span<const std::string_view> words) {
  // Starts after `timeout` itself. For `timeout -k 5 60s cargo test`, `-k` and its value move i to
  // 3, "60s" moves it to 4, and `cargo` ends the loop.
  std::size_t i = 1;
  while (i < words.size()) {
    const std::string_view word = words[i];
    if (word == "-s" || word == "-k" || word == "--signal" || word == "--kill-after") {
      i += 2;
    } else if (word.starts_with('-') || is_duration(word)) {
      i += 1;
    } else {
      break;
    }
  }
  // A trailing `-s` without its value moves i past the end; unclamped, the caller's subspan would
  // be out of range.
  return std::min(i, words.size());
}

// How many words the leading wrapper takes, or 0 when the first word is the program itself.
std::size_t wrapper_prefix(std::span<const std::string_view> words) {
  static constexpr std::array<std::string_view, 7> kPlainWrappers = {
      "npx", "sudo", "exec", "time", "bunx", "nohup", "command"};
  static constexpr std::array<std::string_view, 4> kShells = {"sh", "bash", "zsh", "dash"};
  static constexpr std::array<std::string_view, 4> kRunners = {"npm", "bun", "pnpm", "yarn"};
  // Reads words[0] unchecked, so the caller must pass at least one word. Testing for an assignment
  // before taking the program name keeps `PATH=/usr/bin/env` from being read as the program `env`.
  if (is_assignment(words[0])) return 1;
  const std::string_view program = command_program_name(words[0]);
  if (one_of(program, kPlainWrappers)) return 1;
  // Options and assignments go together with `env` in one drop: `env -i CI=1 pytest` takes three
  // words.
  if (program == "env") {
    std::size_t i = 1;
    while (i < words.size() && (words[i].starts_with('-') || is_assignment(words[i]))) ++i;
    return i;
  }
  const bool has_next = words.size() > 1;
  // A shell is a wrapper only in front of `-c`; in `bash build.sh` the shell stays the program,
  // which no table lists.
  if (one_of(program, kShells)) return has_next && words[1] == "-c" ? 2 : 0;
  // `pnpm exec vitest` loses two words and leaves `vitest`, while `npm run test` keeps `npm`,
  // because validation_label needs the package manager to read the script name.
  if (one_of(program, kRunners)) {
    return has_next && (words[1] == "exec" || words[1] == "dlx") ? 2 : 0;
  }
  if (program == "timeout") return timeout_prefix(words);
  return 0;
}

}  // namespace

void touched_paths_of_call(std::vector<std::string>& touched_files, std::string_view tool,
                           std::string_view arguments) {
  if (!one_of(tool, kEditingTools)) return;
  const Json parsed = vintrel::json::parse_or_discarded(arguments);
  if (!parsed.is_object()) return;
  if (auto path = string_member(parsed, "path")) add_touched(touched_files, *path);
  if (auto path = string_member(parsed, "file_path")) add_touched(touched_files, *path);
  const auto files = parsed.find("files");
  if (files == parsed.end() || !files->is_array()) return;
  for (const Json& file : *files) {
    if (!file.is_object()) continue;
    if (auto path = string_member(file, "path")) add_touched(touched_files, *path);
  }
}

std::uint64_t collect_turn_evidence(GoalEvidence& evidence, std::span<const Message> messages,
                                    std::uint64_t cursor) {
  std::uint64_t newest = cursor;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    // Compared with `cursor`, not `newest`: with cursor 4, the first message of turn 5 raises
    // `newest` to 5, and the later messages of that turn must still pass.
    if (!message.meta || message.meta->turn_id <= cursor) continue;
    const std::uint64_t turn_id = message.meta->turn_id;
    newest = std::max(newest, turn_id);
    if (message.role == Role::Assistant) {
      // An assistant message without text, such as one that only calls tools, gives no summary and
      // pushes out no older one; its calls are still found by find_tool_call.
      if (vintrel::utf8::trim(message.text).empty()) continue;
      auto& summaries = evidence.last_assistant_summaries;
      summaries.push_back(truncate_chars(message.text, kAssistantSummaryChars));
      if (summaries.size() > kMaxAssistantSummaries) summaries.erase(summaries.begin());
      continue;
    }
    if (message.role != Role::Tool || !message.tool_call_id) continue;
    // The search covers all earlier messages, including those at or before the cursor. A result
    // whose call is not found is skipped, since its tool name would be unknown.
    const ToolCall* call = find_tool_call(messages, i, *message.tool_call_id);
    if (call == nullptr) continue;
    std::string summary = truncate_chars(message.text, kToolSummaryChars);
    const bool ok = !message.is_error;
    std::optional<std::string> label;
    if (call->name == "bash") label = bash_validation(call->arguments);
    if (label) {
      evidence.recent_validations.push_back({std::move(*label), ok, std::move(summary), turn_id});
      bound_results(evidence.recent_validations);
    } else {
      evidence.recent_tool_results.push_back({call->name, ok, std::move(summary), turn_id});
      bound_results(evidence.recent_tool_results);
    }
  }
  return newest;
}

std::string evidence_json(const GoalEvidence& evidence) {
  return vintrel::json::dump(session_store::to_json(evidence));
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  const std::string_view head = vintrel::utf8::take_chars(text, n);
  // Equal byte sizes mean nothing was cut, so the text needs no separate character count.
  if (head.size() == text.size()) return std::string(text);
  std::string cut(head);
  cut += "…";
  return cut;
}

// Quotes go before the path is cut: `"/usr/bin/pytest"` becomes `pytest`, where a closing quote
// left in place would spoil the table match. The result is a view into `word`.
std::string_view command_program_name(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  const std::size_t slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::span<const std::string_view> strip_command_wrappers(std::span<const std::string_view> words) {
  // For `sudo CI=1 timeout 60s npx vitest run` the drops take 1, 1, 2 and 1 words and leave
  // `vitest run`. A lone `sudo` leaves an empty span, which callers must expect.
  for (std::size_t drops = 0; drops < kMaxWrapperDrops && !words.empty(); ++drops) {
    const std::size_t prefix = wrapper_prefix(words);
    if (prefix == 0) break;
    words = words.subspan(prefix);
  }
  return words;
}

std::optional<std::string> validation_label(std::string_view command) {
  // A compound line proves nothing about the one validation it contains.
  for (std::string_view separator : {"&&", "||", ";", "|"}) {
    // This is a plain text search, so a separator inside quotes also rules the command out:
    // `pytest -k "a|b"` gets no label.
    if (command.find(separator) != std::string_view::npos) return std::nullopt;
  }
  // `words` is a span over this vector, so the vector has to stay a named local for as long as
  // `words` is used.
  const std::vector<std::string_view> all = split_words(command);
  const std::span<const std::string_view> words = strip_command_wrappers(all);
  if (words.empty()) return std::nullopt;
  const std::string program(command_program_name(words[0]));
  // A missing second word becomes an empty view, which matches no table entry.
  const std::string_view second = words.size() > 1 ? words[1] : std::string_view();
  static constexpr std::array<std::string_view, 3> kGo = {"vet", "build", "test"};
  static constexpr std::array<std::string_view, 4> kCargo = {"clippy", "check", "build", "test"};
  static constexpr std::array<std::string_view, 6> kCheckers = {"tsc",    "jest",   "vitest",
                                                                "pytest", "eslint", "oxlint"};
  static constexpr std::array<std::string_view, 3> kPackageManagers = {"npm", "pnpm", "yarn"};
  static constexpr std::array<std::string_view, 5> kScripts = {"typecheck", "build", "check",
                                                               "test", "lint"};
  if (program == "go" && one_of(second, kGo)) return program + " " + std::string(second);
  if (program == "cargo" && one_of(second, kCargo)) return program + " " + std::string(second);
  if (one_of(std::string_view(program), kCheckers)) return program;
  // Other uses of prettier are not counted as validation. `words` is known to be non-empty here,
  // so begin() + 1 is valid.
  if (program == "prettier" &&
      std::find(words.begin() + 1, words.end(), std::string_view("--check")) != words.end()) {
    return "prettier --check";
  }
  if (one_of(std::string_view(program), kPackageManagers)) {
    // `npm run lint` and `npm lint` share the label "npm lint"; a bare `npm run` gives an empty
    // script and no label.
    const std::string_view script =
        second == "run" ? (words.size() > 2 ? words[2] : std::string_view()) : second;
    if (one_of(script, kScripts)) return program + " " + std::string(script);
  }
  return std::nullopt;
}

}  // namespace kelvane::goal
