/*
 * Answers questions about the code graph: who calls a symbol or is called by it, how one symbol
 * reaches another, and which files depend on a file. Each `execute` parses its arguments first and
 * gives the rest to `run_tool_job` as a job that gets the graph from `tool_graph`, looks up the
 * symbols or the file, and builds the answer as text. Names and files the graph does not hold end
 * in an error, while a lookup that succeeds but leads nowhere is a normal answer. The two file
 * tools share `FileImpactTool::execute` and differ in the render function their constructors pass
 * to it.
 */
#include "engine/capabilities/tools/codeintel/graph_tools.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/capabilities/codeintel/code_index.h"
#include "engine/capabilities/tools/codeintel/codeintel_tool.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/toolkit/json.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using codeintel::CodeGraph;
using codeintel::Direction;
using codeintel::SymbolNode;

// Both strings are UTF-8 bytes written as escapes. The space after the last escape also ends it: a
// hex digit placed directly there would be read as part of the escape.
constexpr std::string_view kEmDash = " \xE2\x80\x94 ";
constexpr std::string_view kArrow = "\xE2\x86\x92 ";
// The schema of `TraceTool` repeats this default and the maximum below as plain text, so a change
// here has to be made there too.
constexpr std::uint32_t kDefaultDepth = 3;
constexpr std::uint32_t kMaxDepth = 5;
// How far `render_blast_radius` follows dependents; the tool's description names the same range
// ("depth 2-3") in words.
constexpr std::uint32_t kBlastDepth = 3;

// Every direction other than `Callers` is worded as callees by the code that asks this.
bool is_callers(Direction direction) {
  return direction == Direction::Callers;
}

// "{name} ({kind}) — {file}", the file shown from `base`.
std::string node_line(const SymbolNode& node, const stdfs::path& base) {
  return node.name + " (" + node.kind.to_string() + ")" + std::string(kEmDash) +
         display_path(node.file, base);
}

// True when `file` (a node's) is the target file `key`: the same text, or the same components.
bool is_target(const std::string& file, const std::string& key) {
  // The path comparison covers spellings that differ only in repeated slashes, such as
  // "src//a.cpp" and "src/a.cpp". It neither touches the disk nor resolves "." or "..", so `key`
  // should already be canonical.
  return file == key || stdfs::path(file) == stdfs::path(key);
}

using FileSet = std::unordered_set<std::string>;

// The files of the nodes at the other end of `edges`, the target file left out.
void add_files(const CodeGraph& graph, const std::vector<codeintel::Edge>* edges,
               const std::string& key, FileSet& files) {
  // Null stands for a symbol without edges, so callers pass the graph's lookup result straight in.
  if (edges == nullptr) return;
  for (const codeintel::Edge& edge : *edges) {
    const SymbolNode* other = graph.node(edge.other);
    // An edge whose other end has no node is passed over. Since `files` is a set, ten calls from
    // one file still count as one file, also across several calls of this function with the same
    // set.
    if (other != nullptr && !is_target(other->file, key)) files.insert(other->file);
  }
}

// One line "  {file}\n" per file, sorted by the shown text; "  (none)\n" for no file.
std::string format_files(const FileSet& files, const stdfs::path& base) {
  if (files.empty()) return "  (none)\n";
  std::vector<std::string> shown;
  shown.reserve(files.size());
  for (const std::string& file : files) shown.push_back(display_path(file, base));
  // The set has no defined order; sorting keeps the answer the same from run to run.
  std::sort(shown.begin(), shown.end());
  std::string text;
  for (const std::string& line : shown) text += "  " + line + "\n";
  return text;
}

}  // namespace

std::string TraceTool::name() const {
  // One class serves as two tools, and the direction it holds decides the name, the description
  // and the schema text together.
  return is_callers(direction_) ? "trace_callers" : "trace_callees";
}

std::string TraceTool::description() const {
  return is_callers(direction_)
             ? "Trace all callers of a symbol (reverse call graph), BFS up to a depth. Shows the "
               "caller chain with depth + defining file. Example: "
               R"({"symbol":"process","depth":3}.)"
             : "Trace all callees of a symbol (forward call graph), BFS up to a depth. Shows the "
               "callee chain with depth + defining file. Example: "
               R"({"symbol":"main","depth":2}.)";
}

json::Json TraceTool::parameters_schema() const {
  return object_schema(
      {{"symbol", "string",
        is_callers(direction_) ? "Symbol to trace callers for" : "Symbol to trace callees for"},
       {"depth", "integer", "Max traversal depth (default 3, max 5)"}},
      {"symbol"});
}

