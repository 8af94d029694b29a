// The graph tools and their registration, over a small Rust project in a temporary folder.
#include "engine/capabilities/tools/codeintel/graph_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/codeintel/code_index.h"
#include "engine/capabilities/tools/codeintel/register_codeintel_tools.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// The dash is spelled as its three UTF-8 bytes. The space after \x94 also ends the escape, because
// a hex escape would swallow a following hex digit.
constexpr std::string_view kEm = " \xE2\x80\x94 ";

// One call and its full answer. The arguments and the output are owned strings because some rows
// build them at run time from paths and shared pieces, while the name and the tool only view
// literals. Rows that expect success leave out is_error.
struct Case {
  std::string_view name;
  std::string_view tool;
  std::string arguments;
  std::string output;
  bool is_error = false;
};

// start -> main -> run -> step -> leaf, run -> helper; twin twice; ping <-> pong.
class GraphToolsTest : public ::testing::Test {
 protected:
  // The body runs after the member initializers, so registry_ already holds its tools when these
  // files are written. The answers below therefore depend on the tools looking at the project when
  // they are called, not when they are registered. The files define ten functions, counting twin
  // twice, and the not-found texts quote that number, so a new function here changes them too.
  GraphToolsTest() {
    home_.write("project/bin/start.rs", "fn start() {\n    main();\n}\n");
    home_.write("project/src/main.rs", "fn main() {\n    run();\n}\n");
    home_.write("project/src/run.rs", "fn run() {\n    step();\n    helper();\n}\n");
    home_.write("project/src/step.rs", "fn step() {\n    leaf();\n}\n");
    home_.write("project/lib/leaf.rs", "fn leaf() {}\n");
    home_.write("project/lib/helper.rs", "fn helper() {}\n");
    // Neither twin calls anything or is called. The src file is written first, yet the expected
    // sections put lib before src, so the order of writing does not decide the order of the
    // answer.
    home_.write("project/src/twin.rs", "fn twin() {}\n");
    home_.write("project/lib/twin.rs", "fn twin() {}\n");
    // Both functions share one file, which serves two purposes: a call cycle for the trace tools,
    // and a file whose calls never leave it for the file tools.
    home_.write("project/src/cycle.rs",
                "fn ping() {\n    pong();\n}\nfn pong() {\n    ping();\n}\n");
    home_.write("project/README.md", "# not code\n");
  }

  // The project lies one level below the folder used as HOME, so "~/project/..." reaches it and
  // the .vintrel folder of the home stays outside it.
  fs::path project() const { return home_.path() / "project"; }

  // An output ending in "..." gives the start of the expected text.
  void expect(const std::vector<Case>& cases) const {
    // The rows use EXPECT checks, so a failing row does not stop the ones after it, and the trace
    // tells which row failed.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tool) + ": " + std::string(c.name));
      const kernel::ToolResult result = run(c.tool, c.arguments);
      if (c.output.ends_with("...")) {
        // The three dots are cut off before comparing. For "trace_callers: invalid arguments: ..."
        // the first 34 characters must match, and the parser's own wording after them stays open.
        EXPECT_TRUE(result.output.starts_with(c.output.substr(0, c.output.size() - 3)))
            << result.output;
      } else {
        EXPECT_EQ(result.output, c.output);
      }
      EXPECT_EQ(result.is_error, c.is_error);
    }
  }

  // Mounts just the one tool and runs it with a new context, so no context state passes between
  // calls. Relative paths in the arguments resolve against the project. The tool pointer is used
  // unchecked, so a row must name a registered tool.
  kernel::ToolResult run(std::string_view tool, std::string_view arguments) const {
    kernel::ToolContext context;
    context.working_dir = project();
    return registry_.mount({std::string(tool)}).get(tool)->execute(arguments, context);
  }

  // Must stay the first member: the initializers of set_home_ and registry_ read its path, and
  // members are destroyed in reverse order, so the folder outlives both.
  TempDir home_;
  ScopedEnv set_home_{"HOME", home_.path().string()};
  // An empty optional means the variable is unset during the test, so a value from the developer's
  // own environment cannot reach the tools.
  ScopedEnv no_xdg_{"XDG_CONFIG_HOME", std::nullopt};
  // The lambda is called on the spot, because registration fills a registry by reference and a
  // member initializer needs a finished value.
  kernel::ToolRegistry registry_ = [this] {
    kernel::ToolRegistry registry;
    register_codeintel_tools(registry, {home_.path() / ".vintrel", ".vintrel"});
    return registry;
  }();
};

