/*
 * Runs one AssignedFileGate, bound to src/a.rs in a temporary project, over a table of tool calls
 * and compares each verdict with an exact BeforeOutcome. A write that resolves to the assigned
 * file is allowed, another write is denied with a message for the model, and a tool that does not
 * write gets Continue. The scripted host passed along has no answers queued, and the test ends by
 * checking that it was not asked.
 */
#include "engine/capabilities/tools/parallel_edit/assigned_file_gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/toolkit/json.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scripted_requester.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedRequester;
using kelvane::testing::TempDir;
using kernel::BeforeOutcome;

TEST(AssignedFileGateTest, OnlyWritesOfTheAssignedFileGoThrough) {
  TempDir dir;
  TempDir elsewhere;
  dir.write("src/a.rs", "fn a() {}\n");
  dir.write("src/b.rs", "fn b() {}\n");
  fs::create_symlink(dir.path() / "src/a.rs", dir.path() / "alias.rs");
  // `out` leads into another temporary directory, so the system resolves out/../src/a.rs from the
  // parent of that directory. Collapsing the text of the path alone would give src/a.rs and let
  // the write through, which is why links must be followed before "..".
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "out");
  const std::string refused_b =
      "this sub-agent may write only its assigned file src/a.rs, not src/b.rs. The file was NOT "
      "modified.";

  struct Case {
    std::string_view name;
    std::string tool;
    std::string arguments;
    BeforeOutcome expected;
  };
  const Case cases[] = {
      {"write_file of the file as assigned", "write_file", R"({"file_path":"src/a.rs"})",
       BeforeOutcome::Allow{}},
      {"edit_file of the file by its absolute path", "edit_file",
       json::Json{{"file_path", (dir.path() / "src/a.rs").string()}}.dump(),
       BeforeOutcome::Allow{}},
      {"the same file through a dot and a link", "write_file", R"({"file_path":"./alias.rs"})",
       BeforeOutcome::Allow{}},
      {"another file", "edit_file", R"({"file_path":"src/b.rs"})", BeforeOutcome::deny(refused_b)},
      {"a link and a climb that lead elsewhere", "write_file", R"({"file_path":"out/../src/a.rs"})",
       BeforeOutcome::deny("this sub-agent may write only its assigned file src/a.rs, not "
                           "out/../src/a.rs. The file was NOT modified.")},
      {"no readable target", "write_file", R"(["src/a.rs","x"])",
       BeforeOutcome::deny("this sub-agent may write only its assigned file src/a.rs, and this "
                           "call names no single file_path. The file was NOT modified.")},
      {"another write tool", "search_replace", R"({"path":"src/a.rs"})",
       BeforeOutcome::deny("this sub-agent may write only its assigned file src/a.rs, with "
                           "edit_file or write_file; search_replace is not available to it.")},
      {"a tool that does not write", "read_file", R"({"file_path":"src/b.rs"})",
       BeforeOutcome::Continue{}},
  };
  // One gate serves all the cases, so a verdict must not depend on the calls judged before it.
  AssignedFileGate gate("src/a.rs", dir.path());
  ScriptedRequester host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool carries just a name here, and that name matches the one in the call.
    const ControlledTool tool(ControlledTool::Options{.name = c.tool});
    kernel::ToolCall call{"c1", c.tool, c.arguments};
    EXPECT_EQ(gate.before(call, tool, host.requests()), c.expected);
  }
  // The gate decides alone; nobody is asked.
  EXPECT_TRUE(host.asked().empty());
}

}  // namespace
}  // namespace vintrel::tools
