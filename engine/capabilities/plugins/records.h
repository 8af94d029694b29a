// What the plugin files have in common: the error of their readers and writers, and the strict
// reading of a JSON document whose records refuse a repeated key while its maps keep the last one.
//
// A record (a manifest, an entry of a state file) names its keys, so a key given twice there is
// a mistake in the file; a map (plugin key to entry, hook event to groups) is data, where a later
// entry replaces an earlier one. `parse_document` keeps the last of every repeated key and hands
// back every repetition with the path of its object; the reader refuses those that stand in one
// of its records.
//
// clang-format off
//   VINTREL_TRY(ParsedDocument parsed, parse_document(text));
//   for (const json::DuplicateKey& repeated : parsed.repeats)
//     if (repeated.object_path == "$") return Err(repeated.error);
// clang-format on
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_box.h"
#include "engine/toolkit/json_duplicates.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::plugins {

// A failed step (`context`, such as "parse /x/plugin.json") over what caused it.
struct PluginError {
  std::string context;
  std::string cause;

  // "context: cause", or the context alone when there is no cause.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const PluginError&, const PluginError&) = default;
};

// A document read with the last of each repeated key, and the repetitions it held.
struct ParsedDocument {
  json::Box document;
  std::vector<json::DuplicateKey> repeats;
};

// Parses one JSON document. Only space, tab, line feed and carriage return may stand around the
// value: a byte-order mark is refused like any other stray text.
[[nodiscard]] Result<ParsedDocument, json::JsonError> parse_document(std::string_view text);

// The file's whole text; none when its metadata cannot be read (it does not exist). Fails with the
// operating system's error text, or when the bytes are not UTF-8.
[[nodiscard]] Result<std::optional<std::string>, std::string>
read_text_if_present(const std::filesystem::path& file);

// The error of a value that fits none of the forms of `type`: "data did not match any variant of
// untagged enum PathOrList at $.skills".
[[nodiscard]] json::JsonError untagged_mismatch(std::string_view type, std::string_view path);

// True when `object_path` is an element of the array at `array_path` ("$.plugins[3]" of
// "$.plugins"), where repeated keys are refused as in any record.
[[nodiscard]] bool is_array_element_of(std::string_view object_path, std::string_view array_path);

// The first repeated key of `parsed` that its file refuses: one in the file's own object, or in
// (or below) an entry of its map under `map_key`. A key repeated in that map itself is no fault:
// the later entry wins.
[[nodiscard]] std::optional<json::JsonError> refused_map_repeat(const ParsedDocument& parsed,
                                                                std::string_view map_key);

// Succeeds when every one of `paths`, joined to `root`, stays within it (`confine_to_root`).
[[nodiscard]] Result<void, json::JsonError>
paths_within_root(const std::filesystem::path& root, const std::vector<std::string>& paths);

// The path as the messages of these files show it.
[[nodiscard]] std::string shown_path(const std::filesystem::path& path);

// True when `file` exists (its metadata can be read) and resolves inside `root`; a link leading out
// of the root is logged and counts as no file, so nothing outside a plugin is read as its own.
[[nodiscard]] bool entry_in_root(const std::filesystem::path& root,
                                 const std::filesystem::path& file);

// Reads the first of `candidates` (below `root`) whose entry exists, as `parse` reads its text;
// none when none exists inside the root. Later candidates are not looked at, even when the first
// one fails: with "read {path}" over the system's error, or "parse {path}" over the reader's.
template <class T>
[[nodiscard]] Result<std::optional<T>, PluginError>
load_first_present(const std::filesystem::path& root, std::span<const std::string_view> candidates,
                   const std::function<Result<T, json::JsonError>(std::string_view)>& parse) {
  for (std::string_view candidate : candidates) {
    const std::filesystem::path file = root / candidate;
    if (!entry_in_root(root, file)) continue;
    auto text = read_text_if_present(file);
    if (text && !*text) continue;
    if (!text) return Err(PluginError{"read " + shown_path(file), std::move(text).error()});
    auto parsed = parse(**text);
    if (!parsed) return Err(PluginError{"parse " + shown_path(file), parsed.error().message});
    return std::optional<T>(std::move(parsed).value());
  }
  return std::optional<T>{};
}

}  // namespace vintrel::plugins
