/*
 * Checks and answers the calls that plan or change a task list, and rebuilds the current list from
 * the conversation. execute stores no list: it validates one call and returns a text, while
 * derive_current_todos replays the recorded calls, starting from the latest plan that parses and
 * applying the later adds and updates to it. Both sides share parse_todos and
 * parse_status_lenient. The replay drops what it cannot apply without an error, whereas execute
 * reports bad arguments to the model. A task has no stored id; its number is its position in the
 * list, counted from 1.
 */
#include "engine/capabilities/tools/todowrite.h"

#include <cstdlib>
#include <functional>
#include <set>
#include <utility>

#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/config/config.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

constexpr std::string_view kTodoName = "todowrite";

// The forms and status words promised here must agree with parameters_schema and with what execute
// accepts, since this text tells the model how to call the tool.
constexpr std::string_view kTodoDescription =
    R"(Create and maintain a structured task list for the current coding session. )"
    R"(Call it in one of TWO ways:)"
    "\n"
    R"(• PLAN / RE-PLAN — send the FULL list: )"
    R"(`{"todos":[{"content":"…","status":"pending|in_progress|completed"}]}` )"
    R"((REPLACES the previous list). Use when the work has multiple requests, phases, )"
    R"(files, dependencies, ambiguity, or requires investigation followed by changes. )"
    R"(Also use it for a non-trivial refactor even when the exact steps emerge during )"
    R"(exploration. The initial list covers the complete work from investigation and )"
    R"(architecture/module design through implementation and verification where )"
    R"(relevant — not only the next action. SKIP only for a genuinely simple single )"
    R"(edit, an informational question, or a one-command ask.)"
    "\n"
    R"(• UPDATE ONE ITEM (preferred after the initial plan — do NOT resend the )"
    R"(whole list): )"
    R"(`{"action":"update","id":N,"status":"in_progress|completed|pending"}` changes )"
    R"(ONE task (`id` is its number in the list, e.g. `#3`); )"
    R"(`{"action":"add","content":"…"}` appends a new pending task. The MOMENT you )"
    R"(START a task set it `in_progress`; the MOMENT it is actually done (verified) )"
    R"(set it `completed`.)"
    "\n"
    R"(Each task is ONE specific, verifiable action with a concrete outcome a later )"
    R"(turn can execute without re-planning — write `add error handling to )"
    R"(load_config`, not `handle errors`, `task 1`, or `处理功能`. Keep EXACTLY )"
    R"(ONE task `in_progress` at a time (enforced automatically). Mark a task )"
    R"(`completed` ONLY after the work is actually done, never on intent.)";

constexpr std::string_view kInvalidJson = "todowrite: invalid JSON arguments.";
constexpr std::string_view kProvideEither =
    "todowrite: provide either `todos` (full list to plan) or `action` (add|update one item).";
constexpr std::string_view kAddNeedsContent = "todowrite: `add` needs non-empty `content`.";
constexpr std::string_view kUpdateNeedsId = "todowrite: `update` needs an `id` (the task number).";
constexpr std::string_view kUpdateNeedsStatus =
    "todowrite: `update` needs a `status` of pending|in_progress|completed.";
constexpr std::string_view kUnknownAction = "todowrite: `action` must be `add` or `update`.";
constexpr std::string_view kEmptyContent = "todowrite: every task needs non-empty `content`.";
constexpr std::string_view kOneInProgress =
    "todowrite: keep exactly ONE task `in_progress` at a time.";
// Everything after "Expected " in the invalid-arguments text of a full list.
constexpr std::string_view kExpectedPlan =
    R"({"todos":[{"content":"…","status":"pending|in_progress|completed"}]}.)";

// Compared with a label that is already lower-cased and stripped of separators, so entries must be
// lower-case and hold no blanks, "#", "-", "." or "_". A label counts as a placeholder when
// nothing or only digits follow the prefix.
constexpr std::string_view kPlaceholderPrefixes[] = {"task", "step", "phase", "item",
                                                     "任务", "步骤", "阶段",  "事项"};
// These must equal the whole squeezed label; a longer task that merely begins with one of them is
// accepted.
constexpr std::string_view kPlaceholderLabels[] = {"处理功能", "实现功能", "开发功能", "编写代码",
                                                   "修改代码"};

// Pairs one accepted spelling with the status it stands for.
struct StatusWord {
  std::string_view word;
  TodoStatus status;
};

