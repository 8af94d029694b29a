// search_replace: the agent's tool for project-wide renames.
//
// Every occurrence of a literal text (or of an RE2 regular expression, with "$1", "$name" and
// "${name}" expansion in the replacement) is replaced in every UTF-8 text file below a directory,
// optionally narrowed by a file glob. All matching files are read and transformed before the
// first one is written; each write replaces its file atomically. A literal search that is not
// found as written is tried again with the file's line endings, so a two-line search written with
// "\n" also matches a CRLF file. Binary files, files that are not UTF-8 and the noise folders of
// the search tools (node_modules, .git, the product's dot-directory, ...) are never touched.
//
//   registry.register_tool(std::make_shared<SearchReplaceTool>(dirs));
//   // {"search": "oldName", "replace": "newName", "glob": "*.ts"}
//   // -> "Replaced 'oldName' → 'newName': 3 replacements across 2 files.\n  src/a.ts (2 ..."
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/capabilities/product_dirs.h"
#include "engine/capabilities/tools/glob_matcher.h"
#include "engine/capabilities/world/world.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace re2 {
class RE2;
}

namespace vintrel::tools {

// The bytes of the files search_replace reads in one go: enough to keep the readers busy, little
// beside the new texts it holds until the writes. A file larger than this is read alone.
inline constexpr std::uint64_t kSearchReplaceWindowBytes = std::uint64_t{4} << 20;

// The file filter of search_replace. "\" counts as "/", "*" also crosses "/". A pattern without
// "/" is matched against a file's name, one with "/" against its path below the search root.
class FileGlob {
 public:
  // The glob compiler's text on failure.
  [[nodiscard]] static Result<FileGlob, std::string> create(std::string_view pattern);

  [[nodiscard]] bool is_match(const std::filesystem::path& file,
                              const std::filesystem::path& root) const;

 private:
  FileGlob(GlobMatcher matcher, bool has_slash)
      : matcher_(std::move(matcher)), has_slash_(has_slash) {}

  GlobMatcher matcher_;
  bool has_slash_;
};

// A file's new text and the number of replacements made in it.
struct Replacement {
  std::string text;
  std::size_t count = 0;

  friend bool operator==(const Replacement&, const Replacement&) = default;
};

// Refuses a regex replacement that names a capture group `regex` does not have, with the text
// "search_replace: `replace` refers to capture group `{}`, which the pattern does not have (write
// ${1}_x to put text after a group, $$ for a literal $)." A reference to an unknown group would
// otherwise insert nothing and silently delete every match.
[[nodiscard]] Result<void, std::string> check_replacement(const re2::RE2& regex,
                                                          std::string_view replace);

// Replaces every non-overlapping match of `regex` (or, when it is null, every occurrence of
// `search`, adapted to the content's line endings when it is not found as written) in `content`.
// None when nothing matches or the new text equals the old. In `replace`, "$" and digits (only
// the digits, as in Perl, sed and JavaScript: "$1_v2" is group 1 then "_v2"), "$" and a name
// (letters, digits and "_", not starting with a digit), or either in braces insert that group's
// text; "$$" inserts "$". A group that took no part inserts nothing, as does one the pattern
// lacks (which `check_replacement` refuses first).
[[nodiscard]] std::optional<Replacement> replace_in(std::string_view content, const re2::RE2* regex,
                                                    std::string_view search,
                                                    std::string_view replace);

class SearchReplaceTool final : public kernel::Tool {
 public:
  // Reads and writes through an unconfined `LocalFs` unless `fs` is given.
  explicit SearchReplaceTool(capabilities::ProductDirs dirs,
                             std::shared_ptr<const world::FileSystem> fs = nullptr);

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Every call needs approval.
  bool risk(std::string_view arguments) const override;
  bool parallel_safe(std::string_view arguments) const override;
  // An always-allow answer covers every call.
  std::string always_grant_scope(std::string_view arguments) const override;
  // Only the working directory of `context` is used.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  // The work of `execute`, every text it read and built let go when it returns.
  kernel::ToolResult replace_in_files(std::string_view arguments,
                                      const kernel::ToolContext& context) const;

  capabilities::ProductDirs dirs_;
  std::shared_ptr<const world::FileSystem> fs_;
};

}  // namespace vintrel::tools
