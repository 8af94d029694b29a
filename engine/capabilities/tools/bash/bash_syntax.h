// parse_bash: a bash command line as a tree-sitter syntax tree, for questions that need the
// shell's own grammar (which words are commands, which characters are redirections) rather than
// the quoting-aware word splitting of command_split.h.
//
// Each thread keeps one parser with the bash grammar, created on its first use and reused, so a
// parse costs no set-up and no two threads share a parser.
//
//   std::optional<BashTree> tree = parse_bash("cat a.txt | wc -l");
//   if (!tree || ts_node_has_error(tree->root())) return false;
//   TSNode pipeline = ts_node_named_child(tree->root(), 0);
//   std::string_view kind = ts_node_type(pipeline);  // "pipeline"
//   std::string_view text = tree->text_of(pipeline);  // "cat a.txt | wc -l"
#pragma once

#include <tree_sitter/api.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vintrel::tools::bash {

// A syntax tree together with the text it was parsed from.
class BashTree {
 public:
  BashTree(TSTree* tree, std::string text) : tree_(tree), text_(std::move(text)) {}

  TSNode root() const { return ts_tree_root_node(tree_.get()); }
  // The source text that `node` spans.
  std::string_view text_of(TSNode node) const;
  const std::string& text() const { return text_; }

 private:
  struct Deleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
  };

  std::unique_ptr<TSTree, Deleter> tree_;
  std::string text_;
};

// Visits `root` and every node below it in pre-order (written order) until `visit` returns
// false; false when it did. A cursor instead of recursion: a deeply nested command must not
// exhaust the thread's stack.
template <class Visit>
bool visit_preorder(TSNode root, Visit visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  bool all = true;
  for (bool more = true; more;) {
    if (!visit(ts_tree_cursor_current_node(&cursor))) {
      all = false;
      break;
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return all;
}

// The bash grammar; never null.
[[nodiscard]] const TSLanguage* bash_language();

// `text` parsed from scratch with this thread's parser. None when the grammar cannot be installed
// in the parser (it is tried again on the next call) or the parser gives no tree.
[[nodiscard]] std::optional<BashTree> parse_bash(std::string_view text);

}  // namespace vintrel::tools::bash
