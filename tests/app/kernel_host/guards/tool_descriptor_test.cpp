/*
 * Fixes the classification that `describe_tool` gives to a tool name: its category, permission
 * flags, spill policy and way of rendering. Listed names are checked against a full table, and any
 * other tested name must come back with one cautious set of flags. Names are normalised before the
 * look-up, so the tests also cover case and white space. The last test registers the engine's real
 * coding tools and looks for names the classification does not know.
 */
#include "app/kernel_host/guards/tool_descriptor.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/capabilities/tools/coding_tools/coding_tool_set.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::tool_descriptor {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using enum TriState;

// One row of the classification table: the flags in the table's column order.
struct Row {
  // Tools that share every flag share a row. The name is the only field of the descriptor that
  // differs between them.
  std::vector<std::string_view> names;
  ToolCategory category;
  // In order: read only, side effect free, destructive, writes files, requires approval, known.
  // The rows fill these by position and all six are `bool`, so two swapped values still compile
  // and show up only as a failed comparison.
  bool ro, sef, de, wf, ap, kn;
  // Whether the tool writes outside the workspace, then whether it uses the network. `Unknown` is
  // a value of its own here, used for `bash` and `use_skill` among others.
  TriState out, net;
  std::uint8_t sp;
  RenderKind rk;
};

// Builds the whole descriptor, so that one equality check covers every field set here and a wrong
// flag cannot slip through unnamed.
ToolDescriptor expected(std::string_view name, const Row& row) {
  return ToolDescriptor{.name = std::string(name),
                        .read_only = row.ro,
                        .side_effect_free = row.sef,
                        .destructive = row.de,
                        .writes_files = row.wf,
                        .requires_approval = row.ap,
                        .known = row.kn,
                        .writes_outside_workspace = row.out,
                        .uses_network = row.net,
                        .spill_policy = row.sp,
                        .render_kind = row.rk,
                        .category = row.category};
}

TEST(ToolDescriptorTest, EveryListedToolHasItsFixedFlags) {
  using C = ToolCategory;
  using R = RenderKind;
  // The flags are independent of each other. `request_user_input` is read only without being side
  // effect free, `memory` writes files without needing approval, and `web_fetch` needs approval
  // although it is read only.
  const Row rows[] = {
      {{"read_file", "list_directory", "fetch_output"},
       C::FileRead,
       1,
       1,
       0,
       0,
       0,
       1,
       No,
       No,
       2,
       R::File},
      {{"open_file"}, C::FileRead, 1, 1, 0, 0, 1, 1, No, No, 0, R::File},
      {{"write_file", "edit_file", "search_replace", "parallel_edit_files"},
       C::FileWrite,
       0,
       0,
       1,
       1,
       1,
       1,
       No,
       No,
       0,
       R::File},
      {{"bash"}, C::Shell, 0, 0, 1, 1, 1, 1, Unknown, Unknown, 2, R::Shell},
      {{"grep", "glob", "ast_grep"}, C::Search, 1, 1, 0, 0, 0, 1, No, No, 1, R::Generic},
      {{"web_fetch", "web_search"}, C::Web, 1, 1, 0, 0, 1, 1, No, Yes, 1, R::Rich},
      {{"list_symbols", "read_symbol", "find_references", "trace_callers", "trace_callees",
        "trace_chain", "blast_radius", "file_dependencies", "diagnostics"},
       C::CodeIntel,
       1,
       1,
       0,
       0,
       0,
       1,
       No,
       No,
       1,
       R::Generic},
      {{"use_skill"}, C::Skill, 0, 0, 0, 0, 1, 1, Unknown, Unknown, 0, R::Rich},
      {{"list_skills"}, C::Skill, 1, 1, 0, 0, 0, 1, No, No, 0, R::Rich},
      {{"dev_server"}, C::DevServer, 0, 0, 0, 0, 0, 1, No, No, 0, R::InteractionPanel},
      {{"todowrite"}, C::Todo, 0, 0, 0, 0, 0, 1, No, No, 0, R::InteractionPanel},
      {{"request_user_input"}, C::UserInput, 1, 0, 0, 0, 0, 1, No, No, 0, R::InteractionPanel},
      {{"present_files"}, C::UserInput, 1, 1, 0, 0, 0, 1, No, No, 0, R::InteractionPanel},
      {{"memory"}, C::Memory, 0, 0, 0, 1, 0, 1, Unknown, No, 0, R::Rich},
      {{"install_skill"}, C::PluginInstall, 0, 0, 0, 0, 1, 1, Yes, No, 0, R::Rich},
  };
  std::size_t count = 0;
  for (const Row& row : rows) {
    for (std::string_view name : row.names) {
      SCOPED_TRACE(name);
      // The listed names are already trimmed and in lower case, so the name in the descriptor must
      // equal the name passed in.
      EXPECT_EQ(describe_tool(name), expected(name, row));
      ++count;
    }
  }
  // Guards the table itself: the rows hold 3+1+4+1+3+2+9 names and then eight single ones, 31 in
  // all. A name dropped from a row by accident would otherwise just go unchecked.
  EXPECT_EQ(count, 31U);
}

