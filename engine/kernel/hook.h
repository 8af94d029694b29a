// Lifecycle hooks: the observers and policy hooks that shape a session without touching the turn
// loop, and `HookChain`, which combines several of them into one.
//
// A hook overrides only the operations it cares about; every other operation does nothing or
// answers none. The engine calls the hooks one after another on the session's thread, so a hook
// that blocks delays the turn; hooks are shared objects and keep their state behind their own
// locks.
//
//   class NoRmRf final : public LifecycleHooks {
//     std::optional<std::string> user_prompt_submit(std::string& prompt) override {
//       if (prompt.find("rm -rf /") != std::string::npos) return "destructive request";
//       return std::nullopt;
//     }
//   };
//   HookChain hooks({std::make_shared<NoRmRf>(), std::make_shared<Telemetry>()});
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/kernel/chat_options.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"
#include "engine/kernel/stop_reason.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_def.h"
#include "engine/kernel/variant_form.h"

namespace vintrel::kernel {

// What the turn loop tells the per-round hooks; rebuilt at the start of every round.
struct RoundContext {
  std::optional<std::uint32_t> max_rounds{};
  std::shared_ptr<const std::string> session_id{};  // null when the agent has none
  std::uint64_t turn_id = 0;
  std::uint64_t request_id = 0;
  std::uint64_t epoch = 0;  // the conversation's compaction epoch
  std::uint32_t round = 0;
  std::uint32_t ctx_window = 0;
  std::uint32_t used_tokens = 0;
};

// How the round after a continuation runs.
struct RoundMode {
  // The round's streamed text and reasoning are neither emitted nor kept.
  bool quiet = false;
  // The round's assistant message is stored as a verification marker with an empty text.
  bool verification = false;

  friend bool operator==(const RoundMode&, const RoundMode&) = default;
};

// A continuation offered by a hook: the prompt for the next round and how that round runs.
struct TypedContinuation {
  std::string prompt;
  std::optional<RoundMode> mode;

  friend bool operator==(const TypedContinuation&, const TypedContinuation&) = default;
};

// A rate limit that the hooks may decide about.
struct RateLimitPause {
  std::optional<std::uint64_t> retry_after{};  // seconds
  std::optional<std::uint16_t> http_status{};
  std::uint32_t attempt = 0;  // consecutive rate limits in this turn, this one included
  bool terminal = false;

  friend bool operator==(const RateLimitPause&, const RateLimitPause&) = default;
};

// What to do about a rate limit.
struct RateLimitDecision : FormAccess<RateLimitDecision> {
  // Wait, then resume the turn.
  struct Wait {
    std::uint64_t secs = 0;
    friend bool operator==(const Wait&, const Wait&) = default;
  };
  // End the turn; the texts say when the limit resets (empty when not given).
  struct Stop {
    std::optional<std::uint64_t> secs_until_reset;
    std::string reset_at_display;
    std::string reset_label;
    friend bool operator==(const Stop&, const Stop&) = default;
  };

  using Form = std::variant<Wait, Stop>;

  template <FormOf<Form> F>
  RateLimitDecision(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  // The engine's own decision when no hook gives one: stop at a terminal limit or one that resets
  // after more than two minutes, wait out a shorter retry-after exactly, and otherwise back off
  // exponentially (3 s to 48 s) with +-25 % jitter taken from the sub-second part of `now`, so
  // that clients limited at the same moment do not all come back at once.
  [[nodiscard]] static RateLimitDecision from_hint(const RateLimitPause& pause, WallTime now);

  Form form;

  friend bool operator==(const RateLimitDecision&, const RateLimitDecision&) = default;
};

// The session's hooks, in the order the engine knows them. Every operation has a default: an
// operation without a result does nothing, one with an optional result answers none.
class LifecycleHooks {
 public:
  virtual ~LifecycleHooks() = default;

