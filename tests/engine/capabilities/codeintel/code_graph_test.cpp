// The call graph's lookups and walks over small graphs built in the test.
#include "engine/capabilities/codeintel/code_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::codeintel {
namespace {

// A graph of functions named by one letter or word, each in the file given, on line 1.
class GraphBuilder {
 public:
  // Adds a function node and returns its id, which the tests keep for adding edges and comparing
  // results. The id comes from file, name and line together, so two symbols of one name need
  // another file or line to stay apart.
  std::uint64_t add(std::string_view name, std::string_view file = "/p/a.rs",
                    std::uint32_t line = 1) {
    const std::uint64_t id = CodeGraph::make_id(std::string(file), name, line);
    graph.add_symbol({.name = std::string(name),
                      .file = std::string(file),
                      .kind = {SymbolKind::Function, ""},
                      .id = id,
                      .line = line,
                      .end_line = line + 1});
    return id;
  }
  // Records a call from one id to another. The line is that of the call site, not of either
  // function, and repeated calls add repeated edges.
  void call(std::uint64_t from, std::uint64_t to, std::uint32_t line = 2) {
    graph.add_edge(from, {.other = to, .line = line});
  }

  // Public, so that tests can query it directly and add nodes that add() cannot make.
  CodeGraph graph;
};

// A chain n0 -> n1 -> ... -> n{edges}.
std::vector<std::uint64_t> chain(GraphBuilder& g, int edges) {
  // Holds edges + 1 ids in chain order, so chain(g, 10) returns eleven, n0 to n10. The distinct
  // names keep the ids apart, as all nodes share one file and line.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i <= edges; ++i) {
    ids.push_back(g.add("n" + std::to_string(i)));
    // The first node has no predecessor. For the others the callee was added just above, so both
    // ends of an edge are in the graph before the edge is.
    if (i > 0) g.call(ids[i - 1], ids[i]);
  }
  return ids;
}

TEST(CodeGraphTest, IdsAreDeterministicAndTellTheTriplesApart) {
  EXPECT_EQ(CodeGraph::make_id("/p/a.rs", "f", 3), CodeGraph::make_id("/p/a.rs", "f", 3));
  const std::uint64_t base = CodeGraph::make_id("/p/a.rs", "f", 3);
  EXPECT_NE(base, CodeGraph::make_id("/p/b.rs", "f", 3));
  EXPECT_NE(base, CodeGraph::make_id("/p/a.rs", "g", 3));
  EXPECT_NE(base, CodeGraph::make_id("/p/a.rs", "f", 4));
  // Both pairs read "/p/abc" when file and name are simply joined. The ids must still differ, so
  // the boundary between the two has to count.
  EXPECT_NE(CodeGraph::make_id("/p/ab", "c", 1), CodeGraph::make_id("/p/a", "bc", 1));
}

TEST(CodeGraphTest, FindsByExactName) {
  GraphBuilder g;
  g.add("render", "/p/a.rs");
  g.add("render", "/p/b.rs");
  g.add("Render", "/p/c.rs");
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
  };
  // Files are compared unsorted, so matches must come back in the order they were added: a.rs
  // before b.rs. Case matters, and an empty or unknown name finds nothing rather than failing.
  const Case cases[] = {
      {"render", {"/p/a.rs", "/p/b.rs"}},
      {"Render", {"/p/c.rs"}},
      {"RENDER", {}},
      {"", {}},
      {"unknown", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<std::string> files;
    for (const SymbolNode* node : g.graph.find_by_name(c.name)) files.push_back(node->file);
    EXPECT_EQ(files, c.files);
  }
}

