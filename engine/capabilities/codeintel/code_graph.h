// CodeGraph: the call graph of one project: one node per extracted symbol, directed call edges
// stored in both directions, and indexes by name and by file.
//
// The code index builds a graph from scratch through `add_symbol` and `add_edge`, then shares it
// read-only (std::shared_ptr<const CodeGraph>) with any number of threads, which only query it.
// A built graph is never changed; a change in the project gives a new graph.
//
// clang-format off
//   CodeGraph graph;
//   const std::uint64_t f = CodeGraph::make_id("/p/a.rs", "f", 1);
//   graph.add_symbol({.name = "f", .file = "/p/a.rs", .kind = {SymbolKind::Function}, .id = f, .line = 1, .end_line = 3});
//   graph.add_edge(f, {.other = g, .line = 2});
//   for (auto [id, depth] : graph.reachable(g, 3, Direction::Callers)) ...
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/capabilities/codeintel/lang.h"

namespace vintrel::codeintel {

struct SymbolNode {
  std::string name;  // as extracted
  // The file's path as the index walked it from the canonical root. Held as its text: a path
  // object keeps its parsed components too, several hundred bytes for each of a large project's
  // hundreds of thousands of nodes.
  std::string file;
  SymbolKind kind;
  std::uint64_t id = 0;        // CodeGraph::make_id(file, name, line)
  std::uint32_t line = 0;      // 1-based start line
  std::uint32_t end_line = 0;  // 1-based end line, inclusive
};

enum class EdgeKind : std::uint8_t { Call };

// One directed edge as a node's list holds it: `other` is the callee in a callee list and the
// caller in a caller list.
struct Edge {
  std::uint64_t other = 0;
  std::uint32_t line = 0;  // 1-based line of the call site, in the caller's file
  EdgeKind kind = EdgeKind::Call;

  friend bool operator==(const Edge&, const Edge&) = default;
};

enum class Direction : std::uint8_t { Callers, Callees };

class CodeGraph {
 public:
  // A deterministic 64-bit hash of (file, name, line), the same in every run.
  [[nodiscard]] static std::uint64_t make_id(std::string_view file, std::string_view name,
                                             std::uint32_t line);

  // Lists the id under its name and file and stores the node, replacing (and dropping) a node
  // already stored under that id; the lists then hold the id twice.
  void add_symbol(SymbolNode node);
  // Appends `edge` to the callees of `from`, and the reverse edge to the callers of its other end.
  // Neither list is deduplicated.
  void add_edge(std::uint64_t from, Edge edge);

  [[nodiscard]] const SymbolNode* node(std::uint64_t id) const;
  // The outgoing or incoming edges of a node; null when it has none in that direction.
  [[nodiscard]] const std::vector<Edge>* callees(std::uint64_t id) const;
  [[nodiscard]] const std::vector<Edge>* callers(std::uint64_t id) const;
  // The nodes named exactly `name`, in the order they were added (a twice-added id twice).
  [[nodiscard]] std::vector<const SymbolNode*> find_by_name(std::string_view name) const;
  // The ids of the symbols of one file; null for a file that has none. A path matches the
  // stored one when its text is the same or its components are.
  [[nodiscard]] const std::vector<std::uint64_t>*
  symbols_in_file(const std::filesystem::path& file) const;
  // The modification times (whole seconds since the epoch) of the files that gave symbols.
  void set_file_mtime(std::string_view file, std::int64_t seconds);
  [[nodiscard]] std::optional<std::int64_t> file_mtime(const std::filesystem::path& file) const;

  // Breadth first from `start` along caller or callee edges, to at most `max_depth` edges:
  // (id, depth) in discovery order, each id once at its smallest depth, never `start` itself.
  [[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint32_t>>
  reachable(std::uint64_t start, std::uint32_t max_depth, Direction direction) const;
  // The files, other than `file`, that hold callers of its symbols, directly or through at most
  // `depth` caller edges. Order unspecified.
  [[nodiscard]] std::vector<std::filesystem::path>
  file_dependents(const std::filesystem::path& file, std::uint32_t depth) const;
  // The shortest chain of callee edges [from, ..., to], of at most kMaxChainEdges edges; ties go
  // to the chain found first in the callee lists' order. [from] when from equals to.
  [[nodiscard]] std::optional<std::vector<std::uint64_t>> shortest_path(std::uint64_t from,
                                                                        std::uint64_t to) const;

  [[nodiscard]] std::size_t node_count() const { return nodes_.size(); }

  static constexpr std::uint32_t kMaxChainEdges = 10;

 private:
  // The stored text of `file`: its own when stored so, else the one with the same components.
  [[nodiscard]] const std::string* stored_path(const std::filesystem::path& file) const;

  std::unordered_map<std::uint64_t, SymbolNode> nodes_;
  std::unordered_map<std::uint64_t, std::vector<Edge>> callees_;
  std::unordered_map<std::uint64_t, std::vector<Edge>> callers_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> by_file_;
  std::unordered_map<std::string, std::int64_t> files_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> by_name_;
};

}  // namespace vintrel::codeintel
