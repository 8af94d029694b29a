// skeleton: a compact outline of one source file for the model: a header that says how to jump
// into the file, the file's import lines, and one line per symbol with its first source line and
// the exact offset and limit that read it. read_file shows it in place of a large file's text.
//
// clang-format off
//   std::optional<std::string> outline = skeleton("src/lib.rs", text, "src/lib.rs");
//   // "[File skeleton: 10 lines, 1 symbols in src/lib.rs. Jump to ...]\n"
//   // "     1| use std::io;\n\n"
//   // "     3| fn main() {  // L3-10 → offset=3, limit=8\n"
// clang-format on
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::codeintel {

// The outline of `text`, whose language `path` selects (Lang::detect), naming the file as
// `display_path`. None when the path has no language, symbol extraction fails, or the text
// defines no symbol at all.
[[nodiscard]] std::optional<std::string>
skeleton(const std::filesystem::path& path, std::string_view text, std::string_view display_path);

}  // namespace vintrel::codeintel
