/*
 * Sets one string in a TOML text by splicing bytes at places taken from the parsed tree.
 * `set_string` walks the key path down the tree until a key is missing or a value has to be
 * replaced, `TextOffsets` turns the parser's positions into byte offsets, and the local helpers
 * build the new entry and choose where it goes. `set_string_checked` parses the result and
 * compares it with a tree changed separately by `with_string`. `root` must be the parse of exactly
 * the `text` passed with it, or the positions point at the wrong bytes.
 */
#include "app/desktop_config/config_edit.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "app/desktop_config/config_toml.h"
#include "engine/toolkit/toml_text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::desktop_config {
namespace {

std::string inserted(std::string_view text, std::size_t at, std::string_view with) {
  return replaced(text, at, at, with);
}

// `text` ending in a line break, so a line can follow it.
std::string with_final_break(std::string_view text) {
  std::string out(text);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  return out;
}

// "a = { b = { c = \"v\" } }" for the keys a, b, c.
std::string entry_text(std::span<const std::string_view> keys, std::string_view value) {
  // Writes the front key and recurses on the rest, so `keys` must hold at least one element.
  std::string out = vintrel::toml_text::key(keys.front()) + " = ";
  if (keys.size() == 1) return out + vintrel::toml_text::basic_string(value);
  return out + "{ " + entry_text(keys.subspan(1), value) + " }";
}

std::string dotted(std::span<const std::string_view> keys) {
  std::string out;
  for (const std::string_view key : keys) {
    if (!out.empty()) out += '.';
    out += vintrel::toml_text::key(key);
  }
  return out;
}

// Whether the line at `offset` is the header "[path]" (blanks and a comment aside).
bool is_header_of(std::string_view text, const TextOffsets& offsets, std::size_t offset,
                  std::span<const std::string_view> path) {
  const std::size_t start = offsets.line_start(offset);
  std::string_view line = text.substr(start, offsets.line_end(offset) - start);
  // Without a '#', `find` gives npos and the whole line stays. "[ desktop . x ]  # mine" is
  // compacted to "[desktop.x]" for the comparison below.
  line = line.substr(0, line.find('#'));
  std::string compact;
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  return compact == "[" + dotted(path) + "]";
}

// Tells what is written under headers from what is written as a value. An array such as `[{ a = 1
// }]` also holds only tables, but its first element is inline, so it counts as a value. The
// emptiness test has to precede `front()`.
bool is_standard_table(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table != nullptr) return !table->is_inline();
  const toml::array* array = node.as_array();
  return array != nullptr && !array->empty() && array->is_array_of_tables() &&
         !array->front().as_table()->is_inline();
}

// The entry added among the top-level keys: after the last top-level key-value line, else
// before the first table header, else at the end.
std::optional<std::string> add_top_level(std::string_view text, const toml::table& root,
                                         const TextOffsets& offsets, std::string_view entry) {
  // The table iterates in key order, not in text order, so the furthest value and the nearest
  // header are found by max and min over all entries.
  std::optional<std::size_t> last_value_end;
  std::optional<std::size_t> first_header;
  for (const auto& [key, node] : root) {
    if (is_standard_table(node)) {
      if (const auto begin = offsets.at(node.source().begin)) {
        first_header = std::min(first_header.value_or(*begin), *begin);
      }
      continue;
    }
    const auto end = offsets.at(node.source().end);
    if (!end) return std::nullopt;
    last_value_end = std::max(last_value_end.value_or(*end), *end);
  }
  const std::string line = std::string(entry) + "\n";
  if (last_value_end) {
    // Measured from the end of the value, so a value spanning several lines is passed completely
    // before the new line goes in.
    const std::size_t after = offsets.line_end(*last_value_end);
    if (after == text.size()) return with_final_break(text) + line;
    return inserted(text, after, line);
  }
  // The entry has to stand above the first header; below it, the key would belong to that header's
  // table.
  if (first_header) return inserted(text, offsets.line_start(*first_header), line);
  return with_final_break(text) + line;
}

// The entry added to a table that exists: before an inline table's closing brace, or on the line
// after a standard table's header; a table made only by its sub-tables' headers gets a header of
// its own at the end.
std::optional<std::string> add_to_table(std::string_view text, const toml::table& table,
                                        std::span<const std::string_view> table_path,
                                        const TextOffsets& offsets, std::string_view entry) {
  if (table.is_inline()) {
    const auto begin = offsets.at(table.source().begin);
    const auto end = offsets.at(table.source().end);
    if (!begin || !end || *end <= *begin) return std::nullopt;
    // The end position lies just past the brace, hence the search from `*end - 1`. In `{ a = 1 }`
    // the brace is at 8 and the trimmed part is 7 bytes long, so bytes 7 to 8 become `, b = "x" `
    // and the result is `{ a = 1, b = "x" }`.
    const std::size_t close = text.rfind('}', *end - 1);
    if (close == std::string_view::npos || close < *begin) return std::nullopt;
    const std::string_view before = vintrel::utf8::trim_end(text.substr(*begin, close - *begin));
    const std::string separator = table.empty() ? " " : ", ";
    return replaced(text, *begin + before.size(), close, separator + std::string(entry) + " ");
  }
  const std::string line = std::string(entry) + "\n";
  // A table that exists only through "[a.b]" has no "[a]" line to match, so it falls through to
  // the new header at the end. TOML allows a parent table to be defined after its child.
  if (const auto begin = offsets.at(table.source().begin);
      begin && is_header_of(text, offsets, *begin, table_path)) {
    const std::size_t after = offsets.line_end(*begin);
    if (after == text.size()) return with_final_break(text) + line;
    return inserted(text, after, line);
  }
  std::string out = with_final_break(text);
  if (!out.empty()) out += '\n';
  return out + "[" + dotted(table_path) + "]\n" + line;
}

}  // namespace

