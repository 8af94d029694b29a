/*
 * Turns the task list derived from the conversation into reminders at the end of a request, a
 * follow-up prompt when the model stops early, and a push to plan at the start of a turn. The
 * settings are worked out once from environment switches, model name and provider type; after that
 * each decision is made from the messages passed in, with no state kept between calls. The finish
 * reminder left in the conversation is therefore also the record that it was already offered in
 * this turn.
 */
#include "app/kernel_host/hooks/todo_hooks.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "engine/capabilities/reminder.h"
#include "engine/capabilities/tools/todowrite.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::todo_hooks {
namespace {

using vintrel::kernel::Message;
using vintrel::kernel::Role;
using vintrel::tools::TodoItem;
using vintrel::tools::TodoStatus;

constexpr std::string_view kLogTag = "todo";
constexpr std::string_view kTodoToolName = "todowrite";

constexpr std::string_view kInProgressLine =
    ">> You are currently ON task #{} \"{}\". Before your NEXT action, reconcile: if it is "
    "actually "
    "DONE, mark it completed now (`{\"action\":\"update\",\"id\":{},\"status\":\"completed\"}`); "
    "if you have moved on to a DIFFERENT task, switch in_progress to THAT id FIRST. Do not leave "
    "in_progress pointing at a task you are no longer working on.";
constexpr std::string_view kNothingInProgressLine =
    ">> NOTHING is in_progress but tasks remain. Before you act, mark the task you are actually "
    "working on as in_progress (`{\"action\":\"update\",\"id\":<id>,\"status\":\"in_progress\"}`).";
constexpr std::string_view kListHeading =
    "Current task list (each line is `#<id> <task>`) — keep it accurate and finish it:";
constexpr std::string_view kRulesBlock =
    "\n- The MOMENT you START an item: `todowrite` with "
    "`{\"action\":\"update\",\"id\":<id>,\"status\":\"in_progress\"}`.\n"
    "- The MOMENT you FINISH an item: `todowrite` with "
    "`{\"action\":\"update\",\"id\":<id>,\"status\":\"completed\"}` (do not leave a done item "
    "showing incomplete).\n"
    "- Update ONE item at a time (the `{\"action\":...}` shape) — do NOT resend the whole `todos` "
    "list for a single status change (the full list is only for the initial plan or a full "
    "re-plan).\n"
    "- Do NOT stop, summarize, or hand back while ANY item is still pending or in_progress — keep "
    "working through them, unless you truly need approval, are genuinely stuck, or the request is "
    "ambiguous.";
constexpr std::string_view kEagerPreferred =
    "Before acting, decide whether this task benefits from a todo list. If it has multiple "
    "requests, phases, files, dependencies, ambiguity, or requires investigation plus changes, "
    "call `todowrite` now. A useful plan covers the complete request from investigation and "
    "architecture/module design through implementation and verification, with concrete outcomes "
    "a later turn can execute without re-planning. Skip it only for a genuinely simple one-step or "
    "purely informational request.";
constexpr std::string_view kEagerAlways =
    "You MUST call `todowrite` now, before any other tool or prose. Create the complete execution "
    "plan, not placeholder items: cover investigation, architecture/module design, "
    "implementation, and verification where relevant. Each item must name a concrete outcome that "
    "a later turn can execute without re-planning.";

constexpr std::string_view kUnrecognisedEager = "KELVANE_TODO_EAGER={} 无法识别，按未设置处理";
constexpr std::string_view kOllamaDowngrade =
    "eager=always is unsupported by provider type ollama; using preferred";

// Models that do not see their own list well enough to plan unasked.
constexpr std::array<std::string_view, 4> kBlindModels = {"deepseek-flash", "deepseek-v4-flash",
                                                          "glm-5.2", "glm-5.3"};

// Pending and in-progress items count, as does any other status that is not completed; an empty
// list has no open item.
bool has_open_item(std::span<const TodoItem> todos) {
  return std::any_of(todos.begin(), todos.end(),
                     [](const TodoItem& item) { return item.status != TodoStatus::Completed; });
}

// The value is copied out of the environment block at once, and bytes that are not UTF-8 are
// replaced. A variable that is set but empty is a value, not none.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return vintrel::utf8::decode_lossy(value);
}

// None stands for both unset and unrecognised, but only the latter is logged. Case and surrounding
// white space do not matter: " Always " gives mode always.
std::optional<EagerMode> parse_eager(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string normal = vintrel::text::ascii_lower(vintrel::utf8::trim(*value));
  if (normal == "auto") return EagerMode::Auto;
  if (normal == "preferred") return EagerMode::Preferred;
  if (normal == "always") return EagerMode::Always;
  vintrel::log::line(kLogTag, vintrel::text::fill_text(kUnrecognisedEager,
                                                       {vintrel::text::quote_literal(normal)}));
  return std::nullopt;
}

