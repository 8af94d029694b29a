/*
 * Checks the middleware that mends a tool call's arguments before later gates and the tool see
 * them. Most tests run it alone on a single call and compare the text it leaves behind; the last
 * one places it in a real agent, ahead of a gate that records what it receives. The comparison is
 * by exact text: rewritten arguments come out as compact JSON with sorted keys, while untouched
 * ones keep their spacing.
 */
#include "engine/capabilities/tools/arg_repair_middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/arg_repair/arg_repair.h"
#include "engine/kernel/agent/builder.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/request.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scripted_provider.h"

namespace vintrel::tools {
namespace {

using arg_repair::kMaxRepairBytes;
using json::Json;
using kelvane::testing::ControlledTool;
using kelvane::testing::RecordingSink;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using kernel::AgentEvent;
using kernel::BeforeOutcome;
using kernel::StreamEvent;
using kernel::ToolCall;

Json object_schema(Json properties) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

// The arguments `before` leaves in a call of a tool with `schema`.
std::string rewritten(std::string arguments, Json schema, std::string name = "probe") {
  auto [events, sink] = RecordingSink::open();
  kernel::RequestCtx requests(events, std::nullopt);
  ControlledTool tool(
      ControlledTool::Options{.name = std::move(name), .schema = std::move(schema)});
  ToolCall call{"c1", "probe", std::move(arguments)};
  const BeforeOutcome outcome = RepairToolArgsMiddleware().before(call, tool, requests);
  EXPECT_EQ(outcome, BeforeOutcome(BeforeOutcome::Continue{}));
  return call.arguments;
}

TEST(RepairToolArgsMiddlewareTest, RepairsAndParsesStringsTheSchemaWantsStructured) {
  const Json todos = object_schema({{"todos", {{"type", "array"}}}});
  struct Case {
    std::string_view name;
    std::string arguments;
    Json schema;
    std::string expected;
  };
  // Spacing shows whether a case was rewritten: "[1]" under a type list that allows strings keeps
  // the blank after its colon, while a converted value loses it. A string is converted only if it
  // parses, the schema does not allow a string there, and the parsed type is one the schema names.
  // The 200 nested brackets are balanced and would parse, so only their depth keeps them a string.
  const Case cases[] = {
      {"a string holding an array becomes the array", R"({"todos": "[{\"content\": \"a\"}]"})",
       todos, R"({"todos":[{"content":"a"}]})"},
      {"the rewritten object lists its keys in order",
       R"({"z": 1, "todos": "[{\"b\": 1, \"a\": 2}]"})", todos,
       R"({"todos":[{"a":2,"b":1}],"z":1})"},
      {"a type list that allows strings keeps the string", R"({"todos": "[1]"})",
       object_schema({{"todos", {{"type", Json::array({"string", "array"})}}}}),
       R"({"todos": "[1]"})"},
      {"an object where only arrays are allowed stays a string", R"({"todos": "{\"a\": 1}"})",
       todos, R"({"todos": "{\"a\": 1}"})"},
      {"types found through anyOf", R"({"opts": "{\"a\": 1}"})",
       object_schema(
           {{"opts", {{"anyOf", Json::array({{{"type", "null"}}, {{"type", "object"}}})}}}}),
       R"({"opts":{"a":1}})"},
      {"a string nested too deep to rewrite stays",
       R"({"todos": ")" + std::string(200, '[') + std::string(200, ']') + "\"}", todos,
       R"({"todos": ")" + std::string(200, '[') + std::string(200, ']') + "\"}"},
      {"a string that is not JSON stays", R"({"todos": "[1,"})", todos, R"({"todos": "[1,"})"},
      {"no properties in the schema", R"({"todos": "[1]"})", Json{{"type", "object"}},
       R"({"todos": "[1]"})"},
      {"the repair happens first", "{todos: '[1]'}", todos, R"({"todos":[1]})"},
      {"arguments that are not an object are only repaired", R"(["[1]"])", todos, R"(["[1]"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewritten(c.arguments, c.schema), c.expected);
  }
}

TEST(RepairToolArgsMiddlewareTest, RepairsWithTheToolsOwnName) {
  // The edit_file extractor applies because the tool is edit_file, whatever the call says.
  EXPECT_EQ(rewritten(R"({"file_path": "/a", "old_string": "x"y", "new_string": "z"})",
                      Json{{"type", "object"}}, "edit_file"),
            R"({"file_path":"/a","new_string":"z","old_string":"x\"y","replace_all":false})");
}

