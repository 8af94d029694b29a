// extract_calls: the call sites of one source text, each attributed to the function or method
// around it, before they are resolved to the definitions they call.
//
// clang-format off
//   std::vector<Symbol> symbols = *extract_symbols(Lang::Python, tree, text);
//   for (const RawCall& call : extract_calls(Lang::Python, tree, text, symbols)) ...
// clang-format on
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/codeintel/lang.h"
#include "engine/capabilities/codeintel/symbols.h"

namespace vintrel::codeintel {

class SyntaxTree;

struct RawCall {
  std::string caller;             // name of the enclosing function or method
  std::string callee;             // the called name
  std::uint32_t caller_line = 0;  // start line of the enclosing symbol
  std::uint32_t line = 0;         // 1-based line of the call

  friend bool operator==(const RawCall&, const RawCall&) = default;
};

// The calls of `tree` (a parse of `text`) in match order. A call belongs to the innermost
// Function or Method symbol around its line (the greatest start line; on a tie the later
// symbol); a call outside every function, and a call of the enclosing symbol's own name, is
// dropped. None for a language without a calls query or one that does not compile.
[[nodiscard]] std::vector<RawCall> extract_calls(Lang lang, const SyntaxTree& tree,
                                                 std::string_view text,
                                                 const std::vector<Symbol>& symbols);

}  // namespace vintrel::codeintel