TEST(CodeGraphTest, ASymbolAddedTwiceKeepsTheLaterNodeAndIsListedTwice) {
  // An export statement and the function it exports: one file, one name, one line.
  GraphBuilder g;
  // One id is used for both additions below, so the second meets a node that already exists.
  const std::uint64_t id = CodeGraph::make_id("/p/a.js", "parse", 3);
  g.graph.add_symbol({.name = "parse",
                      .file = "/p/a.js",
                      .kind = symbol_kind_for_node("export_statement"),
                      .id = id,
                      .line = 3,
                      .end_line = 3});
  g.graph.add_symbol({.name = "parse",
                      .file = "/p/a.js",
                      .kind = {SymbolKind::Function, ""},
                      .id = id,
                      .line = 3,
                      .end_line = 3});
  EXPECT_EQ(g.graph.node_count(), 1u);
  EXPECT_EQ(g.graph.node(id)->kind.tag, SymbolKind::Function);
  const std::vector<const SymbolNode*> found = g.graph.find_by_name("parse");
  ASSERT_EQ(found.size(), 2u);
  // These are equal pointers: the name is listed twice, but both entries lead to the single
  // remaining node. Code that walks a name's or a file's symbols must therefore expect repeats.
  EXPECT_EQ(found[0], found[1]);
  EXPECT_EQ(*g.graph.symbols_in_file("/p/a.js"), (std::vector<std::uint64_t>{id, id}));
  for (const std::string_view same : {"/p//a.js", "/p/./a.js", "/p/a.js/"}) {
    SCOPED_TRACE(std::string(same));
    // Compares the returned pointers, not the lists behind them. A doubled slash, a "." step and a
    // trailing slash must all reach the same stored list.
    EXPECT_EQ(g.graph.symbols_in_file(std::string(same)), g.graph.symbols_in_file("/p/a.js"));
  }
  EXPECT_EQ(g.graph.symbols_in_file("/p/A.js"), nullptr);
  EXPECT_EQ(g.graph.symbols_in_file("/p/q/../a.js"), nullptr) << "a parent step is a component";
  EXPECT_EQ(g.graph.symbols_in_file("/p"), nullptr);
}

TEST(CodeGraphTest, EdgesAreStoredBothWaysWithoutDeduplication) {
  GraphBuilder g;
  const std::uint64_t f = g.add("f");
  const std::uint64_t gg = g.add("g");
  g.call(f, gg, 2);
  g.call(f, gg, 3);
  EXPECT_EQ(*g.graph.callees(f), (std::vector<Edge>{{gg, 2}, {gg, 3}}));
  EXPECT_EQ(*g.graph.callers(gg), (std::vector<Edge>{{f, 2}, {f, 3}}));
  // A node without edges in a direction gives a null pointer, not an empty list, so callers must
  // test the result before dereferencing it.
  EXPECT_EQ(g.graph.callers(f), nullptr);
  EXPECT_EQ(g.graph.callees(gg), nullptr);
  // The walks report g once.
  EXPECT_EQ(g.graph.reachable(f, 5, Direction::Callees),
            (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{gg, 1}}));
  EXPECT_EQ(g.graph.shortest_path(f, gg), (std::vector<std::uint64_t>{f, gg}));
}

TEST(CodeGraphTest, ReachableWalksBreadthFirstToTheDepthAsked) {
  // a -> b -> c -> d, a -> c, and d -> a closes a cycle.
  GraphBuilder g;
  const std::uint64_t a = g.add("a"), b = g.add("b"), c = g.add("c"), d = g.add("d");
  // The order of these calls fixes the expected results, since each level is reported in edge list
  // order. For c's callers, b -> c is added before a -> c, so b comes before a.
  g.call(a, b);
  g.call(b, c);
  g.call(c, d);
  g.call(a, c);
  g.call(d, a);
  using Reached = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  struct Case {
    std::string_view name;
    std::uint64_t start;
    std::uint32_t depth;
    Direction direction;
    Reached reached;
  };
  // Traced from a with depth 9: level 1 gives b and c, b leads to c again, which is already seen,
  // c gives d at depth 2, and d leads back to a, the start, which is left out. The walk ends
  // there, long before the depth is used up.
  const Case cases[] = {
      {"depth 0 is empty", a, 0, Direction::Callees, {}},
      {"one level, in list order", a, 1, Direction::Callees, {{b, 1}, {c, 1}}},
      {"each id once at its smallest depth, never the start",
       a,
       9,
       Direction::Callees,
       {{b, 1}, {c, 1}, {d, 2}}},
      {"along callers", c, 1, Direction::Callers, {{b, 1}, {a, 1}}},
      {"callers through the cycle", c, 9, Direction::Callers, {{b, 1}, {a, 1}, {d, 2}}},
      {"an unknown start", 12345, 3, Direction::Callees, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name));
    EXPECT_EQ(g.graph.reachable(k.start, k.depth, k.direction), k.reached);
  }

  // In the smallest cycle the edge y -> x leads straight back to the start, and x must still not
  // be reported.
  GraphBuilder two;
  const std::uint64_t x = two.add("x"), y = two.add("y");
  two.call(x, y);
  two.call(y, x);
  EXPECT_EQ(two.graph.reachable(x, 5, Direction::Callees), (Reached{{y, 1}}));
}

