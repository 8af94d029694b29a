/*
 * Registers the coding tools into fresh registries and checks what ends up in them. The tests
 * cover the three environment switches, replacement of tools that share a name, the vision flag,
 * and background jobs. The fixture's registered() makes a new registry per call, and the switches
 * must be set before that call for the test to see their effect. The job test starts a real
 * process and needs its calls in order: start, poll, then kill.
 */
#include "engine/capabilities/tools/coding_tools/coding_tool_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/tools/bash/bash_tool.h"
#include "engine/kernel/tool_context.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

class CodingToolSetTest : public ::testing::Test {
 protected:
  // Returns a new registry each time, so two calls stand for two separate registrations, which the
  // job test relies on.
  kernel::ToolRegistry registered(bool vision = false) {
    kernel::ToolRegistry registry;
    register_coding_tools_with_vision(registry, vision, dirs_);
    return registry;
  }

  TempDir home_;
  // Must follow home_, because its initializer reads the path.
  capabilities::ProductDirs dirs_{home_.path(), ".vintrel"};
};

TEST_F(CodingToolSetTest, TheThreeSwitchesLeaveOutOnlyTheirOwnTools) {
  struct Case {
    std::string_view name;
    // An empty optional leaves the variable unset, which is different from an empty string: an
    // unset request_user_input stays on, while a blank one is off.
    std::optional<std::string> todo, request_user_input, memory;
    bool todo_on, request_user_input_on, memory_on;
  };
  // Values are trimmed, including the wide blank U+3000, and compared without regard to case. "0",
  // "false" and "off" switch a tool off; other words such as "no" or "disabled" do not, nor do
  // bytes that are not UTF-8.
  const Case cases[] = {
      // Sixteen tools.
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, true, true, true},
      // Thirteen.
      {"all three off", " False ", "", "0", false, false, false},
      {"a blank value turns off only request_user_input", "", " \t", "", true, false, true},
      {"Unicode blanks and capitals", "\u3000OFF\u3000", "Off", "FALSE\n", false, false, false},
      {"words that are not off", "1", "disabled", "no", true, true, true},
      {"a value that is not UTF-8", "\xFF", "\xFF", "\xFF", true, true, true},
  };
  // These thirteen stay whatever the switches say. With the three optional ones they make sixteen.
  const std::vector<std::string> always = {
      "ast_grep", "bash",           "bash_kill", "bash_poll", "bash_start",     "edit_file", "glob",
      "grep",     "list_directory", "open_file", "read_file", "search_replace", "write_file"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three variables last for one row and must be set before registered() is called at its
    // end.
    ScopedEnv todo(kTodoSwitch, c.todo);
    ScopedEnv request_user_input(kRequestUserInputSwitch, c.request_user_input);
    ScopedEnv memory(kMemoryToolSwitch, c.memory);
    std::vector<std::string> expected = always;
    if (c.todo_on) expected.emplace_back("todowrite");
    if (c.request_user_input_on) expected.emplace_back("request_user_input");
    if (c.memory_on) expected.emplace_back("memory");
    // The optional names were appended at the end, but names() answers in sorted order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(registered().names(), expected);
  }
}

TEST_F(CodingToolSetTest, TheSetReplacesAHostToolOfTheSameNameAndALaterOneReplacesTheSets) {
  kernel::ToolRegistry registry;
  // Stands for a tool that the host registered first under a name the set also uses.
  auto before = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "bash"});
  registry.register_tool(before);
  register_coding_tools_with_vision(registry, false, dirs_);
  const std::shared_ptr<kernel::Tool> bash = registry.select({"bash"}).at("bash");
  // The name alone would not show the replacement, since both tools are called bash, so the type
  // is checked.
  EXPECT_NE(dynamic_cast<bash::BashTool*>(bash.get()), nullptr);

  auto after = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "bash"});
  registry.register_tool(after);
  // The last registration wins, and the registry hands back the very same object.
  EXPECT_EQ(registry.select({"bash"}).at("bash"), after);
}

TEST_F(CodingToolSetTest, TheVisionFlagReachesReadFile) {
  const auto description = [&](bool vision) {
    return registered(vision).select({"read_file"}).at("read_file")->description();
  };
  // Only a difference is required, so the wording of either description can change freely.
  EXPECT_NE(description(true), description(false));
}

TEST_F(CodingToolSetTest, TheJobToolsOfOneRegistrationShareTheirJobs) {
  const kernel::ToolRegistry session = registered();
  const kernel::ToolRegistry other = registered();
  // Runs one tool out of the given registry. Calls to the same registry share nothing here but the
  // registered tools, so a job found again must be kept by those.
  const auto call = [&](const kernel::ToolRegistry& registry, std::string_view tool,
                        std::string_view arguments) {
    kernel::ToolContext context;
    context.working_dir = home_.path();
    return registry.select({std::string(tool)}).at(std::string(tool))->execute(arguments, context);
  };

  // The sleep is long enough for the job to be still running when it is polled and killed below.
  const kernel::ToolResult started = call(session, "bash_start", R"({"command":"sleep 1000"})");
  ASSERT_FALSE(started.is_error) << started.output;
  const std::string prefix = "Started background job ";
  ASSERT_TRUE(started.output.starts_with(prefix)) << started.output;
  // The id runs from the end of the prefix to the first full stop. The prefix has 23 characters,
  // so a stop at position 27 would give an id of four. The checks above must stop the test first,
  // or this would cut up an unrelated text.
  const std::string id =
      started.output.substr(prefix.size(), started.output.find('.') - prefix.size());
  const std::string job = R"({"job_id":")" + id + R"("})";

  // The other registration learns that the job exists but may not poll it. This comes before the
  // kill, while the job is still there.
  EXPECT_EQ(call(other, "bash_poll", job).output,
            "bash_poll: background job '" + id + "' belongs to another session");
  EXPECT_FALSE(call(session, "bash_poll", job).is_error);
  // Besides checking the tool, this ends the sleeping process.
  EXPECT_FALSE(call(session, "bash_kill", job).is_error);
}

}  // namespace
}  // namespace vintrel::tools
