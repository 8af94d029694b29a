// extract_symbols: the definitions of one source text (functions, classes, types and so on),
// found by parsing it with its language's grammar and running the language's symbols query.
// The single source of symbols for the file skeleton, the symbol tools and the project index.
//
// clang-format off
//   std::optional<std::vector<Symbol>> symbols = extract_symbols(Lang::Python, text);
//   if (!symbols) ...                      // the parsing machinery failed: fall back
//   for (const Symbol& s : *symbols) ...   // s.name "f", s.kind "function_definition", lines 1-based
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/codeintel/lang.h"

namespace vintrel::codeintel {

class SyntaxTree;

// One definition found in a text. Owns its texts; nothing refers back into the parse tree.
struct Symbol {
  std::string name;              // the source text of the `name` capture
  std::string kind;              // the node type of the `definition` capture ("function_item")
  std::uint32_t start_line = 0;  // 1-based line of the definition's start
  std::uint32_t end_line = 0;    // 1-based line holding the definition's last character
  std::uint32_t start_byte = 0;  // offset of the definition's start in the text
  std::uint32_t end_byte = 0;    // offset just past the definition's end

  friend bool operator==(const Symbol&, const Symbol&) = default;
};

// The definitions of `text` in the order the query yields them (document order), one per
// definition node: a later match on the same (start byte, end byte) is dropped, so an export
// statement and the function inside it are two symbols. Empty when the text defines nothing;
// none when the grammar cannot be installed, the text cannot be parsed, or the symbols query
// does not compile or lacks the `definition` or `name` capture.
[[nodiscard]] std::optional<std::vector<Symbol>> extract_symbols(Lang lang, std::string_view text);

// The same from `tree`, a parse of `text` with the language's grammar (syntax.h), for a caller
// that runs more than one query over one parse.
[[nodiscard]] std::optional<std::vector<Symbol>> extract_symbols(Lang lang, const SyntaxTree& tree,
                                                                 std::string_view text);

}  // namespace vintrel::codeintel