// Any other value, such as "yes", counts as off and is not reported.
bool switch_on(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string normal = vintrel::text::ascii_lower(vintrel::utf8::trim(*value));
  return normal == "1" || normal == "on" || normal == "true";
}

// The last message that carries tool calls sent the whole list: the model is (re)planning, the
// moment the rules of working through the list matter most.
bool last_calls_sent_full_list(std::span<const Message> messages) {
  // Searched from the end, so only the newest message with tool calls decides: a full list
  // followed by a single-item update gives false.
  const auto last = std::find_if(messages.rbegin(), messages.rend(),
                                 [](const Message& m) { return !m.tool_calls.empty(); });
  if (last == messages.rend()) return false;
  return std::any_of(last->tool_calls.begin(), last->tool_calls.end(), [](const auto& call) {
    return call.name == kTodoToolName && vintrel::tools::parse_todos(call.arguments).has_value();
  });
}

}  // namespace

// All three tests are needed: a user who types or pastes the same words sends a message that is
// not synthetic, and it must not use up the turn's one reminder.
bool todo_finish_reminder(const Message& message) {
  return message.role == Role::User && message.synthetic &&
         vintrel::utf8::trim_start(message.text).starts_with(kFinishReminder);
}

// Brings differently written names to one spelling for the substring tests: "DeepSeek_V4 Flash"
// becomes "deepseek-v4-flash".
std::string todo_model_key(std::string_view model) {
  std::string key = vintrel::text::ascii_lower(model);
  std::replace(key.begin(), key.end(), '_', '-');
  std::replace(key.begin(), key.end(), ' ', '-');
  return key;
}

// The mode is settled in three steps: the requested value, then the raise for models in
// `kBlindModels`, then the limit for Ollama. The last step has to come last, because it also
// applies to a mode that only the second step raised to always.
TodoEagerSettings select_todo_eager_settings(std::optional<std::string_view> eager,
                                             std::optional<std::string_view> blind_off,
                                             std::string_view model,
                                             std::optional<std::string_view> provider_type) {
  const std::optional<EagerMode> asked = parse_eager(eager);
  const bool blind_switched_off = switch_on(blind_off);
  const std::string key = todo_model_key(model);
  // A substring match, so a name with a vendor prefix or a version suffix around the listed name
  // still counts.
  const bool blind = std::any_of(kBlindModels.begin(), kBlindModels.end(), [&](std::string_view m) {
    return key.find(m) != std::string::npos;
  });

  EagerMode mode = asked.value_or(EagerMode::Preferred);
  if (asked == EagerMode::Always) {
    mode = EagerMode::Always;
  } else if (blind && !blind_switched_off) {
    // For a listed model only an explicit preferred holds the mode down; unset, unrecognised and
    // auto all become always. With the blind switch on, auto stays auto and unset stays preferred.
    mode = asked == EagerMode::Preferred ? EagerMode::Preferred : EagerMode::Always;
  }
  // A provider type of none is taken as not Ollama and leaves the mode alone.
  if (mode == EagerMode::Always && provider_type &&
      vintrel::text::ascii_iequals(*provider_type, "ollama")) {
    vintrel::log::line(kLogTag, kOllamaDowngrade);
    mode = EagerMode::Preferred;
  }
  // `forced_choice` depends on the model name alone and may be true in any mode;
  // `pre_request_options` checks the mode as well.
  return TodoEagerSettings{key.find("deepseek") == std::string::npos, mode};
}

TodoEagerSettings todo_eager_settings_from_env(std::string_view model,
                                               std::optional<std::string_view> provider_type) {
  // These strings own the text that the views passed on point into, so they must live until the
  // call returns.
  const std::optional<std::string> eager = env_value("KELVANE_TODO_EAGER");
  const std::optional<std::string> blind_off = env_value("KELVANE_TODO_BLIND_OFF");
  return select_todo_eager_settings(eager, blind_off, model, provider_type);
}