kernel::ToolResult TraceTool::execute(std::string_view arguments,
                                      const kernel::ToolContext& context) {
  const std::string tool = name();
  constexpr std::string_view kExpected = R"({"symbol":"<name>"}.)";
  auto args = ToolArgs::parse(arguments, {"symbol", "depth"});
  if (!args) return invalid_arguments(tool, args.error(), kExpected);
  std::string symbol = args->required<std::string>("symbol");
  const std::optional<std::uint64_t> depth = args->optional<std::uint64_t>("depth");
  // One check covers both reads above; neither value is used before it.
  if (auto status = args->status(); !status) {
    return invalid_arguments(tool, status.error(), kExpected);
  }
  // The cap is applied in 64 bits, before the narrowing: 4294967297 becomes 5, whereas casting
  // first would turn it into 1. An explicit 0 is kept as 0; only an absent depth gives 3.
  const auto effective = static_cast<std::uint32_t>(
      depth ? std::min<std::uint64_t>(*depth, kMaxDepth) : kDefaultDepth);
  return run_tool_job(
      context, tool + ": task failed",
      [index = index_, cwd = context.working_dir, symbol = std::move(symbol), effective,
       direction = direction_, tool] {
        auto graph = tool_graph(*index, cwd, tool);
        // The error of `tool_graph` already serves as the tool's result and is passed on
        // unchanged.
        if (!graph) return std::move(graph).error();
        const stdfs::path base = codeintel::canonical_or_self(cwd);
        // A name need not be unique: each symbol that bears it gets its own heading and its own
        // traversal below.
        const auto matches = (*graph)->find_by_name(symbol);
        if (matches.empty()) {
          return err("Symbol '" + symbol + "' not found in code graph (" +
                     std::to_string((*graph)->node_count()) + " symbols indexed).");
        }
        const bool callers = is_callers(direction);
        std::string text;
        for (const SymbolNode* match : matches) {
          text += std::string(callers ? "Callers of " : "Callees of ") + match->name + " (" +
                  match->kind.to_string() + ") in " + display_path(match->file, base) + ":\n";
          const auto reached = (*graph)->reachable(match->id, effective, direction);
          for (const auto& [id, at] : reached) {
            const SymbolNode* node = (*graph)->node(id);
            if (node == nullptr) continue;
            // Two spaces per level, so a symbol at depth 2 is shown as "    [depth 2] ...".
            for (std::uint32_t i = 0; i < at; ++i) text += "  ";
            text += "[depth " + std::to_string(at) + "] " + node_line(*node, base) + "\n";
          }
          if (reached.empty()) {
            text += callers ? "  (no callers found)\n" : "  (no callees found)\n";
          }
        }
        return answer(std::move(text));
      });
}

std::string TraceChainTool::name() const {
  return "trace_chain";
}

std::string TraceChainTool::description() const {
  return "Find the shortest call chain between two symbols (BFS, max 10 hops). Example: "
         R"({"from":"main","to":"db_query"}.)";
}

json::Json TraceChainTool::parameters_schema() const {
  return object_schema(
      {{"from", "string", "Source symbol name"}, {"to", "string", "Target symbol name"}},
      {"from", "to"});
}

kernel::ToolResult TraceChainTool::execute(std::string_view arguments,
                                           const kernel::ToolContext& context) {
  constexpr std::string_view kExpected = R"({"from":"<a>","to":"<b>"}.)";
  auto args = ToolArgs::parse(arguments, {"from", "to"});
  if (!args) return invalid_arguments("trace_chain", args.error(), kExpected);
  std::string from = args->required<std::string>("from");
  std::string to = args->required<std::string>("to");
  if (auto status = args->status(); !status) {
    return invalid_arguments("trace_chain", status.error(), kExpected);
  }
  return run_tool_job(
      context, "trace_chain: task failed",
      [index = index_, cwd = context.working_dir, from = std::move(from), to = std::move(to)] {
        auto graph = tool_graph(*index, cwd, "trace_chain");
        if (!graph) return std::move(graph).error();
        const stdfs::path base = codeintel::canonical_or_self(cwd);
        const auto starts = (*graph)->find_by_name(from);
        const auto targets = (*graph)->find_by_name(to);
        // The source is checked first, so when both names are unknown only the source is reported.
        if (starts.empty()) return err("Source symbol '" + from + "' not found in code graph.");
        if (targets.empty()) return err("Target symbol '" + to + "' not found in code graph.");
        // Pairs are tried with the targets varying fastest: starts A, B and targets X, Y give A-X,
        // A-Y, B-X, B-Y. The first pair with a path ends the search, and the path shown is the one
        // for that pair.
        for (const SymbolNode* start : starts) {
          for (const SymbolNode* target : targets) {
            const auto path = (*graph)->shortest_path(start->id, target->id);
            if (!path) continue;
            // A path lists its nodes, both ends included, so three nodes make 2 hops. The test for
            // an empty path keeps the unsigned subtraction from wrapping round.
            const std::size_t hops = path->empty() ? 0 : path->size() - 1;
            std::string text = "Call chain from '" + from + "' to '" + to + "' (" +
                               std::to_string(hops) + " hops):\n";
            for (std::size_t i = 0; i < path->size(); ++i) {
              const SymbolNode* node = (*graph)->node((*path)[i]);
              if (node == nullptr) continue;
              text += "  " + std::string(i == 0 ? "" : kArrow) + node_line(*node, base) + "\n";
            }
            return answer(std::move(text));
          }
        }
        // The 10 is only text here: `shortest_path` is called without a limit, so this message and
        // the description have to follow whatever bound it keeps.
        return answer("No call chain found from '" + from + "' to '" + to + "' (max 10 hops).");
      });
}

