// SessionHarness: one spawned agent for a test, with a scripted provider, a manual clock that shows
// the session's pending timers, the events it emits and every hook call it makes.
//
//   SessionHarness session;
//   session.provider().push(ScriptedReply::events({StreamEvent::TextDelta{"hi"},
//   StreamEvent::Done{}})); session.send(AgentCommand::SendMessage{"hello", {}});
//   std::vector<AgentEvent> turn = session.until_turn_complete();
//   EXPECT_EQ(kinds(turn), (std::vector<std::string>{"RoundStarted", ..., "TurnComplete"}));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/agent/builder.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/clock.h"
#include "tests/support/agent_events.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/watched_clock.h"

namespace vintrel::kernel::testing {

using kelvane::testing::all_of;
using kelvane::testing::RecordingSink;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using kelvane::testing::WatchedClock;

// The variant name of an event ("RoundStarted", "TextDelta", ...).
[[nodiscard]] std::string kind_of(const AgentEvent& event);
[[nodiscard]] std::vector<std::string> kinds(const std::vector<AgentEvent>& events);

// The texts of the warnings, in order.
inline std::vector<std::string> warnings(const std::vector<AgentEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& warning : all_of<AgentEvent::Warning>(events)) texts.push_back(warning.message);
  return texts;
}

// Hooks that log every call by operation name and answer as the test configured them.
class RecordingHooks final : public LifecycleHooks {
 public:
  // Set before the session starts.
  std::optional<std::string> reject_with;
  // Appended to every submitted prompt that is not rejected.
  std::string add_to_prompt;
  std::function<void(std::vector<Message>&)> edit_outgoing;
  std::function<void(Conversation&)> edit_turn_start;
  std::function<void(std::string&)> edit_text_delta;
  std::function<void(Message&)> edit_reply;
  // Asked for every continuation offer; unset offers none.
  std::function<std::optional<TypedContinuation>(const Conversation&)> offer;
  // Asked for every rate-limit decision; unset leaves it to the engine.
  std::function<std::optional<RateLimitDecision>(const RateLimitPause&)> rate_limit;

  [[nodiscard]] std::vector<std::string> calls() const;
  [[nodiscard]] std::vector<RoundContext> rounds() const;  // one per pre_request call
  [[nodiscard]] std::optional<bool> resumed() const;
  [[nodiscard]] std::optional<std::vector<Message>> session_start_messages() const;
  [[nodiscard]] std::vector<std::string> errors() const;
  [[nodiscard]] std::size_t count(std::string_view operation) const;
  [[nodiscard]] std::vector<RateLimitPause> pauses() const;  // one per on_rate_limit call

  void session_start(Conversation& conversation, bool resumed) override;
  std::optional<std::string> user_prompt_submit(std::string& prompt) override;
  void turn_start(Conversation& conversation) override;
  void pre_request(std::vector<Message>& outgoing, const RoundContext& round) override;
  void pre_request_options(std::span<const Message> outgoing, ChatOptions& options,
                           const RoundContext& round) override;
  void on_request(std::span<const Message> outgoing, std::span<const ToolDef> tools,
                  const ChatOptions& options, const RoundContext& round) override;
  void on_text_delta(std::string& delta) override;
  void on_reasoning_delta(std::string& delta) override;
  void on_model_response(Message& reply) override;
  std::optional<TypedContinuation>
  offer_typed_continuation(const Conversation& conversation) override;
  void turn_complete(const Conversation& conversation, StopReason reason,
                     const RoundContext& round) override;
  void on_error(std::string_view error) override;
  std::optional<RateLimitDecision> on_rate_limit(const RateLimitPause& pause) override;
  void session_end(const Conversation& conversation) override;

 private:
  void note(std::string operation);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<RoundContext> rounds_;
  std::optional<bool> resumed_;
  std::optional<std::vector<Message>> start_messages_;
  std::vector<std::string> errors_;
  std::vector<RateLimitPause> pauses_;
};

class SessionHarness {
 public:
  using Configure = std::function<AgentBuilder(AgentBuilder)>;

  struct Options {
    ScriptedProvider::Options provider{};
    // Tools mounted for the agent, by name.
    std::vector<std::shared_ptr<Tool>> tools{};
    // Further settings and setters, applied after the harness set provider, tools, hooks and
    // clock.
    Configure configure{};
  };

  SessionHarness();
  explicit SessionHarness(Options options);
  ~SessionHarness();

  ScriptedProvider& provider() { return *provider_; }
  WatchedClock& clock() { return *clock_; }
  RecordingHooks& hooks() { return *hooks_; }
  RecordingSink& sink() { return *sink_; }

  void send(AgentCommand command);
  // Drops the command sender: the session sees its command channel closed.
  void close_commands();

  // Receives up to and including the next TurnComplete; the events of that stretch. The limit
  // only turns a broken test into a failure; raise it for turns that move a lot of data.
  std::vector<AgentEvent>
  until_turn_complete(std::chrono::milliseconds limit = kelvane::testing::kEventWaitLimit);
  // Receives until the session's event channel closes; the events received on the way.
  std::vector<AgentEvent> until_closed();
  // Sends SyncMessages and returns the snapshot it produced.
  SessionSnapshot sync();

 private:
  std::shared_ptr<ScriptedProvider> provider_;
  std::shared_ptr<WatchedClock> clock_;
  std::shared_ptr<RecordingHooks> hooks_;
  std::optional<AgentHandle> handle_;
  std::optional<Sender<AgentCommand>> commands_;
  std::optional<RecordingSink> sink_;
  std::size_t read_ = 0;  // events of the sink already handed out
};

// Builds the harness's usual turn: `text` in two deltas, usage, then the end.
[[nodiscard]] ScriptedReply text_reply(const std::string& text);
// A reply that asks for one tool call.
[[nodiscard]] ScriptedReply tool_call_reply(const std::string& id, const std::string& name,
                                            const std::string& arguments = "{}");

// A tool that asks the host a question ("questions", {"q": arguments}) and returns the answer's
// JSON text: it keeps a turn waiting until the test responds, cancels or drops the session.
class AskingTool final : public Tool {
 public:
  std::string name() const override { return "ask"; }
  std::string description() const override { return "Asks the user."; }
  json::Json parameters_schema() const override;
  ToolResult execute(std::string_view arguments, const ToolContext& context) override;
};

}  // namespace vintrel::kernel::testing
