// TodoHook and TodoEagerHook: keep the model honest about its `todowrite` task list.
//
// The list is never stored on its own; both hooks derive it from the conversation's todowrite
// calls at every call (`vintrel::tools::derive_current_todos`) and keep no state. `TodoHook`
// shows the current list, with what is in progress, in every request and, when the model stops
// with open items after working with the list in this turn, asks once for one more round.
// `TodoEagerHook` pushes the model to plan with a list in the first round of a turn that has none
// open; in mode always it may also force the tool choice.
//
//   const TodoEagerSettings eager = todo_eager_settings_from_env(config.model_id,
//                                                                config.provider_type);
//   builder = std::move(builder).hook(std::make_shared<TodoHook>())
//                 .hook(std::make_shared<TodoEagerHook>(eager));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/chat_options.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/message.h"

namespace kelvane::todo_hooks {

// The reminder offered as the continuation prompt when the model stops with open items.
inline constexpr std::string_view kFinishReminder =
    "Before you finish: the task list still has open items. If you have actually completed them, "
    "mark each one done now with `todowrite` (`{\"action\":\"update\",\"id\":<id>,\"status\":"
    "\"completed\"}`). If some are NOT done, keep working through them. Only stop with open items "
    "if you genuinely need approval/input, are stuck, or the request is ambiguous — in that case "
    "say so briefly.";

// True for the finish reminder as `TodoHook` leaves it in the conversation: a synthetic user
// message whose text, after leading white space, begins with `kFinishReminder`.
[[nodiscard]] bool todo_finish_reminder(const vintrel::kernel::Message& message);

// How hard the model is pushed to make a list at the start of a turn.
enum class EagerMode : std::uint8_t { Auto = 0, Preferred = 1, Always = 2 };

// Fixed when the agent is assembled.
struct TodoEagerSettings {
  // Mode always may force the tool choice `todowrite` (off for DeepSeek models).
  bool forced_choice = false;
  EagerMode mode = EagerMode::Preferred;

  friend bool operator==(const TodoEagerSettings&, const TodoEagerSettings&) = default;
};

// The model name lower-cased (ASCII) with '_' and ' ' turned into '-'.
[[nodiscard]] std::string todo_model_key(std::string_view model);

// The settings for `model` from the two switches as read from the environment (none when unset):
// `eager` is KELVANE_TODO_EAGER, `blind_off` KELVANE_TODO_BLIND_OFF. An unrecognised eager value
// and mode always on an Ollama provider are reported on standard error with the tag "[todo]".
[[nodiscard]] TodoEagerSettings
select_todo_eager_settings(std::optional<std::string_view> eager,
                           std::optional<std::string_view> blind_off, std::string_view model,
                           std::optional<std::string_view> provider_type);

// `select_todo_eager_settings` with the two variables read from the process environment now.
[[nodiscard]] TodoEagerSettings
todo_eager_settings_from_env(std::string_view model, std::optional<std::string_view> provider_type);

// The reminder `TodoHook` appends for `messages`, or none when the list is empty.
[[nodiscard]] std::optional<std::string>
todo_reminder_text(std::span<const vintrel::kernel::Message> messages);

class TodoHook final : public vintrel::kernel::LifecycleHooks {
 public:
  void pre_request(std::vector<vintrel::kernel::Message>& outgoing,
                   const vintrel::kernel::RoundContext& round) override;
  std::optional<std::string>
  offer_continuation(const vintrel::kernel::Conversation& conversation) override;
};

class TodoEagerHook final : public vintrel::kernel::LifecycleHooks {
 public:
  explicit TodoEagerHook(TodoEagerSettings settings) : settings_(settings) {}

  const TodoEagerSettings& settings() const { return settings_; }

  void pre_request(std::vector<vintrel::kernel::Message>& outgoing,
                   const vintrel::kernel::RoundContext& round) override;
  void pre_request_options(std::span<const vintrel::kernel::Message> outgoing,
                           vintrel::kernel::ChatOptions& options,
                           const vintrel::kernel::RoundContext& round) override;

 private:
  [[nodiscard]] bool should_nudge(std::span<const vintrel::kernel::Message> outgoing,
                                  const vintrel::kernel::RoundContext& round) const;

  TodoEagerSettings settings_;
};

}  // namespace kelvane::todo_hooks
