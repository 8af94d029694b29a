#include "engine/capabilities/tools/todowrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::ScopedEnv;
using kernel::Message;
using kernel::ToolCall;
using kernel::ToolResult;

constexpr std::string_view kInvalidPrefix = "todowrite: invalid arguments: ";
constexpr std::string_view kInvalidSuffix =
    R"(. Expected {"todos":[{"content":"…","status":"pending|in_progress|completed"}]}.)";
constexpr std::string_view kProvideEither =
    "todowrite: provide either `todos` (full list to plan) or `action` (add|update one item).";
constexpr std::string_view kNeedsId = "todowrite: `update` needs an `id` (the task number).";
constexpr std::string_view kNeedsStatus =
    "todowrite: `update` needs a `status` of pending|in_progress|completed.";

std::string placeholder_text(std::string_view content) {
  return "todowrite: `" + std::string(content) +
         "` is a placeholder, not an executable task. Name a concrete outcome (for example "
         "`design session ownership boundaries` or `verify resume after provider failure`).";
}

ToolResult run(std::string_view arguments) {
  TodoTool tool;
  return tool.execute(arguments, kernel::ToolContext{});
}

TEST(TodoToolTest, AnswersAndRefusals) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string expected;
    bool is_error;
  };
  const Case cases[] = {
      {"not json", "{todos", "todowrite: invalid JSON arguments.", true},
      {"repeated key", R"({"action":"add","action":"add"})", "todowrite: invalid JSON arguments.",
       true},
      {"not an object", "[1]", std::string(kProvideEither), true},
      {"neither todos nor action", "{}", std::string(kProvideEither), true},
      {"action not a string", R"({"action":3})", std::string(kProvideEither), true},
      {"plan",
       R"({"todos":[{"content":" read the loader ","status":"in_progress"},)"
       R"({"content":"split parse_config","status":"pending"},)"
       R"({"content":"run the tests","status":"completed","note":"ignored"}]})",
       "[~] 1. read the loader\n[ ] 2. split parse_config\n[x] 3. run the tests", false},
      {"empty plan", R"({"todos":[]})", "(no tasks)", false},
      {"plan without in_progress",
       R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"pending"}]})",
       "[ ] 1. a\n[ ] 2. b", false},
      {"plan as a string holding an array",
       R"({"todos":"[{\"content\":\"a\",\"status\":\"pending\"}]"})", "[ ] 1. a", false},
      {"two in progress",
       R"({"todos":[{"content":"a","status":"in_progress"},{"content":"b","status":"in_progress"}]})",
       "todowrite: keep exactly ONE task `in_progress` at a time.", true},
      {"lenient word in a plan", R"({"todos":[{"content":"a","status":"done"}]})",
       "todowrite: `status` must be one of pending|in_progress|completed (got `done`).", true},
      {"padded status in a plan", R"({"todos":[{"content":"a","status":" pending"}]})",
       "todowrite: `status` must be one of pending|in_progress|completed (got ` pending`).", true},
      {"blank content in a plan", R"({"todos":[{"content":" \t","status":"pending"}]})",
       "todowrite: every task needs non-empty `content`.", true},
      {"first failing item decides",
       R"({"todos":[{"content":"a","status":"bogus"},{"content":"","status":"pending"}]})",
       "todowrite: `status` must be one of pending|in_progress|completed (got `bogus`).", true},
      {"placeholder in a plan",
       R"({"todos":[{"content":"read the loader","status":"pending"},{"content":" Step 2 ","status":"pending"}]})",
       placeholder_text("Step 2"), true},
      {"add", R"({"action":"add","content":"  write the parser "})", "Added task: write the parser",
       false},
      {"add without content", R"({"action":"add"})", "todowrite: `add` needs non-empty `content`.",
       true},
      {"add with blank content", R"({"action":"add","content":" "})",
       "todowrite: `add` needs non-empty `content`.", true},
      {"add a placeholder", R"({"action":"add","content":" Task 3"})", placeholder_text("Task 3"),
       true},
      {"update with a padded synonym", R"({"action":"update","id":2,"status":"  In Progress "})",
       "#2 →   In Progress ", false},
      {"update past the end", R"({"action":"update","id":9,"status":"done"})", "#9 → done", false},
      {"update id 0", R"({"action":"update","id":0,"status":"done"})", std::string(kNeedsStatus),
       true},
      {"update negative id", R"({"action":"update","id":-1,"status":"done"})",
       std::string(kNeedsId), true},
      {"update fractional id", R"({"action":"update","id":1.5,"status":"done"})",
       std::string(kNeedsId), true},
      {"update integral float id", R"({"action":"update","id":2.0,"status":"done"})",
       std::string(kNeedsId), true},
      {"update id as text", R"({"action":"update","id":"2","status":"done"})",
       std::string(kNeedsId), true},
      {"update without id", R"({"action":"update","status":"done"})", std::string(kNeedsId), true},
      {"update unknown status", R"({"action":"update","id":1,"status":"later"})",
       std::string(kNeedsStatus), true},
      {"update without status", R"({"action":"update","id":1})", std::string(kNeedsStatus), true},
      {"unknown action", R"({"action":"delete","id":1})",
       "todowrite: `action` must be `add` or `update`.", true},
      {"action is case-sensitive", R"({"action":"Add","content":"x"})",
       "todowrite: `action` must be `add` or `update`.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = run(c.arguments);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.is_error, c.is_error);
    EXPECT_TRUE(result.images.empty());
  }
}

