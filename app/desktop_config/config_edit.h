// A line editor for "config.toml" that keeps the user's layout: it sets one string at a key path
// by changing only the text of that value, or by adding the one entry that is missing, and leaves
// every other byte of the file as it was. toml++ reads the file (config_toml.h) and gives the
// places of its values; no library here keeps formatting when it writes.
//
//   auto root = parse_config_toml(text);
//   const std::string_view path[] = {"desktop", "open-in-target-preferences", "global"};
//   auto edited = set_string(text, *root, path, "cursor");  // none: the place cannot be edited
//
// Each result is checked by reading it back (`set_string_checked`): an edit that would mean
// anything but the intended document is never written.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace kelvane::desktop_config {

// Byte offsets of the parser's positions (1-based lines, columns counted in characters).
class TextOffsets {
 public:
  explicit TextOffsets(std::string_view text);

  [[nodiscard]] std::optional<std::size_t> at(const toml::source_position& position) const;
  // The offset just past the line that holds `offset` (its line feed included).
  [[nodiscard]] std::size_t line_end(std::size_t offset) const;
  [[nodiscard]] std::size_t line_start(std::size_t offset) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

// `text` with the bytes from `from` to `to` replaced by `with`.
[[nodiscard]] std::string replaced(std::string_view text, std::size_t from, std::size_t to,
                                   std::string_view with);

// `text` with the string at `path` (tables, then the key) set to `value`: an existing value of
// any type is replaced where it stands; missing levels are added as inline tables, inside the
// deepest table that exists (after a standard table's own header, before an inline table's
// closing brace, among the top-level keys for the root); a level that is not a table is replaced
// by the inline tables. None when the place cannot be found on the text.
[[nodiscard]] std::optional<std::string> set_string(std::string_view text, const toml::table& root,
                                                    std::span<const std::string_view> path,
                                                    std::string_view value);

// The document `root` with the string at `path` set, as toml++ holds it.
[[nodiscard]] toml::table with_string(const toml::table& root,
                                      std::span<const std::string_view> path,
                                      std::string_view value);

// `set_string` when its result reads back as `with_string`; else the whole document as the TOML
// writer lays it out (every setting kept, comments and layout not).
[[nodiscard]] std::string set_string_checked(std::string_view text, const toml::table& root,
                                             std::span<const std::string_view> path,
                                             std::string_view value);

}  // namespace kelvane::desktop_config
