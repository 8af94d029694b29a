// The narration loop guard: stops a turn in which the model keeps announcing the same next step
// while its tool calls change nothing.
//
// Two parts share one `NarrationLoopShared`: `NarrationLoopMiddleware` notices successful writes,
// and `NarrationLoopHook` judges every model response and resets at real user turns (an engine
// continuation such as "[Goal continuation]" keeps the count). When three consecutive substantial
// responses are near-identical with no successful write in between, `judge_response` drops the
// third one's tool calls and ends its text with a Chinese stop notice; without tool calls the
// engine ends the turn.
//
//   auto narration = std::make_shared<NarrationLoopShared>();
//   builder.middleware(std::make_shared<NarrationLoopMiddleware>(narration));
//   NarrationLoopHook hook(narration);
//   hook.on_model_response(reply);   // the third repetition: no calls, the notice appended
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/i18n/texts.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/middleware.h"

namespace kelvane::narration_guard {

inline constexpr std::string_view kNarrationWriteTools[] = {
    "edit_file", "write_file", "create_file", "search_replace", "parallel_edit_files"};
inline constexpr vintrel::i18n::UiText kNarrationStopNotice{
    vintrel::i18n::TextKey::NarrationStopNotice};
inline constexpr std::size_t kMinNarrationBytes = 40;

// Letters and digits lower-cased, every run of anything else one space, trimmed.
[[nodiscard]] std::string normalize_narration(std::string_view text);

// Equal, or both at least 40 bytes with more than 5 shared words making up at least 0.72 of the
// union of both word sets.
[[nodiscard]] bool near_identical(std::string_view a, std::string_view b);

// True when the conversation's last user message is one the engine made to continue a task.
[[nodiscard]] bool continues_previous_turn(const vintrel::kernel::Conversation& conversation);

class NarrationLoopShared {
 public:
  void write_started(std::string_view call_id);
  void write_finished(std::string_view call_id, bool succeeded);
  // The count after judging a response; none for a response too short to count.
  [[nodiscard]] std::optional<std::uint32_t> judge(std::string_view text);
  void reset();

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> pending_writes_;
  std::optional<std::string> previous_;
  std::uint32_t repeat_count_ = 0;
  bool wrote_ = false;
};

class NarrationLoopMiddleware final : public vintrel::kernel::ToolMiddleware {
 public:
  explicit NarrationLoopMiddleware(std::shared_ptr<NarrationLoopShared> shared)
      : shared_(std::move(shared)) {}
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
  std::optional<std::string> after(vintrel::kernel::ToolResult& result,
                                   const vintrel::kernel::Tool* tool) override;

 private:
  const std::shared_ptr<NarrationLoopShared> shared_;
};

class NarrationLoopHook final : public vintrel::kernel::LifecycleHooks {
 public:
  explicit NarrationLoopHook(std::shared_ptr<NarrationLoopShared> shared)
      : shared_(std::move(shared)) {}
  // Resets the state unless the turn continues the previous one.
  void turn_start(vintrel::kernel::Conversation& conversation) override;
  // The engine's judgement point: `judge_response` over the reply's text and tool calls.
  void on_model_response(vintrel::kernel::Message& reply) override;
  // Judges one response; on the third repetition drops its tool calls and appends the stop
  // notice. True when it rewrote the response.
  bool judge_response(std::string& text, std::vector<vintrel::kernel::ToolCall>& tool_calls);

 private:
  const std::shared_ptr<NarrationLoopShared> shared_;
};

}  // namespace kelvane::narration_guard