TEST(TodoToolTest, UnreadablePlansCarryTheReaderMessage) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view mentions;  // what the reader's message must name
  };
  const Case cases[] = {
      {"todos not a list", R"({"todos":5})", "$.todos"},
      {"todos null", R"({"todos":null})", "$.todos"},
      {"string that is no list", R"({"todos":"first this, then that"})", "$.todos"},
      {"item without status", R"({"todos":[{"content":"a","status":"pending"},{"content":"b"}]})",
       "status"},
      {"item not an object", R"({"todos":["a"]})", "$.todos[0]"},
      {"content not a string", R"({"todos":[{"content":1,"status":"pending"}]})", "content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = run(c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with(kInvalidPrefix)) << result.output;
    EXPECT_TRUE(result.output.ends_with(kInvalidSuffix)) << result.output;
    EXPECT_NE(result.output.find(c.mentions), std::string::npos) << result.output;
  }

  // parse_todos alone reads only full lists: an action, or text that is no JSON, is unreadable.
  for (const std::string_view arguments : {R"({"action":"add","content":"x"})", "{todos"}) {
    SCOPED_TRACE(arguments);
    const auto parsed = parse_todos(arguments);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with(kInvalidPrefix)) << parsed.error();
    EXPECT_TRUE(parsed.error().ends_with(kInvalidSuffix)) << parsed.error();
  }
}

TEST(TodoToolTest, PlaceholderCheckIsOnlyInTheNewPlanValidation) {
  constexpr std::string_view kPlan = R"({"todos":[{"content":"Task 1","status":"pending"}]})";
  const auto parsed = parse_todos(kPlan);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::vector<TodoItem>{{"Task 1", TodoStatus::Pending}}));
  const auto validated = validate_new_todo_plan(kPlan);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error(), placeholder_text("Task 1"));
}