// Builds the text from the top: a line on what is in progress, the heading, the working rules if
// the list was just sent whole, then the numbered list. The first line is left out when no item is
// in progress or pending, for example when all are completed.
std::optional<std::string> todo_reminder_text(std::span<const Message> messages) {
  const std::vector<TodoItem> todos = vintrel::tools::derive_current_todos(messages);
  if (todos.empty()) return std::nullopt;

  std::string text;
  const auto current = std::find_if(todos.begin(), todos.end(), [](const TodoItem& item) {
    return item.status == TodoStatus::InProgress;
  });
  if (current != todos.end()) {
    // Items are numbered from 1 by position, so the item at index 2 is #3. If several are in
    // progress, the first one is named.
    const std::string id = std::to_string(current - todos.begin() + 1);
    text = vintrel::text::fill_text(kInProgressLine, {id, current->content, id});
    text += "\n\n";
  } else if (std::any_of(todos.begin(), todos.end(),
                         [](const TodoItem& item) { return item.status == TodoStatus::Pending; })) {
    text = kNothingInProgressLine;
    text += "\n\n";
  }
  text += kListHeading;
  // The rules follow the heading only after a full list, which keeps the reminder short while the
  // model updates single items.
  if (last_calls_sent_full_list(messages)) text += kRulesBlock;
  text += '\n';
  text += vintrel::tools::render_todos_numbered(todos);
  return text;
}

void TodoHook::pre_request(std::vector<Message>& outgoing, const vintrel::kernel::RoundContext&) {
  // The text is a string of its own, finished before `push_back`, so nothing still refers to the
  // vector when it grows. An empty list adds no message.
  if (std::optional<std::string> text = todo_reminder_text(outgoing)) {
    outgoing.push_back(vintrel::capabilities::reminder::synthetic_system_reminder(*text));
  }
}

std::optional<std::string>
TodoHook::offer_continuation(const vintrel::kernel::Conversation& conversation) {
  const std::span<const Message> messages = conversation.messages;
  // The cheapest exit comes first: with no list or a fully completed one the model may simply
  // stop.
  if (!has_open_item(vintrel::tools::derive_current_todos(messages))) return std::nullopt;

  // Synthetic user messages are passed over, so an earlier reminder does not look like the start
  // of a new turn.
  const auto last_real_user =
      std::find_if(messages.rbegin(), messages.rend(),
                   [](const Message& m) { return m.role == Role::User && !m.synthetic; });
  // Turns the reverse position into an index. With five messages and the last real prompt at index
  // 2, `rend - last_real_user` is 3 and the span starts at 2, the prompt included. Without a real
  // prompt the whole conversation counts as the turn.
  const std::span<const Message> this_turn =
      messages.subspan(last_real_user == messages.rend()
                           ? 0
                           : static_cast<std::size_t>(messages.rend() - last_real_user - 1));
  const bool worked_with_list =
      std::any_of(this_turn.begin(), this_turn.end(), [](const Message& m) {
        return std::any_of(m.tool_calls.begin(), m.tool_calls.end(), [](const auto& call) {
          return vintrel::tools::is_todo_call(call.name);
        });
      });
  // Open items left over from an earlier turn do not hold up a turn that never touched the list.
  if (!worked_with_list) return std::nullopt;
  // This limits the offer to one per turn: once the reminder stands in the conversation, the next
  // stop is accepted even with open items.
  if (std::any_of(this_turn.begin(), this_turn.end(), todo_finish_reminder)) return std::nullopt;
  return std::string(kFinishReminder);
}

// Shared by both overrides so that the text and the forced tool choice follow one condition: first
// round, mode not auto, no open item. A list whose items are all completed counts as none, so a
// new turn is nudged again.
bool TodoEagerHook::should_nudge(std::span<const Message> outgoing,
                                 const vintrel::kernel::RoundContext& round) const {
  if (round.round != 1 || settings_.mode == EagerMode::Auto) return false;
  return !has_open_item(vintrel::tools::derive_current_todos(outgoing));
}

void TodoEagerHook::pre_request(std::vector<Message>& outgoing,
                                const vintrel::kernel::RoundContext& round) {
  if (!should_nudge(outgoing, round)) return;
  const std::string_view text =
      settings_.mode == EagerMode::Always ? kEagerAlways : kEagerPreferred;
  outgoing.push_back(vintrel::capabilities::reminder::synthetic_system_reminder(text));
}

void TodoEagerHook::pre_request_options(std::span<const Message> outgoing,
                                        vintrel::kernel::ChatOptions& options,
                                        const vintrel::kernel::RoundContext& round) {
  // Without `forced_choice`, mode always still adds its strongly worded reminder in `pre_request`;
  // only the tool choice is left as it was.
  if (!settings_.forced_choice || settings_.mode != EagerMode::Always) return;
  if (!should_nudge(outgoing, round)) return;
  options.tool_choice = vintrel::kernel::ToolChoice::Tool{std::string(kTodoToolName)};
}

}  // namespace kelvane::todo_hooks