// Used for updates only; a full plan must use the three exact names. The lookup lower-cases and
// trims its input but leaves inner separators alone, which is why "in_progress", "in-progress",
// "in progress" and "inprogress" each have an entry. New words must be added in lower case.
constexpr StatusWord kStatusWords[] = {
    {"todo", TodoStatus::Pending},           {"open", TodoStatus::Pending},
    {"待办", TodoStatus::Pending},           {"pending", TodoStatus::Pending},
    {"waiting", TodoStatus::Pending},        {"未开始", TodoStatus::Pending},
    {"not started", TodoStatus::Pending},    {"not_started", TodoStatus::Pending},
    {"doing", TodoStatus::InProgress},       {"active", TodoStatus::InProgress},
    {"started", TodoStatus::InProgress},     {"working", TodoStatus::InProgress},
    {"running", TodoStatus::InProgress},     {"进行中", TodoStatus::InProgress},
    {"开发中", TodoStatus::InProgress},      {"inprogress", TodoStatus::InProgress},
    {"in_progress", TodoStatus::InProgress}, {"in-progress", TodoStatus::InProgress},
    {"in progress", TodoStatus::InProgress}, {"done", TodoStatus::Completed},
    {"closed", TodoStatus::Completed},       {"完成", TodoStatus::Completed},
    {"complete", TodoStatus::Completed},     {"finished", TodoStatus::Completed},
    {"resolved", TodoStatus::Completed},     {"completed", TodoStatus::Completed},
    {"已完成", TodoStatus::Completed},
};

// Covers the four ASCII punctuation ranges around the digits and letters. Bytes of multi-byte
// UTF-8 characters fall outside them, so trimming byte by byte cannot cut such a character apart.
bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Strips white space and ASCII punctuation from both ends, in any mix ("  #1. " gives "1").
std::string_view trim_space_and_punctuation(std::string_view text) {
  // Removing punctuation can expose white space and the other way round, so the passes repeat
  // until one leaves the length unchanged.
  for (;;) {
    const std::size_t before = text.size();
    text = utf8::trim(text);
    while (!text.empty() && is_ascii_punctuation(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_punctuation(text.back())) text.remove_suffix(1);
    if (text.size() == before) return text;
  }
}

// Drops every white-space character and every '#', '-', '.' and '_', wherever they stand.
std::string squeeze_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A continuation byte never starts a white-space character, so byte steps stay in sync.
    const std::string_view rest = text.substr(pos);
    // The difference in length is the number of bytes of white space at this position, which may
    // be a multi-byte character; zero means the next byte is ordinary text.
    const std::size_t space = rest.size() - utf8::trim_start(rest).size();
    if (space > 0) {
      pos += space;
      continue;
    }
    const char c = text[pos++];
    if (c == '#' || c == '-' || c == '.' || c == '_') continue;
    out += c;
  }
  return out;
}

