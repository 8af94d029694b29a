#include "engine/capabilities/codeintel/code_graph.h"

#include <deque>
#include <set>
#include <unordered_set>

#include "engine/capabilities/codeintel/hash64.h"

namespace vintrel::codeintel {

std::size_t CodeGraph::PathHash::operator()(const std::filesystem::path& path) const {
  // Consistent with path equality: paths with equal components hash alike.
  return std::filesystem::hash_value(path);
}

std::uint64_t CodeGraph::make_id(const std::filesystem::path& file, std::string_view name,
                                 std::uint32_t line) {
  Hash64 hash;
  hash.bytes(file.native());
  hash.bytes(name);
  hash.number(line);
  return hash.finish();
}

void CodeGraph::add_symbol(SymbolNode node) {
  const std::uint64_t id = node.id;
  by_name_[node.name].push_back(id);
  by_file_[node.file].push_back(id);
  nodes_.insert_or_assign(id, std::move(node));
}

void CodeGraph::add_edge(std::uint64_t from, Edge edge) {
  callers_[edge.other].push_back(Edge{.other = from, .line = edge.line, .kind = edge.kind});
  callees_[from].push_back(edge);
}

const SymbolNode* CodeGraph::node(std::uint64_t id) const {
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

const std::vector<Edge>* CodeGraph::callees(std::uint64_t id) const {
  const auto found = callees_.find(id);
  return found == callees_.end() ? nullptr : &found->second;
}

const std::vector<Edge>* CodeGraph::callers(std::uint64_t id) const {
  const auto found = callers_.find(id);
  return found == callers_.end() ? nullptr : &found->second;
}

std::vector<const SymbolNode*> CodeGraph::find_by_name(std::string_view name) const {
  std::vector<const SymbolNode*> found;
  const auto ids = by_name_.find(std::string(name));
  if (ids == by_name_.end()) return found;
  for (const std::uint64_t id : ids->second) {
    if (const SymbolNode* n = node(id)) found.push_back(n);
  }
  return found;
}

const std::vector<std::uint64_t>*
CodeGraph::symbols_in_file(const std::filesystem::path& file) const {
  const auto found = by_file_.find(file);
  return found == by_file_.end() ? nullptr : &found->second;
}

void CodeGraph::set_file_mtime(const std::filesystem::path& file, std::int64_t seconds) {
  files_.insert_or_assign(file, seconds);
}

std::optional<std::int64_t> CodeGraph::file_mtime(const std::filesystem::path& file) const {
  const auto found = files_.find(file);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>>
CodeGraph::reachable(std::uint64_t start, std::uint32_t max_depth, Direction direction) const {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> found;
  std::unordered_set<std::uint64_t> seen = {start};
  std::deque<std::pair<std::uint64_t, std::uint32_t>> queue = {{start, 0}};
  while (!queue.empty()) {
    const auto [id, depth] = queue.front();
    queue.pop_front();
    if (depth >= max_depth) continue;
    const std::vector<Edge>* edges = direction == Direction::Callers ? callers(id) : callees(id);
    if (edges == nullptr) continue;
    for (const Edge& edge : *edges) {
      if (!seen.insert(edge.other).second) continue;
      found.emplace_back(edge.other, depth + 1);
      queue.emplace_back(edge.other, depth + 1);
    }
  }
  return found;
}

std::vector<std::filesystem::path> CodeGraph::file_dependents(const std::filesystem::path& file,
                                                              std::uint32_t depth) const {
  const std::vector<std::uint64_t>* ids = symbols_in_file(file);
  if (ids == nullptr) return {};
  std::set<std::filesystem::path> files;
  for (const std::uint64_t id : *ids) {
    for (const auto& [reached, _] : reachable(id, depth, Direction::Callers)) {
      const SymbolNode* caller = node(reached);
      if (caller != nullptr && caller->file != file) files.insert(caller->file);
    }
  }
  return {files.begin(), files.end()};
}

std::optional<std::vector<std::uint64_t>> CodeGraph::shortest_path(std::uint64_t from,
                                                                   std::uint64_t to) const {
  if (from == to) return std::vector<std::uint64_t>{from};
  std::unordered_set<std::uint64_t> seen = {from};
  std::unordered_map<std::uint64_t, std::uint64_t> parent;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> queue = {{from, 0}};
  while (!queue.empty()) {
    const auto [id, depth] = queue.front();
    queue.pop_front();
    // A node at depth kMaxChainEdges - 1 still adds the last edge of a chain of the maximum.
    if (depth >= kMaxChainEdges) continue;
    const std::vector<Edge>* edges = callees(id);
    if (edges == nullptr) continue;
    for (const Edge& edge : *edges) {
      if (!seen.insert(edge.other).second) continue;
      parent[edge.other] = id;
      if (edge.other == to) {
        std::vector<std::uint64_t> chain = {to};
        for (std::uint64_t at = to; at != from;) {
          at = parent.at(at);
          chain.push_back(at);
        }
        return std::vector<std::uint64_t>(chain.rbegin(), chain.rend());
      }
      queue.emplace_back(edge.other, depth + 1);
    }
  }
  return std::nullopt;
}

}  // namespace vintrel::codeintel
