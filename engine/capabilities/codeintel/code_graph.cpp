#include "engine/capabilities/codeintel/code_graph.h"

#include <deque>
#include <set>
#include <unordered_set>

#include "engine/capabilities/codeintel/hash64.h"

namespace vintrel::codeintel {

std::uint64_t CodeGraph::make_id(std::string_view file, std::string_view name, std::uint32_t line) {
  Hash64 hash;
  hash.bytes(file);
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

namespace {

// The path's components joined by single slashes: repeated separators, "." components and a
// closing slash dropped, ".." kept (it is a component of its own).
std::string component_text(std::string_view path) {
  std::string out = path.starts_with('/') ? "/" : "";
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

}  // namespace

const std::string* CodeGraph::stored_path(const std::filesystem::path& file) const {
  if (const auto found = by_file_.find(file.native()); found != by_file_.end()) {
    return &found->first;
  }
  // "a//b", "a/./b" and "a/b/" have the components of the stored "a/b".
  const auto found = by_file_.find(component_text(file.native()));
  return found == by_file_.end() ? nullptr : &found->first;
}

const std::vector<std::uint64_t>*
CodeGraph::symbols_in_file(const std::filesystem::path& file) const {
  const std::string* stored = stored_path(file);
  return stored == nullptr ? nullptr : &by_file_.at(*stored);
}

void CodeGraph::set_file_mtime(std::string_view file, std::int64_t seconds) {
  files_.insert_or_assign(std::string(file), seconds);
}

std::optional<std::int64_t> CodeGraph::file_mtime(const std::filesystem::path& file) const {
  const std::string* stored = stored_path(file);
  if (stored == nullptr) return std::nullopt;
  const auto found = files_.find(*stored);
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
  const std::string* stored = stored_path(file);
  if (stored == nullptr) return {};
  std::set<std::string_view> files;
  for (const std::uint64_t id : by_file_.at(*stored)) {
    for (const auto& [reached, _] : reachable(id, depth, Direction::Callers)) {
      const SymbolNode* caller = node(reached);
      if (caller != nullptr && caller->file != *stored) files.insert(caller->file);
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