// True for an empty text as well, which is what makes a bare "task" a placeholder just like
// "task1".
bool only_ascii_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A JSON integer at or above zero; 3.0 is a float and does not count.
std::optional<std::uint64_t> non_negative_integer(const json::Json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned values are taken first because a number above the signed 64-bit range would not
  // survive the signed read below. A negative number such as -1 passes neither test and gives
  // nothing.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Returns a pointer into `object`, valid only while that object lives unchanged; null when the key
// is absent.
const json::Json* member(const json::Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Null stands for both an absent key and a value of another type, so callers cannot tell the two
// apart and treat them alike. The string is borrowed from `object`, not copied.
const std::string* string_member(const json::Json& object, std::string_view key) {
  const json::Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// The strict reading used for full plans: no trimming, no case folding and no synonyms, so "done"
// is refused in a plan although an update accepts it.
std::optional<TodoStatus> exact_status(std::string_view text) {
  if (text == "pending") return TodoStatus::Pending;
  if (text == "in_progress") return TodoStatus::InProgress;
  if (text == "completed") return TodoStatus::Completed;
  return std::nullopt;
}

std::string_view marker(TodoStatus status) {
  switch (status) {
  case TodoStatus::Pending: return "[ ]";
  case TodoStatus::InProgress: return "[~]";
  case TodoStatus::Completed: return "[x]";
  }
  // Reached only by a value outside the enumerators, which is shown as pending.
  return "[ ]";
}

// One plan entry with its status still as text, so that parse_todos can quote an unknown status
// word in its error.
struct RawItem {
  std::string content;
  std::string status;
};

Result<std::vector<RawItem>, std::string> read_raw_items(const json::Json& value) {
  auto args = ToolArgs::nested(value, "$");
  if (!args) return Err(std::move(args).error());
  const json::Json todos = args->required<json::Json>("todos");
  if (auto status = args->status(); !status) return Err(std::move(status).error());
  const std::string path = json::member_path("$", "todos");
  auto elements = json::decode<std::vector<json::Json>>(todos, path);
  if (!elements) return Err(std::move(elements).error().message);

  std::vector<RawItem> items;
  items.reserve(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    // The entry's index goes into the path, so an error message can point at the entry that is
    // wrong.
    auto item = ToolArgs::nested((*elements)[i], json::element_path(path, i));
    if (!item) return Err(std::move(item).error());
    RawItem raw{item->required<std::string>("content"), item->required<std::string>("status")};
    if (auto status = item->status(); !status) return Err(std::move(status).error());
    items.push_back(std::move(raw));
  }
  return items;
}

// Takes just the text out of the shared invalid-arguments result, because parse_todos reports
// errors as strings and execute wraps them in a result again.
std::string invalid_plan_arguments(std::string_view message) {
  return invalid_arguments(kTodoName, message, kExpectedPlan).output;
}

void apply_todo_action(std::vector<TodoItem>& todos, std::string_view arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed || !parsed->is_object()) return;
  const json::Json& object = *parsed;
  const std::string* action = string_member(object, "action");
  if (action == nullptr) return;

  if (*action == "add") {
    const std::string* content = string_member(object, "content");
    if (content == nullptr) return;
    const std::string_view trimmed = utf8::trim(*content);
    if (trimmed.empty()) return;
    todos.push_back(TodoItem{std::string(trimmed), TodoStatus::Pending});
    return;
  }
  if (*action == "update") {
    const std::optional<std::uint64_t> id = non_negative_integer(member(object, "id"));
    // Numbers start at 1, so with three tasks the ids 1 to 3 are accepted, while 0 and 4 change
    // nothing. This check also guards the index `*id - 1` below.
    if (!id || *id == 0 || *id > todos.size()) return;
    const std::string* status_text = string_member(object, "status");
    if (status_text == nullptr) return;
    const std::optional<TodoStatus> status = parse_status_lenient(*status_text);
    if (!status) return;
    // Only one task is ever in progress: starting one puts the others back in the queue.
    if (*status == TodoStatus::InProgress) {
      // The target is set after this loop, so a target that was already in progress is put back
      // and then restored. With tasks 1 completed, 2 in progress and 3 pending, starting 3 leaves
      // 1 completed, 2 pending and 3 in progress.
      for (TodoItem& item : todos) {
        if (item.status == TodoStatus::InProgress) item.status = TodoStatus::Pending;
      }
    }
    todos[*id - 1].status = *status;
  }
}

kernel::ToolResult ok(std::string text) {
  kernel::ToolResult result;
  result.output = std::move(text);
  return result;
}

}  // namespace

// The names given here are the ones exact_status reads, so a list written out with them can be
// sent back as a plan.
std::string_view todo_status_name(TodoStatus status) {
  switch (status) {
  case TodoStatus::Pending: return "pending";
  case TodoStatus::InProgress: return "in_progress";
  case TodoStatus::Completed: return "completed";
  }
  return "pending";
}

std::string TodoTool::name() const {
  return std::string(kTodoName);
}

std::string TodoTool::description() const {
  return std::string(kTodoDescription);
}

json::Json TodoTool::parameters_schema() const {
  const json::Json statuses = json::Json::array({"pending", "in_progress", "completed"});

  json::Json item_status = schema_property("string", "Task status.");
  item_status["enum"] = statuses;
  json::Json item = json::Json::object();
  item["type"] = "object";
  item["properties"] = json::Json::object();
  item["properties"]["content"] = schema_property("string", "Brief, actionable task description.");
  item["properties"]["status"] = std::move(item_status);
  item["required"] = json::Json::array({"content", "status"});

  json::Json todos =
      schema_property("array", "PLAN/RE-PLAN: the full task list — REPLACES the previous list.");
  todos["items"] = std::move(item);

  json::Json action =
      schema_property("string", "UPDATE ONE ITEM (do NOT resend the whole list): `add` "
                                "a task, or `update` one task's status.");
  action["enum"] = json::Json::array({"add", "update"});

  json::Json status = schema_property("string", "For action=update: the new status.");
  status["enum"] = statuses;

  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = json::Json::object();
  schema["properties"]["todos"] = std::move(todos);
  schema["properties"]["action"] = std::move(action);
  schema["properties"]["id"] = schema_property(
      "integer", "For action=update: the 1-based task number to change (as shown, e.g. #3).");
  schema["properties"]["status"] = std::move(status);
  schema["properties"]["content"] =
      schema_property("string", "For action=add: the new task description.");
  return schema;
}

// The arguments are not looked at: plans, adds and updates all get the same answer.
bool TodoTool::parallel_safe(std::string_view) const {
  return false;
}

std::string TodoTool::always_grant_scope(std::string_view) const {
  return {};
}

// Validates one call and returns the text shown for it; nothing is remembered. The change takes
// effect when the recorded call is replayed by reduce_todos, so what is accepted here and what
// apply_todo_action understands must be kept in step.
kernel::ToolResult TodoTool::execute(std::string_view arguments, const kernel::ToolContext&) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed) return err(std::string(kInvalidJson));
  const json::Json& object = *parsed;
  if (!object.is_object()) return err(std::string(kProvideEither));

  if (object.contains("todos")) {
    auto plan = validate_new_todo_plan(arguments);
    if (!plan) return err(std::move(plan).error());
    return ok(render_todos_numbered(*plan));
  }

  const std::string* action = string_member(object, "action");
  if (action == nullptr) return err(std::string(kProvideEither));

  if (*action == "add") {
    const std::string* content = string_member(object, "content");
    // Missing, non-string and blank content all end as an empty view and share one error. The view
    // points into `parsed`, which outlives it.
    const std::string_view trimmed = content == nullptr ? "" : utf8::trim(*content);
    if (trimmed.empty()) return err(std::string(kAddNeedsContent));
    if (auto placeholder = placeholder_task_error(trimmed)) return err(std::move(*placeholder));
    return ok("Added task: " + std::string(trimmed));
  }
  if (*action == "update") {
    // The tool does not know the list, so an id past its end is answered normally here; the
    // replay ignores it.
    const std::optional<std::uint64_t> id = non_negative_integer(member(object, "id"));
    if (!id) return err(std::string(kUpdateNeedsId));
    const std::string* status = string_member(object, "status");
    if (status == nullptr || !parse_status_lenient(*status) || *id == 0) {
      return err(std::string(kUpdateNeedsStatus));
    }
    // The status is echoed as the model wrote it: id 3 with "doing" answers "#3 → doing", while
    // the replay stores it as in progress.
    return ok("#" + std::to_string(*id) + " → " + *status);
  }
  return err(std::string(kUnknownAction));
}