// Names must match exactly, so both "Leaf" and " leaf" are unknown. A negative depth or one given
// as text is refused as a bad argument, while zero is valid and gives the heading with an empty
// list.
TEST_F(GraphToolsTest, TraceCallersAndCallees) {
  // Indentation grows by two spaces per depth, from two at depth 1 to eight at depth 4. The pieces
  // are joined as far as a row's depth reaches.
  const std::string leaf_callers = "Callers of leaf (Function) in lib/leaf.rs:\n";
  const std::string depth1 = "  [depth 1] step (Function)" + std::string(kEm) + "src/step.rs\n";
  const std::string depth2 = "    [depth 2] run (Function)" + std::string(kEm) + "src/run.rs\n";
  const std::string depth3 = "      [depth 3] main (Function)" + std::string(kEm) + "src/main.rs\n";
  const std::string depth4 =
      "        [depth 4] start (Function)" + std::string(kEm) + "bin/start.rs\n";
  // Without a depth the search stops at three, so start, four calls above leaf, is missing; a
  // depth of 9 brings it in. A null depth counts as none given. Callees come level by level: run
  // gives step and helper in the order it calls them, and only then leaf from depth 2.
  expect({
      {"three deep unless told", "trace_callers", R"({"symbol":"leaf"})",
       leaf_callers + depth1 + depth2 + depth3},
      {"a depth of two", "trace_callers", R"(["leaf", 2])", leaf_callers + depth1 + depth2},
      {"a depth over five is five", "trace_callers", R"({"symbol":"leaf","depth":9})",
       leaf_callers + depth1 + depth2 + depth3 + depth4},
      {"a depth of zero", "trace_callers", R"({"symbol":"leaf","depth":0})",
       leaf_callers + "  (no callers found)\n"},
      {"callees in discovery order", "trace_callees", R"({"symbol":"run","depth":null})",
       "Callees of run (Function) in src/run.rs:\n  [depth 1] step (Function)" + std::string(kEm) +
           "src/step.rs\n  [depth 1] helper (Function)" + std::string(kEm) +
           "lib/helper.rs\n    [depth 2] leaf (Function)" + std::string(kEm) + "lib/leaf.rs\n"},
      {"a cycle never reports its start", "trace_callers", R"({"symbol":"ping"})",
       "Callers of ping (Function) in src/cycle.rs:\n  [depth 1] pong (Function)" +
           std::string(kEm) + "src/cycle.rs\n"},
      {"one section per definition", "trace_callees", R"({"symbol":"twin"})",
       "Callees of twin (Function) in lib/twin.rs:\n  (no callees found)\n"
       "Callees of twin (Function) in src/twin.rs:\n  (no callees found)\n"},
      {"an unknown name", "trace_callers", R"({"symbol":"Leaf"})",
       "Symbol 'Leaf' not found in code graph (10 symbols indexed).", true},
      {"surrounding spaces", "trace_callees", R"({"symbol":" leaf"})",
       "Symbol ' leaf' not found in code graph (10 symbols indexed).", true},
      {"a negative depth", "trace_callers", R"({"symbol":"leaf","depth":-1})",
       "trace_callers: invalid arguments: ...", true},
      {"a depth as text", "trace_callees", R"({"symbol":"leaf","depth":"2"})",
       "trace_callees: invalid arguments: ...", true},
      {"no symbol", "trace_callers", R"({})",
       "trace_callers: invalid arguments: missing field `symbol` at $. Expected "
       R"({"symbol":"<name>"}.)",
       true},
  });
}