// Keeps a view, not a copy, so `text` must outlive the object. "a\nb" gives the line starts 0 and
// 2.
TextOffsets::TextOffsets(std::string_view text) : text_(text) {
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts_.push_back(i + 1);
  }
}

std::string replaced(std::string_view text, std::size_t from, std::size_t to,
                     std::string_view with) {
  std::string out(text.substr(0, from));
  out += with;
  out += text.substr(to);
  return out;
}

std::optional<std::size_t> TextOffsets::at(const toml::source_position& position) const {
  if (position.line == 0 || position.line > line_starts_.size() || position.column == 0) {
    return std::nullopt;
  }
  std::size_t offset = line_starts_[position.line - 1];
  for (toml::source_index column = 1; column < position.column; ++column) {
    // A column may land on the line feed or the end of the text, but not beyond it. In `é = 1`,
    // column 2 is byte offset 2, since the first character takes two bytes. The minimum step of 1
    // keeps the walk moving.
    if (offset >= text_.size() || text_[offset] == '\n') return std::nullopt;
    offset += std::max<std::size_t>(vintrel::utf8::decode_at(text_, offset).length, 1);
  }
  return offset;
}

std::size_t TextOffsets::line_end(std::size_t offset) const {
  const std::size_t feed = text_.find('\n', offset);
  return feed == std::string_view::npos ? text_.size() : feed + 1;
}

std::size_t TextOffsets::line_start(std::size_t offset) const {
  // Searching from `offset - 1` assigns a line feed to the line it ends; offset 0 is handled apart
  // because the subtraction would wrap around.
  const std::size_t feed = offset == 0 ? std::string_view::npos : text_.rfind('\n', offset - 1);
  return feed == std::string_view::npos ? 0 : feed + 1;
}

std::optional<std::string> set_string(std::string_view text, const toml::table& root,
                                      std::span<const std::string_view> path,
                                      std::string_view value) {
  if (path.empty()) return std::nullopt;
  const TextOffsets offsets(text);
  const toml::table* table = &root;
  for (std::size_t depth = 0; depth < path.size(); ++depth) {
    const toml::node* node = table->get(path[depth]);
    if (node == nullptr) {
      // With path a, b, c and only table a present, `depth` is 1: the entry is `b = { c = "v" }`
      // and the table's own path is the first key.
      const std::string entry = entry_text(path.subspan(depth), value);
      if (table == &root) return add_top_level(text, root, offsets, entry);
      return add_to_table(text, *table, path.first(depth), offsets, entry);
    }
    const bool last = depth + 1 == path.size();
    if (!last && node->is_table()) {
      table = node->as_table();
      continue;
    }
    // The value itself, or a level that is not a table: replaced where it stands.
    const auto begin = offsets.at(node->source().begin);
    const auto end = offsets.at(node->source().end);
    if (!begin || !end || *end < *begin) return std::nullopt;
    // For path a, b on `a = 1`, the 1 is replaced by `{ b = "v" }`.
    const std::string with = last ? vintrel::toml_text::basic_string(value)
                                  : "{ " + entry_text(path.subspan(depth + 1), value) + " }";
    return replaced(text, *begin, *end, with);
  }
  // Not reached with a non-empty path: the last key is either missing or replaced, and both cases
  // return above.
  return std::nullopt;
}

toml::table with_string(const toml::table& root, std::span<const std::string_view> path,
                        std::string_view value) {
  toml::table out = root;
  toml::table* table = &out;
  for (std::size_t depth = 0; depth + 1 < path.size(); ++depth) {
    toml::table* next = (*table)[path[depth]].as_table();
    if (next == nullptr) {
      toml::table fresh;
      // Marked inline so that the TOML writer prints the new level as braces and not as a section
      // of its own.
      fresh.is_inline(true);
      table->insert_or_assign(path[depth], std::move(fresh));
      next = (*table)[path[depth]].as_table();
    }
    table = next;
  }
  // `path` must not be empty here, since `back()` needs an element.
  table->insert_or_assign(path.back(), std::string(value));
  return out;
}

std::string set_string_checked(std::string_view text, const toml::table& root,
                               std::span<const std::string_view> path, std::string_view value) {
  const toml::table expected = with_string(root, path, value);
  if (std::optional<std::string> edited = set_string(text, root, path, value)) {
    // Reading the edit back catches both a text that no longer parses and one where the entry
    // landed in the wrong table.
    auto reread = parse_config_toml(*edited);
    if (reread && *reread == expected) return std::move(*edited);
  }
  // Also taken when `set_string` finds no place for the edit.
  std::ostringstream whole;
  whole << expected << '\n';
  return whole.str();
}

}  // namespace kelvane::desktop_config