Result<std::vector<TodoItem>, std::string> parse_todos(std::string_view arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed) return Err(invalid_plan_arguments(parsed.error().message));
  json::Json value = std::move(parsed).value();

  // Some models send the list as a JSON text inside a string.
  if (value.is_object()) {
    const auto todos = value.find("todos");
    if (todos != value.end() && todos->is_string()) {
      auto inner = json::parse_strict(todos->get_ref<const std::string&>());
      // The string is replaced only when it holds a JSON array; otherwise it stays in place and
      // read_raw_items judges it as it is.
      if (inner && inner->is_array()) *todos = std::move(inner).value();
    }
  }

  auto raw = read_raw_items(value);
  if (!raw) return Err(invalid_plan_arguments(raw.error()));

  std::vector<TodoItem> items;
  items.reserve(raw->size());
  std::size_t in_progress = 0;
  for (const RawItem& item : *raw) {
    const std::string_view content = utf8::trim(item.content);
    if (content.empty()) return Err(std::string(kEmptyContent));
    const std::optional<TodoStatus> status = exact_status(item.status);
    if (!status) {
      return Err("todowrite: `status` must be one of pending|in_progress|completed (got `" +
                 item.status + "`).");
    }
    if (*status == TodoStatus::InProgress) ++in_progress;
    items.push_back(TodoItem{std::string(content), *status});
  }
  // Two tasks in progress make the whole plan fail; unlike an update, a plan gives no hint which
  // of them should be kept.
  if (in_progress > 1) return Err(std::string(kOneInProgress));
  return items;
}

// Adds the placeholder test to parse_todos for plans that are being submitted now. reduce_todos
// calls parse_todos directly, so a recorded plan is not measured against this test again. The
// first placeholder found is the one reported.
Result<std::vector<TodoItem>, std::string> validate_new_todo_plan(std::string_view arguments) {
  auto items = parse_todos(arguments);
  if (!items) return items;
  for (const TodoItem& item : *items) {
    if (auto placeholder = placeholder_task_error(item.content))
      return Err(std::move(*placeholder));
  }
  return items;
}

