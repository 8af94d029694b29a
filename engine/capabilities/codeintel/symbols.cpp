/*
 * Turns source text into definition symbols by running the language's cached symbols query over a
 * syntax tree. The overload that takes only text parses it and passes the tree to the other, which
 * walks the matches and keeps those that have both captures and a byte range not seen before.
 */
#include "engine/capabilities/codeintel/symbols.h"

#include <unordered_set>

#include "engine/capabilities/codeintel/syntax.h"

namespace vintrel::codeintel {

std::optional<std::vector<Symbol>> extract_symbols(Lang lang, std::string_view text) {
  const std::optional<SyntaxTree> tree = parse_source(lang, text);
  if (!tree) return std::nullopt;
  return extract_symbols(lang, *tree, text);
}

std::optional<std::vector<Symbol>> extract_symbols(Lang lang, const SyntaxTree& tree,
                                                   std::string_view text) {
  const CompiledQuery* query = symbols_query_of(lang);
  if (query == nullptr || !query->definition || !query->name) return std::nullopt;

  std::vector<Symbol> symbols;
  std::unordered_set<std::uint64_t> seen;  // (start byte, end byte) of each definition kept
  for_each_match(query->query, tree.root(), [&](const TSQueryMatch& match) {
    // When a capture occurs twice in one match, the later node overwrites the earlier.
    std::optional<std::string_view> name;
    std::optional<TSNode> definition;
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& capture = match.captures[i];
      if (capture.index == *query->name) name = node_text(capture.node, text);
      if (capture.index == *query->definition) definition = capture.node;
    }
    if (!name || !definition) return;
    const std::uint32_t start_byte = ts_node_start_byte(*definition);
    const std::uint32_t end_byte = ts_node_end_byte(*definition);
    // Each offset fills its own 32-bit half, so different ranges cannot collide: bytes 16 to 40
    // become (16 << 32) | 40. The first match on a range decides the symbol's name.
    if (!seen.insert((static_cast<std::uint64_t>(start_byte) << 32) | end_byte).second) return;
    symbols.push_back(Symbol{
        .name = std::string(*name),
        .kind = ts_node_type(*definition),
        .start_line = ts_node_start_point(*definition).row + 1,
        .end_line = ts_node_end_point(*definition).row + 1,
        .start_byte = start_byte,
        .end_byte = end_byte,
    });
  });
  return symbols;
}

}  // namespace vintrel::codeintel