TEST(CodeGraphTest, ShortestPathFindsChainsOfAtMostTenEdges) {
  GraphBuilder ten;
  // Ten edges join eleven ids, and the path must list all of them, both ends included.
  const std::vector<std::uint64_t> ids10 = chain(ten, 10);
  EXPECT_EQ(ten.graph.shortest_path(ids10.front(), ids10.back()), ids10);

  GraphBuilder eleven;
  const std::vector<std::uint64_t> ids11 = chain(eleven, 11);
  EXPECT_EQ(eleven.graph.shortest_path(ids11.front(), ids11.back()), std::nullopt);
  // Starting one node later leaves ten edges, which is within the bound, so the same graph now
  // gives a path of eleven ids.
  EXPECT_EQ(eleven.graph.shortest_path(ids11[1], ids11.back())->size(), 11u);

  EXPECT_EQ(ten.graph.shortest_path(ids10.back(), ids10.front()), std::nullopt)
      << "callee edges only";
  EXPECT_EQ(ten.graph.shortest_path(777, 777), (std::vector<std::uint64_t>{777}))
      << "from itself, known or not";
}

TEST(CodeGraphTest, ShortestPathTakesTheShortestAndTheFirstFoundOnATie) {
  // a -> b -> d, a -> c -> d, a -> e -> f -> g, and b -> g.
  GraphBuilder g;
  const std::uint64_t a = g.add("a"), b = g.add("b"), c = g.add("c"), d = g.add("d"),
                      e = g.add("e"), f = g.add("f"), gg = g.add("g");
  // The longer route through e is added first, so taking the first edge that leads to the goal
  // would give a, e, f, g with three edges. The path through b has two. For d, the routes through
  // b and c are equally long, and b wins because a -> b is added before a -> c.
  g.call(a, e);
  g.call(a, b);
  g.call(a, c);
  g.call(b, d);
  g.call(c, d);
  g.call(e, f);
  g.call(f, gg);
  g.call(b, gg);
  EXPECT_EQ(g.graph.shortest_path(a, d), (std::vector<std::uint64_t>{a, b, d}));
  EXPECT_EQ(g.graph.shortest_path(a, gg), (std::vector<std::uint64_t>{a, b, gg}));
}

TEST(CodeGraphTest, FileDependentsAreTheFilesOfTransitiveCallers) {
  GraphBuilder g;
  const std::uint64_t core = g.add("core", "/p/core.rs");
  const std::uint64_t helper = g.add("helper", "/p/core.rs", 5);
  const std::uint64_t api = g.add("api", "/p/api.rs");
  const std::uint64_t cli = g.add("cli", "/p/bin/cli.rs");
  const std::uint64_t lonely = g.add("lonely", "/p/lonely.rs");
  const std::uint64_t inner = g.add("inner", "/p/lonely.rs", 9);
  g.call(helper, core);
  g.call(api, helper);
  g.call(cli, api);
  // The only caller of lonely lives in the same file, and a file is not its own dependent, so the
  // expected list for lonely.rs is empty.
  g.call(inner, lonely);
  struct Case {
    std::string_view file;
    std::uint32_t depth;
    std::vector<std::string> dependents;
  };
  const Case cases[] = {
      {"/p/core.rs", 1, {"/p/api.rs"}},
      {"/p/core.rs", 2, {"/p/api.rs", "/p/bin/cli.rs"}},
      {"/p//core.rs", 3, {"/p/api.rs", "/p/bin/cli.rs"}},
      {"/p/api.rs", 3, {"/p/bin/cli.rs"}},
      {"/p/lonely.rs", 3, {}},
      {"/p/unknown.rs", 3, {}},
      {"/p/core.rs", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " depth " + std::to_string(c.depth));
    std::vector<std::string> got;
    for (const auto& path : g.graph.file_dependents(std::string(c.file), c.depth)) {
      got.push_back(path.string());
    }
    // Sorted because the order of the dependents is not part of what is tested.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.dependents);
  }
}

}  // namespace
}  // namespace vintrel::codeintel
