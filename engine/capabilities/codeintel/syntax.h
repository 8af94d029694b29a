// The tree-sitter machinery shared by everything that reads source files: each language's two
// queries compiled once per process and reused, and a parse of a text with this thread's parser.
//
// A compiled query is immutable and may be run from any number of threads at once, each with
// its own cursor; compiling one costs far more than running it over a small file, so a project
// index that compiled it per file would spend most of its time there. A parser is not shared:
// each thread keeps its own.
//
// clang-format off
//   const CompiledQuery* query = symbols_query_of(Lang::Rust);  // null if it does not compile
//   std::optional<SyntaxTree> tree = parse_source(Lang::Rust, text);
//   TSQueryCursor* cursor = ...; ts_query_cursor_exec(cursor, query->query, tree->root());
// clang-format on
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/capabilities/codeintel/lang.h"

namespace vintrel::codeintel {

// A query compiled against its language's grammar, with the indexes of the captures its users
// look for (none when the query does not have that capture).
struct CompiledQuery {
  const TSQuery* query = nullptr;
  std::optional<std::uint32_t> definition;  // symbols queries
  std::optional<std::uint32_t> name;        // symbols queries
  std::optional<std::uint32_t> callee;      // calls queries
};

// The language's symbols query, compiled on first use; null when it does not compile against
// the grammar (then it is never tried again: the texts and grammars are fixed at build time).
[[nodiscard]] const CompiledQuery* symbols_query_of(Lang lang);
// The language's calls query, compiled on first use; null when the language has none or it does
// not compile.
[[nodiscard]] const CompiledQuery* calls_query_of(Lang lang);

// A parse tree; owns the tree, not the text it was parsed from.
class SyntaxTree {
 public:
  explicit SyntaxTree(TSTree* tree) : tree_(tree) {}
  [[nodiscard]] TSNode root() const { return ts_tree_root_node(tree_.get()); }

 private:
  struct Deleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
  };
  std::unique_ptr<TSTree, Deleter> tree_;
};

// `text` parsed whole with the language's grammar (no earlier tree, no time-out) on this
// thread's parser. None when the grammar cannot be installed, the text is longer than the
// runtime's 32-bit offsets, or the parser gives no tree.
[[nodiscard]] std::optional<SyntaxTree> parse_source(Lang lang, std::string_view text);

// The source text a node spans; empty when its range lies outside `text`.
[[nodiscard]] std::string_view node_text(TSNode node, std::string_view text);

// Runs `query` over `root` with a fresh cursor and calls `visit(const TSQueryMatch&)` for each
// match, in the order the cursor yields them.
template <class Visit>
void for_each_match(const TSQuery* query, TSNode root, Visit visit) {
  const std::unique_ptr<TSQueryCursor, decltype(&ts_query_cursor_delete)> cursor(
      ts_query_cursor_new(), ts_query_cursor_delete);
  ts_query_cursor_exec(cursor.get(), query, root);
  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor.get(), &match))
    visit(static_cast<const TSQueryMatch&>(match));
}

}  // namespace vintrel::codeintel
