// todowrite: the model's task list for the current piece of work, and its replay.
//
// The tool keeps no list. A call either sends the whole plan ({"todos": [...]}, replacing what
// was there) or changes one item ({"action": "add", ...} / {"action": "update", ...}); the tool
// only checks the call and answers with a short text. The current list is derived again from the
// conversation whenever it is needed, by replaying its todowrite calls (`derive_current_todos`):
// refused calls are skipped because their results carry the error flag, and a user interruption
// starts a new, empty list. A rewound or forked conversation therefore has the list of its own
// messages.
//
//   registry.register_tool(std::make_shared<TodoTool>());
//   std::vector<TodoItem> todos = derive_current_todos(conversation.messages);
//   std::string shown = render_todos_numbered(todos);  // "[~] 1. add the parser\n[ ] 2. ..."
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/result.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };

// "pending", "in_progress" or "completed": the wire form in arguments and schema.
[[nodiscard]] std::string_view todo_status_name(TodoStatus status);

struct TodoItem {
  std::string content;  // trimmed, never empty
  TodoStatus status = TodoStatus::Pending;

  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// A todowrite call found in a conversation: the call and the index of the message holding it.
struct ActiveTodoCall {
  kernel::ToolCall call;
  std::size_t position = 0;

  friend bool operator==(const ActiveTodoCall&, const ActiveTodoCall&) = default;
};

class TodoTool final : public kernel::Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  bool parallel_safe(std::string_view arguments) const override;
  // Empty: an always-allow answer covers every todowrite call.
  std::string always_grant_scope(std::string_view arguments) const override;
  // The context is not used.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;
};

// The items of a full-list call, or the refusal text. Add and update actions are not full lists
// and fail with the invalid-arguments text.
[[nodiscard]] Result<std::vector<TodoItem>, std::string> parse_todos(std::string_view arguments);

// `parse_todos`, then the first placeholder item (in order) turns the list into its refusal.
[[nodiscard]] Result<std::vector<TodoItem>, std::string>
validate_new_todo_plan(std::string_view arguments);

// True for a label that names no outcome, such as "Task 3", "step-2" or "实现功能".
[[nodiscard]] bool is_placeholder_task_label(std::string_view content);
// The refusal text for a placeholder `content` (already trimmed), or none when it is a real task.
[[nodiscard]] std::optional<std::string> placeholder_task_error(std::string_view content);

// The status an update action names, accepting common synonyms ("done", "doing", "进行中", ...)
// in any ASCII case with surrounding white space; none for anything else.
[[nodiscard]] std::optional<TodoStatus> parse_status_lenient(std::string_view status);

// One line per item, "[ ] 1. content" ("[~]" in progress, "[x]" completed), joined by line feeds;
// "(no tasks)" for an empty list.
[[nodiscard]] std::string render_todos_numbered(std::span<const TodoItem> todos);

// True exactly for "todo" and "todowrite".
[[nodiscard]] bool is_todo_call(std::string_view tool_name);

// The todo calls that count: those after the last user interruption whose results are not
// errors, in message order and call order.
[[nodiscard]] std::vector<ActiveTodoCall>
active_todo_calls(std::span<const kernel::Message> messages);
// Replays `calls`: the last full list that parses is the base, and the add and update actions
// after it are applied in order. Calls that cannot be read change nothing.
[[nodiscard]] std::vector<TodoItem> reduce_todos(std::span<const ActiveTodoCall> calls);
// The current list of a conversation: `reduce_todos(active_todo_calls(messages))`.
[[nodiscard]] std::vector<TodoItem> derive_current_todos(std::span<const kernel::Message> messages);

// Whether todo support is on: `VINTREL_TODO` read with `config::todo_enabled_from_env`, on by
// default (also when the value is not valid UTF-8).
[[nodiscard]] bool todo_tool_enabled();

}  // namespace vintrel::tools