bool is_placeholder_task_label(std::string_view content) {
  // The ends are trimmed first, then case and inner separators go: "  Task #1. " becomes "Task
  // #1", then "task #1", then "task1".
  const std::string label =
      squeeze_separators(text::ascii_lower(trim_space_and_punctuation(utf8::trim(content))));
  for (const std::string_view prefix : kPlaceholderPrefixes) {
    if (label.starts_with(prefix)) {
      // The first matching prefix settles the answer, so the digits test must cover the whole
      // remainder: "step2" is a placeholder, "step2parser" is not.
      return only_ascii_digits(std::string_view(label).substr(prefix.size()));
    }
  }
  for (const std::string_view exact : kPlaceholderLabels) {
    if (label == exact) return true;
  }
  return false;
}

// Nothing means the content is acceptable; a value is the complete error text, quoting the content
// as it was passed in.
std::optional<std::string> placeholder_task_error(std::string_view content) {
  if (!is_placeholder_task_label(content)) return std::nullopt;
  return "todowrite: `" + std::string(content) +
         "` is a placeholder, not an executable task. Name a concrete outcome (for example "
         "`design session ownership boundaries` or `verify resume after provider failure`).";
}

// Gives nothing for an unknown word. execute uses this to refuse an update and apply_todo_action
// to skip it, so both accept the same words.
std::optional<TodoStatus> parse_status_lenient(std::string_view status) {
  const std::string word = text::ascii_lower(utf8::trim(status));
  for (const StatusWord& known : kStatusWords) {
    if (word == known.word) return known.status;
  }
  return std::nullopt;
}

// The numbers shown are the ids an update refers to, so they must follow the list order from 1. A
// second task in progress named "write tests" is shown as "[~] 2. write tests". Lines are joined
// by "\n" with none at the end.
std::string render_todos_numbered(std::span<const TodoItem> todos) {
  if (todos.empty()) return "(no tasks)";
  std::string text;
  for (std::size_t i = 0; i < todos.size(); ++i) {
    if (i > 0) text += '\n';
    text += marker(todos[i].status);
    text += ' ';
    text += std::to_string(i + 1);
    text += ". ";
    text += todos[i].content;
  }
  return text;
}

bool is_todo_call(std::string_view tool_name) {
  return tool_name == "todo" || tool_name == "todowrite";
}

std::vector<ActiveTodoCall> active_todo_calls(std::span<const kernel::Message> messages) {
  std::size_t start = 0;
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (messages[i - 1].is_user_interruption()) {
      // `i` is one past the interruption, so the kept part begins with the message after it: an
      // interruption at index 2 gives a start of 3. Without one the start stays 0.
      start = i;
      break;
    }
  }
  const std::span<const kernel::Message> kept = messages.subspan(start);

  // Collected in a full pass before any call is examined, because the message that reports a
  // failure comes after the message that made the call.
  std::set<std::string, std::less<>> failed;
  for (const kernel::Message& message : kept) {
    if (message.is_error && message.tool_call_id) failed.insert(*message.tool_call_id);
  }

  std::vector<ActiveTodoCall> calls;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (const kernel::ToolCall& call : kept[i].tool_calls) {
      if (!is_todo_call(call.name) || failed.contains(call.id)) continue;
      // `i` counts within the kept part; adding `start` gives the index in the full `messages`.
      calls.push_back(ActiveTodoCall{call, start + i});
    }
  }
  return calls;
}

// Replays calls, which must be in conversation order. Since a plan replaces everything before it,
// only the last plan that parses and the calls after it matter.
std::vector<TodoItem> reduce_todos(std::span<const ActiveTodoCall> calls) {
  std::vector<TodoItem> todos;
  std::size_t replay_from = 0;
  for (std::size_t i = calls.size(); i > 0; --i) {
    auto plan = parse_todos(calls[i - 1].call.arguments);
    if (plan) {
      todos = std::move(plan).value();
      // `i` is one past the plan, so the replay begins with the next call. For plan, add, plan,
      // update the scan stops at i = 3 and only the update at index 3 is applied. With no plan the
      // replay starts at 0 on an empty list, so adds alone can build one.
      replay_from = i;
      break;
    }
  }
  for (std::size_t i = replay_from; i < calls.size(); ++i) {
    apply_todo_action(todos, calls[i].call.arguments);
  }
  return todos;
}

std::vector<TodoItem> derive_current_todos(std::span<const kernel::Message> messages) {
  return reduce_todos(active_todo_calls(messages));
}

// The variable is read on each call, not cached. Unset or not valid UTF-8 counts as enabled; any
// other value is interpreted by the configuration code, with enabled as its default.
bool todo_tool_enabled() {
  const char* raw = std::getenv("VINTREL_TODO");
  if (raw == nullptr) return true;
  const std::string_view value(raw);
  if (!utf8::is_valid(value)) return true;
  return config::todo_enabled_from_env(value, /*default_on=*/true);
}

}  // namespace vintrel::tools