TEST(ToolDescriptorTest, NamesAreTrimmedAndLoweredBeforeTheLookUp) {
  struct Case {
    std::string_view given;
    std::string_view normalised;
  };
  const Case cases[] = {
      {" Read_File ", "read_file"},
      {"\tBASH\n", "bash"},
      {"\u3000Web_Search\u00A0", "web_search"},  // Unicode white space counts too
      {"MCP__GitHub__Create", "mcp__github__create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Comparing the two descriptors shows that both spellings reach the same entry. The next check
    // then ties the stored name to the normalised spelling, since two equally wrong names would
    // pass the first.
    EXPECT_EQ(describe_tool(c.given), describe_tool(c.normalised));
    EXPECT_EQ(describe_tool(c.given).name, c.normalised);
  }
  // Only ASCII letters are lowered: a look-alike never becomes a known name.
  EXPECT_FALSE(describe_tool("ＢＡＳＨ").known);
}

TEST(ToolDescriptorTest, UnlistedNamesGetTheCautiousFlags) {
  struct Case {
    std::string_view name;
    ToolCategory category;
  };
  // A double underscore anywhere makes a name an MCP tool, so `my__tool` counts while `mcp_tool`
  // does not. Listed names must match as a whole: `read_file2` and `bash_start` inherit nothing
  // from `read_file` and `bash`.
  const Case cases[] = {
      {"mcp__github__create_issue", ToolCategory::Mcp},
      {"my__tool", ToolCategory::Mcp},
      {"mcp_tool", ToolCategory::Unknown},
      {"bash_start", ToolCategory::Unknown},
      {"bash_poll", ToolCategory::Unknown},
      {"bash_kill", ToolCategory::Unknown},
      {"", ToolCategory::Unknown},
      {"   ", ToolCategory::Unknown},
      {"read_file2", ToolCategory::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolDescriptor d = describe_tool(c.name);
    EXPECT_EQ(d.category, c.category);
    EXPECT_FALSE(d.known);
    EXPECT_FALSE(d.read_only);
    EXPECT_FALSE(d.side_effect_free);
    // Unlisted tools are taken to be destructive and to need approval, yet `writes_files` stays
    // false. Code that depends on these flags cannot derive one from the other.
    EXPECT_TRUE(d.destructive);
    EXPECT_FALSE(d.writes_files);
    EXPECT_TRUE(d.requires_approval);
    EXPECT_EQ(d.writes_outside_workspace, Unknown);
    EXPECT_EQ(d.uses_network, Unknown);
    EXPECT_EQ(d.spill_policy, kSpillToFile);
    EXPECT_EQ(d.render_kind, RenderKind::Generic);
  }
}

TEST(ToolDescriptorTest, CategoriesSerialiseAsTheirStoredTexts) {
  using C = ToolCategory;
  // Rows must follow the numbers of the enumerators, because the loop compares each category with
  // its index: `FileRead` is 0 and `Unknown` is 13. Inserting an enumerator in the middle shifts
  // all later numbers and fails here. A new one is covered only once it has a row.
  const std::pair<C, std::string_view> cases[] = {
      {C::FileRead, "file_read"},
      {C::FileWrite, "file_write"},
      {C::Shell, "shell"},
      {C::Search, "search"},
      {C::Web, "web"},
      {C::CodeIntel, "code_intel"},
      {C::Skill, "skill"},
      {C::DevServer, "dev_server"},
      {C::Todo, "todo"},
      {C::UserInput, "user_input"},
      {C::Memory, "memory"},
      {C::PluginInstall, "plugin_install"},
      {C::Mcp, "mcp"},
      {C::Unknown, "unknown"},
  };
  // In the stored order: the table lists them by their number.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [category, text] = cases[i];
    SCOPED_TRACE(text);
    EXPECT_EQ(to_text(category), text);
    EXPECT_EQ(static_cast<std::size_t>(category), i);
  }
}

// Assembly warns about every built-in tool that comes back unknown, and an unknown tool asks for
// approval in every permission mode, so a tool added to the coding set must be classified here.
// The engine's background shell jobs are the one deliberate exception: they stay unknown and so
// always ask.
TEST(ToolDescriptorTest, EveryCodingToolIsClassifiedButTheBackgroundShellJobs) {
  // The three tool switches are set before the registration below, so the number of registered
  // tools does not hang on the environment the tests run in.
  const ScopedEnv todo(vintrel::tools::kTodoSwitch, std::nullopt);
  const ScopedEnv request_user_input(vintrel::tools::kRequestUserInputSwitch, std::nullopt);
  const ScopedEnv memory(vintrel::tools::kMemoryToolSwitch, std::nullopt);
  // Declared before the registry and therefore destroyed after it, so the directory is still there
  // for as long as the registered tools are.
  const TempDir home;
  const vintrel::kernel::ToolRegistry registry;
  vintrel::tools::register_coding_tools_with_vision(
      registry, false, vintrel::capabilities::ProductDirs(home.path(), ".vintrel"));

  const std::vector<std::string> names = registry.names();
  // Of the 16 registered tools 13 must be known. A new coding tool changes this number first and
  // then, if it is not classified, the list below.
  ASSERT_EQ(names.size(), 16U);
  std::vector<std::string> unknown;
  for (const std::string& name : names) {
    if (!describe_tool(name).known) unknown.push_back(name);
  }
  // The comparison includes the order, which is the one `names()` returns.
  EXPECT_EQ(unknown, (std::vector<std::string>{"bash_kill", "bash_poll", "bash_start"}));
}

}  // namespace
}  // namespace kelvane::tool_descriptor
