#include "engine/capabilities/tools/bash/bash_syntax.h"

#include <cstdint>
#include <limits>
#include <utility>

extern "C" const TSLanguage* tree_sitter_bash();

namespace vintrel::tools::bash {
namespace {

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};

using ParserHandle = std::unique_ptr<TSParser, ParserDeleter>;

// This thread's parser with the bash grammar installed, or null when the grammar was refused.
TSParser* thread_parser() {
  thread_local ParserHandle parser;
  if (parser) return parser.get();
  ParserHandle fresh(ts_parser_new());
  if (!fresh || !ts_parser_set_language(fresh.get(), bash_language())) return nullptr;
  parser = std::move(fresh);
  return parser.get();
}

}  // namespace

std::string_view BashTree::text_of(TSNode node) const {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  if (start >= text_.size() || end <= start) return {};
  return std::string_view(text_).substr(start, end - start);
}

const TSLanguage* bash_language() {
  return tree_sitter_bash();
}

std::optional<BashTree> parse_bash(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  TSParser* parser = thread_parser();
  if (parser == nullptr) return std::nullopt;
  std::string owned(text);
  TSTree* tree = ts_parser_parse_string(parser, nullptr, owned.data(),
                                        static_cast<std::uint32_t>(owned.size()));
  if (tree == nullptr) {
    // A parse that gave up leaves the parser mid-document; the next one starts afresh.
    ts_parser_reset(parser);
    return std::nullopt;
  }
  return BashTree(tree, std::move(owned));
}

}  // namespace vintrel::tools::bash