json::Json FileImpactTool::parameters_schema() const {
  return object_schema(
      {{"file", "string", "File path (absolute or relative to the working directory)"}}, {"file"});
}

// Runs both file tools: `name()` supplies the name for the messages, and `render_` turns the
// file's symbols into the answer.
kernel::ToolResult FileImpactTool::execute(std::string_view arguments,
                                           const kernel::ToolContext& context) {
  const std::string tool = name();
  constexpr std::string_view kExpected = R"({"file":"<path>"}.)";
  auto args = ToolArgs::parse(arguments, {"file"});
  if (!args) return invalid_arguments(tool, args.error(), kExpected);
  std::string file = args->required<std::string>("file");
  if (auto status = args->status(); !status) {
    return invalid_arguments(tool, status.error(), kExpected);
  }
  // The path is resolved before the job starts; `file` keeps the user's spelling for the error
  // message.
  stdfs::path resolved = resolve_tool_path(file, context.working_dir);
  return run_tool_job(context, tool + ": task failed",
                      [render = render_, index = index_, cwd = context.working_dir,
                       file = std::move(file), resolved = std::move(resolved), tool] {
                        auto graph = tool_graph(*index, cwd, tool);
                        if (!graph) return std::move(graph).error();
                        const stdfs::path base = codeintel::canonical_or_self(cwd);
                        // The graph is asked by the text of the path, so the argument is brought
                        // to canonical form first; a relative path or one through a link then
                        // leads to the same key.
                        const std::string key = codeintel::canonical_or_self(resolved).native();
                        // Null and an empty list both mean that nothing is indexed for the file,
                        // so a render function is called only with at least one id.
                        const auto* ids = (*graph)->symbols_in_file(key);
                        if (ids == nullptr || ids->empty()) {
                          return err("File '" + file +
                                     "' not found in the code graph (no indexed symbols).");
                        }
                        return answer(render(**graph, key, *ids, base));
                      });
}

std::string BlastRadiusTool::name() const {
  return "blast_radius";
}

std::string BlastRadiusTool::description() const {
  return "Estimate the blast radius of changing a file: direct dependents (depth 1), indirect "
         "dependents (depth 2-3), and total impacted file count. Relative paths resolve against "
         "the working directory.";
}

namespace {

// Direct dependents come from the call edges into the file's symbols, indirect ones from the
// file-level search with the target and the direct files taken out. The two sets therefore share
// no entry and their sizes can be added: direct {a, b} and a search result of {a, b, c} leave {c}
// as indirect, a total of 3.
std::string render_blast_radius(const CodeGraph& graph, const std::string& file_key,
                                const std::vector<std::uint64_t>& ids, const stdfs::path& base) {
  FileSet direct;
  for (const std::uint64_t id : ids) add_files(graph, graph.callers(id), file_key, direct);
  FileSet indirect;
  for (const stdfs::path& file : graph.file_dependents(file_key, kBlastDepth)) {
    if (!is_target(file.native(), file_key) && !direct.contains(file.native())) {
      indirect.insert(file.native());
    }
  }
  return "Blast radius for " + display_path(file_key, base) + ":\n\nDIRECT DEPENDENTS (" +
         std::to_string(direct.size()) + " files):\n" + format_files(direct, base) +
         "\nINDIRECT DEPENDENTS (" + std::to_string(indirect.size()) + " files):\n" +
         format_files(indirect, base) +
         "\nTOTAL IMPACT: " + std::to_string(direct.size() + indirect.size()) + " files\n";
}

}  // namespace

// The base class receives the render function as a plain pointer, which is why the function is
// defined above this constructor.
BlastRadiusTool::BlastRadiusTool(std::shared_ptr<codeintel::CodeIndex> index)
    : FileImpactTool(std::move(index), &render_blast_radius) {}

std::string FileDependenciesTool::name() const {
  return "file_dependencies";
}

std::string FileDependenciesTool::description() const {
  return "Show a file's dependencies: which files it USES (its symbols' callees) and which files "
         "USE it (callers). Relative paths resolve against the working directory.";
}

namespace {

// Follows the edges of each symbol both ways. A file that calls into this one and is also called
// by it appears in both lists, so the two counts are shown separately and not summed.
std::string render_file_dependencies(const CodeGraph& graph, const std::string& file_key,
                                     const std::vector<std::uint64_t>& ids,
                                     const stdfs::path& base) {
  FileSet uses;
  FileSet used_by;
  for (const std::uint64_t id : ids) {
    add_files(graph, graph.callees(id), file_key, uses);
    add_files(graph, graph.callers(id), file_key, used_by);
  }
  return "File dependencies for " + display_path(file_key, base) + ":\n\nUSES (" +
         std::to_string(uses.size()) + " files):\n" + format_files(uses, base) + "\nUSED BY (" +
         std::to_string(used_by.size()) + " files):\n" + format_files(used_by, base);
}

}  // namespace

FileDependenciesTool::FileDependenciesTool(std::shared_ptr<codeintel::CodeIndex> index)
    : FileImpactTool(std::move(index), &render_file_dependencies) {}

}  // namespace vintrel::tools