  // The session starts, from a resumed conversation or a new one. Hooks may add their messages to
  // the conversation here, before the first turn.
  virtual void session_start(Conversation& conversation, bool resumed);
  // A user prompt is about to start a turn; a reason rejects it before anything is recorded.
  // Otherwise the hook may change the prompt (add context for the model, say): the turn records
  // and sends the prompt as the hooks leave it.
  virtual std::optional<std::string> user_prompt_submit(std::string& prompt);
  // A turn starts; the conversation already ends with its prompt. Hooks may refresh the messages
  // ahead of the prompt (the host's standing context at the head, say) but must leave the prompt
  // and what follows it alone: the turn moves the point a cancelled turn cuts back to by the
  // change in the message count, which is right only for changes ahead of the prompt.
  virtual void turn_start(Conversation& conversation);
  // Must not block.
  virtual std::optional<std::string> checkpoint_taken();
  // May append to the outgoing copy of the conversation, never change what is already there.
  virtual void pre_request(std::vector<Message>& outgoing, const RoundContext& round);
  virtual void pre_request_options(std::span<const Message> outgoing, ChatOptions& options,
                                   const RoundContext& round);
  virtual void on_request(std::span<const Message> outgoing, std::span<const ToolDef> tools,
                          const ChatOptions& options, const RoundContext& round);
  // May rewrite a streamed delta in place.
  virtual void on_text_delta(std::string& delta);
  virtual void on_reasoning_delta(std::string& delta);
  // May rewrite the finished reply (its text and tool calls): the engine stores the rewritten
  // reply and runs its tool calls, and shows text a hook appends to the streamed text.
  virtual void on_model_response(Message& reply);
  // A reply without tool calls would end the turn; a prompt continues it.
  virtual std::optional<std::string> offer_continuation(const Conversation& conversation);
  // What the engine asks. Default: this hook's `offer_continuation`, without a round mode.
  virtual std::optional<TypedContinuation>
  offer_typed_continuation(const Conversation& conversation);
  virtual void turn_complete(const Conversation& conversation, StopReason reason,
                             const RoundContext& round);
  virtual void on_error(std::string_view error);
  virtual std::optional<RateLimitDecision> on_rate_limit(const RateLimitPause& pause);
  virtual void session_end(const Conversation& conversation);
};

// Several hooks acting as one, called in list order, each finishing before the next starts.
// Operations without a result reach every hook. `user_prompt_submit`, `checkpoint_taken` and
// `on_rate_limit` stop at the first hook that answers; each hook sees the prompt as the hooks
// before it left it. Both continuation offers ask every hook and
// keep the first offer. An empty chain behaves like the defaults. Chains nest.
class HookChain final : public LifecycleHooks {
 public:
  HookChain() = default;
  explicit HookChain(std::vector<std::shared_ptr<LifecycleHooks>> hooks);

  const std::vector<std::shared_ptr<LifecycleHooks>>& hooks() const { return hooks_; }

  void session_start(Conversation& conversation, bool resumed) override;
  std::optional<std::string> user_prompt_submit(std::string& prompt) override;
  void turn_start(Conversation& conversation) override;
  std::optional<std::string> checkpoint_taken() override;
  void pre_request(std::vector<Message>& outgoing, const RoundContext& round) override;
  void pre_request_options(std::span<const Message> outgoing, ChatOptions& options,
                           const RoundContext& round) override;
  void on_request(std::span<const Message> outgoing, std::span<const ToolDef> tools,
                  const ChatOptions& options, const RoundContext& round) override;
  void on_text_delta(std::string& delta) override;
  void on_reasoning_delta(std::string& delta) override;
  void on_model_response(Message& reply) override;
  std::optional<std::string> offer_continuation(const Conversation& conversation) override;
  std::optional<TypedContinuation>
  offer_typed_continuation(const Conversation& conversation) override;
  void turn_complete(const Conversation& conversation, StopReason reason,
                     const RoundContext& round) override;
  void on_error(std::string_view error) override;
  std::optional<RateLimitDecision> on_rate_limit(const RateLimitPause& pause) override;
  void session_end(const Conversation& conversation) override;

 private:
  std::vector<std::shared_ptr<LifecycleHooks>> hooks_;
};

}  // namespace vintrel::kernel