TEST(RepairToolArgsMiddlewareTest, LeavesArgumentsOverTheCapAlone) {
  std::string arguments = R"({"todos": "[1]", "pad": ")";
  // The closing quote and brace add two bytes to this length, which puts the text exactly one byte
  // over the cap while it stays valid JSON.
  arguments.resize(kMaxRepairBytes - 1, 'x');
  arguments += "\"}";
  ASSERT_EQ(arguments.size(), kMaxRepairBytes + 1);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
  EXPECT_TRUE(rewritten(arguments, object_schema({{"todos", {{"type", "array"}}}})) == arguments);
}

TEST(CollectSchemaTypesTest, GathersTypesDownToEightLevels) {
  // A type `depth` combinator levels below the property schema.
  const auto nested = [](std::size_t depth, const char* combinator) {
    Json schema{{"type", "array"}};
    for (std::size_t i = 0; i < depth; ++i) schema = Json{{combinator, Json::array({schema})}};
    return schema;
  };
  // The limit includes the eighth level; a type on the ninth is not found, and the result is empty
  // instead of an error.
  EXPECT_EQ(collect_schema_types(nested(8, "anyOf")), std::set<std::string>{"array"});
  EXPECT_EQ(collect_schema_types(nested(8, "allOf")), std::set<std::string>{"array"});
  EXPECT_TRUE(collect_schema_types(nested(9, "oneOf")).empty());
  // Types named directly and those under a combinator are merged, and the entry 3 is skipped
  // because it is not a string.
  EXPECT_EQ(collect_schema_types(Json{{"type", Json::array({"string", 3, "null"})},
                                      {"oneOf", Json::array({{{"type", "object"}}})}}),
            (std::set<std::string>{"null", "object", "string"}));
  EXPECT_TRUE(collect_schema_types(Json::array({{{"type", "array"}}})).empty());
}

// Stands where the approval gate stands, after the repair, and records what it is shown.
class RecordingGate final : public kernel::ToolMiddleware {
 public:
  BeforeOutcome before(ToolCall& call, const kernel::Tool&, const kernel::RequestCtx&) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(call.arguments);
    return BeforeOutcome::Continue{};
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(RepairToolArgsMiddlewareTest, TheToolAndTheLaterGatesSeeTheRepairedArguments) {
  // In JSON, \n and \t are valid escapes, so a plain parse would turn this path into one with a
  // line break and a tab. The repair has to keep them as backslashes, and it also drops the
  // trailing comma.
  const std::string broken = R"({"file_path": "C:\new\table.txt", "todos": "[1, 2]",})";
  const std::string repaired = R"({"file_path":"C:\\new\\table.txt","todos":[1,2]})";

  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedReply::events(
      {StreamEvent::ToolCall{"c1", "write_file", broken}, StreamEvent::Done{}}));
  // The model is called again once the tool has run, and this second reply ends the turn.
  provider->push(ScriptedReply::events({StreamEvent::TextDelta{"done"}, StreamEvent::Done{}}));
  auto tool = std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = "write_file",
      .schema =
          object_schema({{"file_path", {{"type", "string"}}}, {"todos", {{"type", "array"}}}})});
  auto gate = std::make_shared<RecordingGate>();
  kernel::ToolRegistry registry;
  registry.register_tool(tool);

  // Middleware runs in the order it is added, so the repair must come before the gate, which would
  // otherwise judge text that the tool never receives.
  auto agent = kernel::AgentBuilder()
                   .provider(provider)
                   .tools(registry.mount({"write_file"}))
                   .middleware(std::make_shared<RepairToolArgsMiddleware>())
                   .middleware(gate)
                   .build();
  ASSERT_TRUE(agent);
  kernel::AgentHandle session = std::move(*agent).spawn();
  RecordingSink sink(std::move(session.events));
  (void)session.commands.send(kernel::AgentCommand::SendMessage{"go", {}});
  // The recorded lists are complete only after the turn has ended.
  ASSERT_TRUE(sink.wait_for<AgentEvent::TurnComplete>());

  EXPECT_EQ(gate->seen(), std::vector<std::string>{repaired});
  // This must stop the test on failure, as the next line indexes the first call.
  ASSERT_EQ(tool->calls().size(), 1u);
  EXPECT_EQ(tool->calls()[0].arguments, repaired);
  // The event that announces the call must carry the repaired text too, so that what is displayed
  // matches what runs.
  std::vector<std::string> started;
  for (const AgentEvent& event : sink.events()) {
    if (const auto* call = event.get_if<AgentEvent::ToolCallStarted>()) {
      started.push_back(call->call.arguments);
    }
  }
  EXPECT_EQ(started, std::vector<std::string>{repaired});
}

}  // namespace
}  // namespace vintrel::tools
