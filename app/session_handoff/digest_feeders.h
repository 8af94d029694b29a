// The feeders that pick prompts, evidence lines and the latest reply out of a source session's
// wire while it is read, and the evidence rules behind them.
//
// Every JSONL line or stored message of a wire passes through one feeder, which fills a
// `DigestCollectors`. The rules are plain substring tests against fixed word lists with fixed
// caps per source (8 lines per assistant text, 12 per tool output); any evidence line that
// mentions a credential word is dropped whole.
//
// clang-format off
//   DigestCollectors collectors;
//   VINTREL_TRY(collectors, for_each_json_line(wire, std::move(collectors),
//       [](const json::Json& line, DigestCollectors& c) { feed_claude_digest_line(c, line); }));
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::session_handoff {

namespace json = vintrel::json;

inline constexpr std::size_t kPromptChars = 500;
inline constexpr std::size_t kEvidenceChars = 300;
inline constexpr std::size_t kAssistantEvidenceLines = 8;
inline constexpr std::size_t kToolOutputEvidenceLines = 12;

inline constexpr std::string_view kAssistantLabel = "assistant";
inline constexpr std::string_view kToolResultLabel = "tool-result";
inline constexpr std::string_view kCommandLabel = "command";
inline constexpr std::string_view kFileLabel = "file";

struct DigestCollectors {
  std::vector<std::pair<std::uint64_t, std::string>> prompts;
  std::vector<std::string> evidence_lines;
  std::string tail_reply;
  std::uint64_t prompt_count = 0;
};

// Records a trimmed, non-synthetic prompt cut to 500 characters under the next number.
void push_prompt(DigestCollectors& collectors, std::string_view text);

// An engine-made message posing as a prompt: a context, plugin or abort block, or a reviewer's
// transcript.
[[nodiscard]] bool is_synthetic_prompt(std::string_view text);

// True when the ASCII-lowered text holds a credential word ("authorization", "bearer ",
// "api_key", "password", "secret", ...). Such text never leaves for a model.
[[nodiscard]] bool mentions_credential(std::string_view text);

// The text without the lines that mention a credential word.
[[nodiscard]] std::string without_credential_lines(std::string_view text);

// "{label}: {text}" with the text whitespace-collapsed and cut to 300 characters; nothing for an
// empty text or one that mentions a credential.
void push_evidence(std::vector<std::string>& lines, std::string_view label, std::string_view text);

// Up to eight lines holding a progress word, else the first and last sentence.
void collect_assistant_text_evidence(std::vector<std::string>& lines, std::string_view text);

// Up to twelve salient lines of git, test and build output.
void collect_tool_output_evidence(std::vector<std::string>& lines, std::string_view text);

// A notable command as "command", else a file-changing call ("Edit", "Write", "Move", ...) as
// "file: {operation} {path}".
void tool_call_evidence(std::vector<std::string>& lines, std::optional<std::string_view> tool,
                        const json::Json* arguments);

// Tool calls in any of the usual shapes: an array of calls, or a call object with its name under
// "name", "tool" or "function" and its arguments under "arguments", "args", "input",
// "parameters" or "function".
void collect_tool_call_evidence(std::vector<std::string>& lines, const json::Json& value);

// The first string "command", "cmd" or "script" (resp. "file_path", "path", "target") of an
// argument object, or of the object a JSON text argument holds.
[[nodiscard]] std::optional<std::string> command_from_args(const json::Json& arguments);
[[nodiscard]] std::optional<std::string> path_from_args(const json::Json& arguments);

[[nodiscard]] bool is_notable_command(std::string_view command);
[[nodiscard]] bool is_write_operation(std::string_view operation);

// The whitespace-separated words (Unicode white space) joined by one space.
[[nodiscard]] std::string collapse_whitespace(std::string_view text);
// The first `n` characters.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t n);

// One parsed line of each JSONL source, and one message value of a database source.
void feed_kimi_digest_line(DigestCollectors& collectors, const json::Json& line);
void feed_ruroz_digest_line(DigestCollectors& collectors, const json::Json& line);
void feed_claude_digest_line(DigestCollectors& collectors, const json::Json& line);
void feed_vintrel_digest_line(DigestCollectors& collectors, const json::Json& line);
void feed_digest_message(DigestCollectors& collectors, const json::Json& message);

}  // namespace kelvane::session_handoff
