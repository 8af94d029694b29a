/*
 * Compiles tree-sitter queries once per language for the whole process and parses text with a
 * parser kept per thread. The two query getters go through one cache of slots, each guarded by its
 * own once-flag, so compiling for one language does not hold up another. Parsing shares no state
 * between threads.
 */
#include "engine/capabilities/codeintel/syntax.h"

#include <array>
#include <limits>
#include <mutex>

namespace vintrel::codeintel {
namespace {

struct QueryDeleter {
  void operator()(TSQuery* query) const { ts_query_delete(query); }
};

// One language's compiled query, made once by whichever thread asks first.
struct QuerySlot {
  std::once_flag once;
  std::unique_ptr<TSQuery, QueryDeleter> owned;
  CompiledQuery compiled;
};

std::optional<std::uint32_t> capture_index(const TSQuery* query, std::string_view wanted) {
  const std::uint32_t count = ts_query_capture_count(query);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    const char* name = ts_query_capture_name_for_id(query, i, &length);
    if (std::string_view(name, length) == wanted) return i;
  }
  return std::nullopt;
}

// Callers that arrive during compilation wait in call_once, and its completion makes the slot's
// fields visible to them, so the read after it needs no lock. A missing query text or a failed
// compile also uses up the flag, leaving the query null for later calls.
const CompiledQuery* compiled(QuerySlot& slot, Lang lang, std::optional<std::string_view> text) {
  std::call_once(slot.once, [&] {
    if (!text) return;
    std::uint32_t error_offset = 0;
    TSQueryError error = TSQueryErrorNone;
    slot.owned.reset(ts_query_new(lang.grammar(), text->data(),
                                  static_cast<std::uint32_t>(text->size()), &error_offset, &error));
    if (!slot.owned) return;
    slot.compiled.query = slot.owned.get();
    // Capture ids are numbered per query, so names are resolved once here and users compare plain
    // integers for each match.
    slot.compiled.definition = capture_index(slot.owned.get(), "definition");
    slot.compiled.name = capture_index(slot.owned.get(), "name");
    slot.compiled.callee = capture_index(slot.owned.get(), "callee");
  });
  return slot.compiled.query != nullptr ? &slot.compiled : nullptr;
}

struct QueryCache {
  std::array<QuerySlot, Lang::kCount> symbols;
  std::array<QuerySlot, Lang::kCount> calls;
};

// Made on first use and never destroyed: a worker thread still parsing while the process exits
// must not find its query freed under it.
QueryCache& query_cache() {
  static QueryCache* const cache = new QueryCache;
  return *cache;
}

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};

}  // namespace

const CompiledQuery* symbols_query_of(Lang lang) {
  return compiled(query_cache().symbols[lang], lang, lang.symbols_query());
}

const CompiledQuery* calls_query_of(Lang lang) {
  return compiled(query_cache().calls[lang], lang, lang.calls_query());
}

std::optional<SyntaxTree> parse_source(Lang lang, std::string_view text) {
  // Without this check the narrowing cast below would wrap: a text of 4294967297 bytes would be
  // parsed as 1 byte.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The thread's parser serves all languages in turn, which is why the grammar is set again on
  // each call.
  thread_local std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), lang.grammar())) return std::nullopt;
  TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, text.data(),
                                        static_cast<std::uint32_t>(text.size()));
  if (tree == nullptr) {
    // A parse that gave up leaves the parser mid-document; the next one starts afresh.
    ts_parser_reset(parser.get());
    return std::nullopt;
  }
  return SyntaxTree(tree);
}

// The text must be the one the node was parsed from. In "int foo;" a node over bytes 4 to 7 yields
// "foo". The result is a view, valid only as long as that text.
std::string_view node_text(TSNode node, std::string_view text) {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  if (end < start || end > text.size()) return {};
  return text.substr(start, end - start);
}

}  // namespace vintrel::codeintel