TEST(TodoToolTest, PlaceholderLabels) {
  struct Case {
    std::string_view content;
    bool placeholder;
  };
  const Case cases[] = {
      {"Task 3", true},
      {"step-2", true},
      {"Item #1", true},
      {"PHASE", true},
      {"任务1", true},
      {"实现功能", true},
      {"task_1.2", true},
      {"  (Step 4.)  ", true},
      {"\u3000阶段\u3000２", false},  // a full-width digit is not an ASCII digit
      {"\u3000事项\u30003", true},
      {"编写代码", true},
      {"Phase 2: design", false},
      {"#1 item", false},
      {"实现登录功能", false},
      {"tasks", false},
      {"taskforce setup", false},
      {"add error handling to load_config", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(is_placeholder_task_label(c.content), c.placeholder);
    EXPECT_EQ(placeholder_task_error(c.content).has_value(), c.placeholder);
  }
  EXPECT_EQ(placeholder_task_error("Item #1"), placeholder_text("Item #1"));
}

TEST(TodoToolTest, LenientStatusWords) {
  struct Case {
    std::string_view word;
    std::optional<TodoStatus> status;
  };
  const Case cases[] = {
      {"todo", TodoStatus::Pending},
      {" Not Started ", TodoStatus::Pending},
      {"not_started", TodoStatus::Pending},
      {"待办", TodoStatus::Pending},
      {"未开始", TodoStatus::Pending},
      {"WAITING", TodoStatus::Pending},
      {"doing", TodoStatus::InProgress},
      {"in-progress", TodoStatus::InProgress},
      {"In Progress", TodoStatus::InProgress},
      {"inprogress", TodoStatus::InProgress},
      {"进行中", TodoStatus::InProgress},
      {"开发中", TodoStatus::InProgress},
      {"\tRunning\n", TodoStatus::InProgress},
      {"done", TodoStatus::Completed},
      {"Resolved", TodoStatus::Completed},
      {"完成", TodoStatus::Completed},
      {"已完成", TodoStatus::Completed},
      {"completed", TodoStatus::Completed},
      {"", std::nullopt},
      {"in  progress", std::nullopt},
      {"finish", std::nullopt},
      {"blocked", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(parse_status_lenient(c.word), c.status);
  }
}

TEST(TodoToolTest, NumberedRendering) {
  EXPECT_EQ(render_todos_numbered({}), "(no tasks)");
  const std::vector<TodoItem> todos{
      {"a", TodoStatus::Completed}, {"b", TodoStatus::InProgress}, {"c", TodoStatus::Pending}};
  EXPECT_EQ(render_todos_numbered(todos), "[x] 1. a\n[~] 2. b\n[ ] 3. c");
}

TEST(TodoToolTest, ToolSlotsAndSchema) {
  TodoTool tool;
  EXPECT_EQ(tool.name(), "todowrite");
  EXPECT_FALSE(tool.risk("{}"));
  EXPECT_FALSE(tool.read_only_hint());
  EXPECT_FALSE(tool.parallel_safe("{}"));
  EXPECT_EQ(tool.always_grant_scope(R"({"action":"add","content":"x"})"), "");

  const std::string description = tool.description();
  EXPECT_TRUE(description.starts_with("Create and maintain a structured task list for the current "
                                      "coding session. Call it in one of TWO ways:\n• PLAN"));
  EXPECT_TRUE(description.ends_with("never on intent."));
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 3);

  const json::Json schema = tool.parameters_schema();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_FALSE(schema.contains("required"));
  const json::Json& properties = schema["properties"];
  EXPECT_EQ(properties["todos"]["items"]["required"], json::Json::array({"content", "status"}));
  EXPECT_EQ(properties["todos"]["items"]["properties"]["status"]["enum"],
            json::Json::array({"pending", "in_progress", "completed"}));
  EXPECT_EQ(properties["action"]["enum"], json::Json::array({"add", "update"}));
  EXPECT_EQ(properties["id"]["type"], "integer");
  EXPECT_EQ(properties["status"]["enum"],
            json::Json::array({"pending", "in_progress", "completed"}));
  EXPECT_EQ(properties["content"]["type"], "string");
}

TEST(TodoToolTest, TodoCallNames) {
  EXPECT_TRUE(is_todo_call("todowrite"));
  EXPECT_TRUE(is_todo_call("todo"));
  EXPECT_FALSE(is_todo_call("Todowrite"));
  EXPECT_FALSE(is_todo_call("TODO"));
  EXPECT_FALSE(is_todo_call("todo_write"));
}

TEST(TodoToolTest, EnabledSwitchReadsTheEnvironment) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {
      {"unset", std::nullopt, true},
      {"zero", "0", false},
      {"off padded", " OFF ", false},
      {"false", "False", false},
      {"on", "on", true},
      {"empty", "", true},
      {"anything else", "sometimes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv env("VINTREL_TODO", c.value);
    EXPECT_EQ(todo_tool_enabled(), c.enabled);
  }
}

// The replay reads what the session store keeps: this is a stored conversation as written to disk,
// with the results the tool and the approval gate gave.
TEST(TodoReplayTest, PlanAndUpdatesReplayFromAStoredConversation) {
  constexpr std::string_view kStored = R"([
{"role":"System","text":"You are a coding agent.","tool_calls":[],"tool_call_id":null,"is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"User","text":"split the config loader","tool_calls":[],"tool_call_id":null,"is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Assistant","text":"","tool_calls":[{"id":"c1","name":"todowrite","arguments":"{\"todos\":[{\"content\":\"read the loader\",\"status\":\"in_progress\"},{\"content\":\"split parse_config\",\"status\":\"pending\"},{\"content\":\"run the tests\",\"status\":\"pending\"}]}"}],"tool_call_id":null,"is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Tool","text":"[~] 1. read the loader\n[ ] 2. split parse_config\n[ ] 3. run the tests","tool_calls":[],"tool_call_id":"c1","is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Assistant","text":"","tool_calls":[{"id":"c2","name":"todowrite","arguments":"{\"action\":\"update\",\"id\":1,\"status\":\"done\"}"},{"id":"c3","name":"todowrite","arguments":"{\"action\":\"update\",\"id\":2,\"status\":\"in_progress\"}"}],"tool_call_id":null,"is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Tool","text":"#1 → done","tool_calls":[],"tool_call_id":"c2","is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Tool","text":"#2 → in_progress","tool_calls":[],"tool_call_id":"c3","is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Assistant","text":"","tool_calls":[{"id":"c4","name":"todowrite","arguments":"{\"todos\":[{\"content\":\"Task 1\",\"status\":\"pending\"}]}"}],"tool_call_id":null,"is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Tool","text":"todowrite: `Task 1` is a placeholder, not an executable task.","tool_calls":[],"tool_call_id":"c4","is_error":true,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Assistant","text":"","tool_calls":[{"id":"c5","name":"todowrite","arguments":"{\"action\":\"add\",\"content\":\"  update the docs \"}"},{"id":"c6","name":"todowrite","arguments":"{\"action\":\"update\",\"id\":3,\"status\":\"completed\"}"},{"id":"c7","name":"read_file","arguments":"{\"file_path\":\"src/config.rs\"}"}],"tool_call_id":null,"is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Tool","text":"Added task: update the docs","tool_calls":[],"tool_call_id":"c5","is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Tool","text":"blocked: denied by approval policy: todowrite","tool_calls":[],"tool_call_id":"c6","is_error":true,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]},
{"role":"Tool","text":"fn load() {}","tool_calls":[],"tool_call_id":"c7","is_error":false,"meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]}
])";
  const auto messages = kernel::conversation_from_json(kStored);
  ASSERT_TRUE(messages) << messages.error().message;

  const std::vector<ActiveTodoCall> calls = active_todo_calls(*messages);
  std::vector<std::string> ids;
  for (const ActiveTodoCall& call : calls) ids.push_back(call.call.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2", "c3", "c5"}));
  EXPECT_EQ(calls[0].position, 2u);

  const std::vector<TodoItem> expected{{"read the loader", TodoStatus::Completed},
                                       {"split parse_config", TodoStatus::InProgress},
                                       {"run the tests", TodoStatus::Pending},
                                       {"update the docs", TodoStatus::Pending}};
  EXPECT_EQ(derive_current_todos(*messages), expected);
}