// The hops count the arrows, not the symbols: main, run, step and leaf are four lines but 3 hops,
// and a symbol to itself is 0. Two known names without a path give a normal answer, while an
// unknown name is an error. The source is checked first, so with both unknown only 'a' is
// reported.
TEST_F(GraphToolsTest, TraceChain) {
  // A string copy, because a string_view cannot be joined to a string with + here.
  const std::string em(kEm);
  expect({
      {"the shortest chain", "trace_chain", R"({"from":"main","to":"leaf"})",
       "Call chain from 'main' to 'leaf' (3 hops):\n  main (Function)" + em +
           "src/main.rs\n  \xE2\x86\x92 run (Function)" + em +
           "src/run.rs\n  \xE2\x86\x92 step (Function)" + em +
           "src/step.rs\n  \xE2\x86\x92 leaf (Function)" + em + "lib/leaf.rs\n"},
      {"from a symbol to itself", "trace_chain", R"(["ping","ping"])",
       "Call chain from 'ping' to 'ping' (0 hops):\n  ping (Function)" + em + "src/cycle.rs\n"},
      {"against the calls", "trace_chain", R"({"from":"leaf","to":"main"})",
       "No call chain found from 'leaf' to 'main' (max 10 hops)."},
      {"both unknown", "trace_chain", R"({"from":"a","to":"b"})",
       "Source symbol 'a' not found in code graph.", true},
      {"the target unknown", "trace_chain", R"({"from":"main","to":"b"})",
       "Target symbol 'b' not found in code graph.", true},
      {"no target", "trace_chain", R"({"from":"main"})",
       "trace_chain: invalid arguments: missing field `to` at $. Expected "
       R"({"from":"<a>","to":"<b>"}.)",
       true},
  });
}

// A file depends on another through calls between their functions. Calls inside one file do not
// count, so cycle.rs has neither dependents nor uses although ping and pong call each other.
TEST_F(GraphToolsTest, BlastRadiusAndFileDependencies) {
  // step.rs calls leaf directly; run.rs and main.rs are two and three calls away, which makes 1 +
  // 2 = 3 files. start.rs is four calls away and is left out. Paths are sorted, so main.rs
  // precedes run.rs although it is further away.
  const std::string leaf_blast =
      "Blast radius for lib/leaf.rs:\n\nDIRECT DEPENDENTS (1 files):\n  src/step.rs\n\n"
      "INDIRECT DEPENDENTS (2 files):\n  src/main.rs\n  src/run.rs\n\nTOTAL IMPACT: 3 files\n";
  // Starts with the quote that closes the path, so a row puts "File '" and the path as it was
  // given in front. A missing file, a directory and a file of no language share this text.
  const std::string not_found = "' not found in the code graph (no indexed symbols).";
  // The first four rows spell one file in four ways and must all get the same heading,
  // lib/leaf.rs. The absolute path is pasted into the JSON unescaped, so the temporary path must
  // not contain quotes or backslashes.
  expect({
      {"within three calls", "blast_radius", R"({"file":"lib/leaf.rs"})", leaf_blast},
      {"by a current-directory segment", "blast_radius", R"({"file":"./lib/leaf.rs"})", leaf_blast},
      {"by its absolute path", "blast_radius",
       R"({"file":")" + (project() / "lib/leaf.rs").string() + R"("})", leaf_blast},
      {"from home", "blast_radius", R"(["~/project/lib/leaf.rs"])", leaf_blast},
      {"calls within the file only", "blast_radius", R"({"file":"src/cycle.rs"})",
       "Blast radius for src/cycle.rs:\n\nDIRECT DEPENDENTS (0 files):\n  (none)\n\n"
       "INDIRECT DEPENDENTS (0 files):\n  (none)\n\nTOTAL IMPACT: 0 files\n"},
      {"uses and used by", "file_dependencies", R"({"file":"src/run.rs"})",
       "File dependencies for src/run.rs:\n\nUSES (2 files):\n  lib/helper.rs\n  "
       "src/step.rs\n\nUSED BY (1 files):\n  src/main.rs\n"},
      {"never itself", "file_dependencies", R"({"file":"src/cycle.rs"})",
       "File dependencies for src/cycle.rs:\n\nUSES (0 files):\n  (none)\n\n"
       "USED BY (0 files):\n  (none)\n"},
      {"a file of no language", "blast_radius", R"({"file":"README.md"})",
       "File 'README.md" + not_found, true},
      {"a directory", "file_dependencies", R"({"file":"src"})", "File 'src" + not_found, true},
      {"a missing file", "file_dependencies", R"({"file":"src/gone.rs"})",
       "File 'src/gone.rs" + not_found, true},
      {"no file", "blast_radius", R"({"path":"x"})",
       "blast_radius: invalid arguments: missing field `file` at $. Expected "
       R"({"file":"<path>"}.)",
       true},
  });
}

