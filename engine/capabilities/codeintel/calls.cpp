#include "engine/capabilities/codeintel/calls.h"

#include <algorithm>

#include "engine/capabilities/codeintel/syntax.h"

namespace vintrel::codeintel {

std::vector<RawCall> extract_calls(Lang lang, const SyntaxTree& tree, std::string_view text,
                                   const std::vector<Symbol>& symbols) {
  std::vector<RawCall> calls;
  const CompiledQuery* query = calls_query_of(lang);
  if (query == nullptr || !query->callee) return calls;

  // Only functions and methods own calls.
  std::vector<const Symbol*> owners;
  for (const Symbol& symbol : symbols) {
    const SymbolKind kind = symbol_kind_for_node(symbol.kind);
    if (kind.tag == SymbolKind::Function || kind.tag == SymbolKind::Method) {
      owners.push_back(&symbol);
    }
  }
  if (owners.empty()) return calls;
  // By start line, ties in extraction order: scanning back from the last one that starts at or
  // before a call's line meets the innermost owner first, without a pass over every symbol.
  std::stable_sort(owners.begin(), owners.end(),
                   [](const Symbol* a, const Symbol* b) { return a->start_line < b->start_line; });

  for_each_match(query->query, tree.root(), [&](const TSQueryMatch& match) {
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& capture = match.captures[i];
      if (capture.index != *query->callee) continue;
      const std::uint32_t line = ts_node_start_point(capture.node).row + 1;
      const Symbol* owner = nullptr;
      auto after =
          std::upper_bound(owners.begin(), owners.end(), line,
                           [](std::uint32_t l, const Symbol* s) { return l < s->start_line; });
      while (after != owners.begin()) {
        --after;
        if ((*after)->end_line >= line) {
          owner = *after;
          break;
        }
      }
      if (owner == nullptr) continue;
      const std::string_view callee = node_text(capture.node, text);
      if (callee == owner->name) continue;  // a direct recursive call
      calls.push_back(RawCall{.caller = owner->name,
                              .callee = std::string(callee),
                              .caller_line = owner->start_line,
                              .line = line});
    }
  });
  return calls;
}

}  // namespace vintrel::codeintel