// A conversation built as the agent builds it: every call answered by the real tool, then stored
// and read back the way the session store does it.
class Transcript {
 public:
  Transcript& call(std::string_view arguments, std::string_view name = "todowrite") {
    const std::string id = "call_" + std::to_string(++calls_);
    messages_.push_back(
        Message::assistant("", {ToolCall{id, std::string(name), std::string(arguments)}}));
    const ToolResult result = TodoTool().execute(arguments, kernel::ToolContext{});
    messages_.push_back(Message::tool_result(id, result.output, result.is_error));
    return *this;
  }
  Transcript& interrupt() {
    messages_.push_back(Message::user_interruption());
    return *this;
  }
  Transcript& user(std::string_view text) {
    messages_.push_back(Message::user(std::string(text)));
    return *this;
  }

  std::vector<Message> stored_and_reloaded() const {
    auto reloaded = kernel::conversation_from_json(kernel::conversation_to_json(messages_));
    EXPECT_TRUE(reloaded);
    return reloaded ? *reloaded : std::vector<Message>{};
  }

 private:
  std::vector<Message> messages_;
  int calls_ = 0;
};

constexpr std::string_view kPlanAbc =
    R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"pending"},{"content":"c","status":"pending"}]})";
constexpr std::string_view kPlanA = R"({"todos":[{"content":"a","status":"pending"}]})";

