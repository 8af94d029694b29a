// Tool-argument repair: turns the argument text a model produced for a tool call into text the
// tool can parse, without ever failing.
//
// Models get the JSON of tool arguments wrong in a handful of recurring ways: Windows paths with
// single backslashes, Markdown fences around the object, apostrophes for quotes, missing or
// trailing commas, unquoted keys, raw control characters in strings, a missing closing brace,
// file contents with unescaped quotes. `repair_tool_args` tries, in order, a Windows-path pre-pass
// and the strict parse, the textual repairer `repair_json`, and lenient field extractors; the
// first that gives JSON wins, and when none does the text comes back as it was received.
//
//   std::string arguments = repair_tool_args("write_file", R"({"path": "C:\new\a.txt"})");
//   // {"path": "C:\\new\\a.txt"}: the parsed path keeps its two separators
//
// Everything here is a pure text transformation; each pass is one linear scan. Texts longer than
// `kMaxRepairBytes` are never changed, which bounds the work per call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vintrel::arg_repair {

// Argument texts longer than this are passed through untouched.
inline constexpr std::size_t kMaxRepairBytes = 524288;

// Objects built here serialize with their keys in ascending order, so they are held in the
// key-sorted JSON type rather than the insertion-ordered `json::Json`.
using SortedJson = nlohmann::json;

// The whole repair strategy for one call of `tool_name`. The result is valid JSON unless the text
// was too long or nothing helped; then it is `arguments` unchanged.
[[nodiscard]] std::string repair_tool_args(std::string_view tool_name, std::string_view arguments);

// The textual repair passes; the result may still not be valid JSON.
[[nodiscard]] std::string repair_json(std::string_view text);

// The key/value pairs that can be picked out of `text`, later values replacing earlier ones;
// possibly an empty object. Nested objects and arrays come out as cut-off strings.
[[nodiscard]] SortedJson extract_json_fields(std::string_view text);

// The arguments of an edit_file call, as an object with `file_path`, `old_string`, `new_string`
// and `replace_all`; none when the three text keys cannot all be found in order.
[[nodiscard]] std::optional<SortedJson> extract_edit_file_args(std::string_view text);

// The arguments of a `task` call in the multi-task shape {"tasks": [...]}; none when no task
// with a description and a prompt can be found.
[[nodiscard]] std::optional<SortedJson> extract_task_args(std::string_view text);

// The value of the raw text of a string literal: the escapes of quote, slash, backslash, b, f, n,
// r and t are decoded; every other pair, \u included, stays as its two characters.
[[nodiscard]] std::string unescape_json_lenient(std::string_view raw);

// True when `text` is one JSON document (any value).
[[nodiscard]] bool parses_as_json(std::string_view text);

// Values parsed to be rewritten may nest no deeper than this: serializing a value recurses once
// per level, and a model can send an array nested a hundred thousand deep.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses `text`; none when it is not JSON or nests deeper than `kMaxJsonDepth`.
[[nodiscard]] std::optional<SortedJson> parse_json(std::string_view text);

// Compact serialization (keys in ascending order; invalid UTF-8 becomes U+FFFD).
[[nodiscard]] std::string dump_sorted(const SortedJson& value);

}  // namespace vintrel::arg_repair