TEST_F(GraphToolsTest, RegistrationAddsTheEightToolsAndANewSharedIndexEachTime) {
  // Collects the index behind each graph tool. Tools that are not a GraphTool fail the cast and
  // are skipped, which leaves the three trace tools and the two file tools.
  const auto graph_indexes = [&] {
    std::vector<std::shared_ptr<codeintel::CodeIndex>> indexes;
    for (std::string_view name : kCodeintelToolNames) {
      const auto tool = registry_.mount({std::string(name)}).get(name);
      if (const auto* graph = dynamic_cast<const GraphTool*>(tool.get())) {
        indexes.push_back(graph->index());
      }
    }
    return indexes;
  };
  // These shared pointers keep the first index alive through the second registration. Without them
  // a new index could land at the freed address, and the final comparison of pointers would mean
  // nothing.
  const auto first = graph_indexes();
  register_codeintel_tools(registry_, {home_.path() / ".vintrel", ".vintrel"});
  const auto second = graph_indexes();

  const std::vector<std::string> expected(kCodeintelToolNames.begin(), kCodeintelToolNames.end());
  // The registry gives its names in sorted order, so the expected list is sorted too. Because the
  // tools were registered twice by now, a name that was added instead of replaced would show up
  // here.
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(registry_.names(), sorted);
  // These must be ASSERTs, because the loop and the last comparison index into both vectors.
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(second.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(first[i], first[0]);
    EXPECT_EQ(second[i], second[0]);
  }
  // Sharing ends at the registration: tools of one call use one index, and a second call brings
  // its own.
  EXPECT_NE(first[0], second[0]);

  // Every tool keeps the same policy answers.
  for (const auto& [name, tool] : registry_.select(expected)) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(tool->risk("{}"));
    EXPECT_FALSE(tool->read_only_hint());
    EXPECT_FALSE(tool->self_bounds_output());
    EXPECT_FALSE(tool->parallel_safe("{}"));
    // The scope is the argument text itself, returned unchanged.
    EXPECT_EQ(tool->always_grant_scope(R"({"a":1})"), R"({"a":1})");
    EXPECT_EQ(tool->allow_all_group("{}"), std::nullopt);
    EXPECT_EQ(tool->take_policy_intervention({}), std::nullopt);
    // The dump puts keys in alphabetical order, so starting with "properties" also means that no
    // key sorting before it, such as "description", stands at the top level.
    EXPECT_TRUE(tool->parameters_schema().dump().starts_with(R"({"properties":)"));
  }
}

}  // namespace
}  // namespace vintrel::tools
