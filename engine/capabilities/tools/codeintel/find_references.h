// find_references: the lines of the files under a directory that hold a name as a whole word.
//
// A textual search: no parsing, no index, every language. The walk keeps to the search engine's
// ignore rules (hidden names, .gitignore and .ignore files, the repository's and the user's
// excludes); files that cannot be read or are not UTF-8 are passed over, and so are files larger
// than `max_file_bytes`, which the answer counts. A line matches when the name occurs in it with
// no letter, digit (both in the Unicode sense) or underscore right before or after; it gives one
// entry "  {file}:{line}: {trimmed content}", the content cut to 300 characters. The answer holds
// at most 200 entries, in walk order, and says so when it reached them.
//
// The walk hands its files over as it finds them, several threads read and scan them, and the
// entries are taken in walk order, so the answer is the one a single thread gives; the walk and
// the scanners stop once the entries are complete.
//
// clang-format off
//   registry.register_tool(std::make_shared<FindReferencesTool>());
//   // {"symbol":"render","path":"src"} ->
//   // "References for 'render' in src:\n\nUSAGES (2):\n  a.rs:3: render();\n  b.rs:9: fn render() {}"
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/cancel.h"

namespace vintrel::tools {

struct ReferenceLimits {
  std::size_t max_entries = 200;
  std::size_t max_content_chars = 300;
  // Larger files are not read.
  std::uint64_t max_file_bytes = 8ULL << 20;
  // Threads scanning files; 0 for as many as the machine has cores.
  std::size_t threads = 0;
};

// The answer of one search below `root` (a directory or one file) for `symbol`, headed by
// `label`. Not an error when nothing matches; the caller has checked that `root` exists.
[[nodiscard]] std::string find_references(const std::filesystem::path& root, std::string_view label,
                                          std::string_view symbol, const ReferenceLimits& limits,
                                          const CancellationToken& cancel);

class FindReferencesTool final : public kernel::Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;
};

}  // namespace vintrel::tools