TEST(TodoReplayTest, ReplaysTheCallsThatCount) {
  struct Case {
    std::string_view name;
    Transcript transcript;
    std::string_view expected;  // render_todos_numbered of the replayed list
  };
  const Case cases[] = {
      {"plan then updates and an add",
       Transcript()
           .user("go")
           .call(kPlanAbc)
           .call(R"({"action":"update","id":1,"status":"in_progress"})")
           .call(R"({"action":"update","id":1,"status":"Done"})")
           .call(R"({"action":"update","id":2,"status":"doing"})")
           .call(R"({"action":"add","content":" write docs "})"),
       "[x] 1. a\n[~] 2. b\n[ ] 3. c\n[ ] 4. write docs"},
      {"starting a second task sends the first back to pending",
       Transcript()
           .call(kPlanAbc)
           .call(R"({"action":"update","id":1,"status":"in_progress"})")
           .call(R"({"action":"update","id":3,"status":"in_progress"})"),
       "[ ] 1. a\n[ ] 2. b\n[~] 3. c"},
      {"a refused placeholder plan leaves the previous list",
       Transcript().call(kPlanA).call(R"({"todos":[{"content":"Step 1","status":"in_progress"}]})"),
       "[ ] 1. a"},
      {"a refused add is skipped",
       Transcript().call(kPlanA).call(R"({"action":"add","content":"Task 2"})"), "[ ] 1. a"},
      {"a refused update is skipped",
       Transcript().call(kPlanA).call(R"({"action":"update","id":0,"status":"done"})"), "[ ] 1. a"},
      {"an update past the end changes nothing",
       Transcript().call(kPlanAbc).call(R"({"action":"update","id":9,"status":"done"})"),
       "[ ] 1. a\n[ ] 2. b\n[ ] 3. c"},
      {"a later plan replaces the earlier list and its updates",
       Transcript()
           .call(kPlanAbc)
           .call(R"({"action":"update","id":1,"status":"done"})")
           .call(
               R"({"todos":[{"content":"x","status":"pending"},{"content":"y","status":"pending"}]})")
           .call(R"({"action":"update","id":2,"status":"in_progress"})"),
       "[ ] 1. x\n[~] 2. y"},
      {"a plan sent as a string counts as a plan",
       Transcript().call(kPlanAbc).call(
           R"({"todos":"[{\"content\":\"z\",\"status\":\"completed\"}]"})"),
       "[x] 1. z"},
      {"adds without any plan build a list",
       Transcript()
           .call(R"({"action":"add","content":"a"})")
           .call(R"({"action":"add","content":"b"})")
           .call(R"({"action":"update","id":2,"status":"finished"})"),
       "[ ] 1. a\n[x] 2. b"},
      {"an interruption starts an empty list", Transcript().call(kPlanAbc).interrupt(),
       "(no tasks)"},
      {"after an interruption the next call counts",
       Transcript()
           .call(kPlanAbc)
           .interrupt()
           .user("now something else")
           .call(R"({"action":"add","content":"d"})"),
       "[ ] 1. d"},
      {"a call named todo counts, Todowrite does not",
       Transcript().call(kPlanA, "todo").call(R"({"action":"add","content":"b"})", "Todowrite"),
       "[ ] 1. a"},
      {"no todo calls at all", Transcript().user("hello"), "(no tasks)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_todos_numbered(derive_current_todos(c.transcript.stored_and_reloaded())),
              c.expected);
  }
}

TEST(TodoReplayTest, UnreadableCallsChangeNothing) {
  // Calls whose results were not errors but that the replay cannot use, as a conversation
  // written by hand or by another client might hold them.
  const std::vector<ActiveTodoCall> calls{
      {ToolCall{"1", "todowrite", std::string(kPlanAbc)}, 0},
      {ToolCall{"2", "todowrite", "{not json"}, 1},
      {ToolCall{"3", "todowrite", R"(["add"])"}, 2},
      {ToolCall{"4", "todowrite", R"({"action":7})"}, 3},
      {ToolCall{"5", "todowrite", R"({"action":"add","content":"  "})"}, 4},
      {ToolCall{"6", "todowrite", R"({"action":"update","id":2,"status":"blocked"})"}, 5},
      {ToolCall{"7", "todowrite", R"({"action":"update","id":-2,"status":"done"})"}, 6},
      {ToolCall{"8", "todowrite", R"({"action":"remove","id":1})"}, 7},
      // An add is replayed without the placeholder check.
      {ToolCall{"9", "todowrite", R"({"action":"add","content":"Task 4"})"}, 8},
  };
  EXPECT_EQ(render_todos_numbered(reduce_todos(calls)),
            "[ ] 1. a\n[ ] 2. b\n[ ] 3. c\n[ ] 4. Task 4");
}

}  // namespace
}  // namespace vintrel::tools
