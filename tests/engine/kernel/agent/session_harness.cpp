/*
 * Runs a real agent session against scripted surroundings, so that a test can drive it step by
 * step. The constructor wires provider, clock, hooks and tools into a builder and spawns the
 * session, which then works on its own thread. Commands go in through a channel, and events come
 * back through a sink that keeps them; a read position marks how many the test was already given.
 * The hooks log their calls under a mutex, because the session writes the log while the test reads
 * it.
 */
#include "tests/engine/kernel/agent/session_harness.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/toolkit/json.h"

namespace vintrel::kernel::testing {
namespace {

// Indexed by the variant's index, so the names must stand in the order of the alternatives of
// AgentEvent::Form.
constexpr std::array<std::string_view, 27> kEventNames = {
    "RoundStarted",      "StreamOpened",     "TextDelta",
    "ToolCallStreaming", "ToolBatchStarted", "ToolBatchCompleted",
    "ToolCallStarted",   "ToolOutputChunk",  "ToolCallResult",
    "PolicyStop",        "Request",          "Usage",
    "MessagesSync",      "TurnComplete",     "Error",
    "TurnCancelled",     "ReasoningDelta",   "Warning",
    "StreamRecovery",    "RetryScheduled",   "OutputLimitContinued",
    "RoundRetrying",     "RateLimited",      "Steered",
    "CompactionStarted", "Compacted",        "CompactionFailed",
};
// Stops the build when an alternative is added or removed without its name. It compares only the
// counts, so the order has to be kept by hand.
static_assert(kEventNames.size() == std::variant_size_v<AgentEvent::Form>);

}  // namespace

std::string kind_of(const AgentEvent& event) {
  return std::string(kEventNames[event.form.index()]);
}

std::vector<std::string> kinds(const std::vector<AgentEvent>& events) {
  std::vector<std::string> names;
  names.reserve(events.size());
  for (const AgentEvent& event : events) names.push_back(kind_of(event));
  return names;
}

// Takes the mutex itself. The mutex is not recursive, so a hook that stores data under the lock
// must release it before calling this; hence the inner blocks in the hooks below.
void RecordingHooks::note(std::string operation) {
  std::lock_guard guard(mutex_);
  calls_.push_back(std::move(operation));
}

// Like the other readers, returns a copy made under the lock, which stays valid while the session
// goes on logging.
std::vector<std::string> RecordingHooks::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<RoundContext> RecordingHooks::rounds() const {
  std::lock_guard guard(mutex_);
  return rounds_;
}

std::optional<bool> RecordingHooks::resumed() const {
  std::lock_guard guard(mutex_);
  return resumed_;
}

std::optional<std::vector<Message>> RecordingHooks::session_start_messages() const {
  std::lock_guard guard(mutex_);
  return start_messages_;
}

std::vector<std::string> RecordingHooks::errors() const {
  std::lock_guard guard(mutex_);
  return errors_;
}

// Compares whole entries. A finished turn is logged with its reason, so counting "turn_complete"
// alone finds nothing.
std::size_t RecordingHooks::count(std::string_view operation) const {
  std::lock_guard guard(mutex_);
  std::size_t n = 0;
  for (const std::string& call : calls_) n += call == operation ? 1 : 0;
  return n;
}

void RecordingHooks::session_start(Conversation& conversation, bool resumed) {
  {
    std::lock_guard guard(mutex_);
    resumed_ = resumed;
    start_messages_ = conversation.messages;
  }
  note("session_start");
}

// A rejected prompt is still logged, but its text stays unchanged.
std::optional<std::string> RecordingHooks::user_prompt_submit(std::string& prompt) {
  note("user_prompt_submit");
  if (reject_with) return reject_with;
  prompt += add_to_prompt;
  return std::nullopt;
}

void RecordingHooks::turn_start(Conversation& conversation) {
  note("turn_start");
  if (edit_turn_start) edit_turn_start(conversation);
}

// The round is stored before the test's edit runs, so rounds() has an entry for each request that
// reached this hook.
void RecordingHooks::pre_request(std::vector<Message>& outgoing, const RoundContext& round) {
  {
    std::lock_guard guard(mutex_);
    rounds_.push_back(round);
  }
  note("pre_request");
  if (edit_outgoing) edit_outgoing(outgoing);
}

void RecordingHooks::pre_request_options(std::span<const Message>, ChatOptions&,
                                         const RoundContext&) {
  note("pre_request_options");
}

void RecordingHooks::on_request(std::span<const Message>, std::span<const ToolDef>,
                                const ChatOptions&, const RoundContext&) {
  note("on_request");
}

void RecordingHooks::on_text_delta(std::string& delta) {
  note("on_text_delta");
  if (edit_text_delta) edit_text_delta(delta);
}

void RecordingHooks::on_reasoning_delta(std::string&) {
  note("on_reasoning_delta");
}

void RecordingHooks::on_model_response(Message& reply) {
  note("on_model_response");
  if (edit_reply) edit_reply(reply);
}

std::vector<RateLimitPause> RecordingHooks::pauses() const {
  std::lock_guard guard(mutex_);
  return pauses_;
}

std::optional<TypedContinuation>
RecordingHooks::offer_typed_continuation(const Conversation& conversation) {
  note("offer_typed_continuation");
  // Calling an empty std::function would throw, so an unset callback is answered here.
  if (!offer) return std::nullopt;
  return offer(conversation);
}

std::optional<RateLimitDecision> RecordingHooks::on_rate_limit(const RateLimitPause& pause) {
  {
    std::lock_guard guard(mutex_);
    pauses_.push_back(pause);
  }
  note("on_rate_limit");
  if (!rate_limit) return std::nullopt;
  return rate_limit(pause);
}

void RecordingHooks::turn_complete(const Conversation&, StopReason reason, const RoundContext&) {
  note("turn_complete:" + std::string(stop_reason_name(reason)));
}

void RecordingHooks::on_error(std::string_view error) {
  {
    std::lock_guard guard(mutex_);
    // Stores a copy, since the view need not outlive the call.
    errors_.emplace_back(error);
  }
  note("on_error");
}

void RecordingHooks::session_end(const Conversation&) {
  note("session_end");
}

SessionHarness::SessionHarness() : SessionHarness(Options{}) {}

SessionHarness::SessionHarness(Options options)
    : provider_(std::make_shared<ScriptedProvider>(options.provider)),
      clock_(std::make_shared<WatchedClock>()), hooks_(std::make_shared<RecordingHooks>()) {
  ToolRegistry registry;
  std::vector<std::string> names;
  for (const std::shared_ptr<Tool>& tool : options.tools) {
    names.push_back(tool->name());
    registry.register_tool(tool);
  }
  AgentBuilder builder;
  builder.clock = clock_;
  builder = std::move(builder).provider(provider_).tools(registry.mount(names)).hook(hooks_);
  // Runs last, so a test can override what the harness has set. The callback must return the
  // builder it was given, as its result replaces this one.
  if (options.configure) builder = options.configure(std::move(builder));
  auto agent = std::move(builder).build();
  if (!agent) std::abort();  // every harness configuration builds
  handle_.emplace(std::move(*agent).spawn());
  // The sender and the events are moved out of the handle, so that close_commands can drop the
  // sender alone while the events stay readable.
  commands_.emplace(std::move(handle_->commands));
  sink_.emplace(std::move(handle_->events));
}

// The sender has to go first: a session waiting for commands sees the channel close and can end.
// Joining while the sender is still held could wait forever.
SessionHarness::~SessionHarness() {
  commands_.reset();
  handle_.reset();  // joins the session thread
}

void SessionHarness::send(AgentCommand command) {
  // After close_commands this does nothing, and a failed send is ignored.
  if (commands_) (void)commands_->send(std::move(command));
}

void SessionHarness::close_commands() {
  commands_.reset();
}

// Returns the events from the read position up to what the sink holds now. If 9 events arrive
// first, they are returned and the next call starts at the tenth. The wait's result is ignored: on
// a time-out the stretch simply lacks TurnComplete, and the test's own checks must notice.
std::vector<AgentEvent> SessionHarness::until_turn_complete(std::chrono::milliseconds limit) {
  (void)sink_->wait_for<AgentEvent::TurnComplete>(limit);
  std::vector<AgentEvent> all = sink_->events();
  std::vector<AgentEvent> stretch(all.begin() + static_cast<std::ptrdiff_t>(read_), all.end());
  read_ = all.size();
  return stretch;
}

std::vector<AgentEvent> SessionHarness::until_closed() {
  (void)sink_->wait_closed();
  std::vector<AgentEvent> all = sink_->events();
  std::vector<AgentEvent> stretch(all.begin() + static_cast<std::ptrdiff_t>(read_), all.end());
  read_ = all.size();
  return stretch;
}

SessionSnapshot SessionHarness::sync() {
  send(AgentCommand::SyncMessages{});
  auto synced = sink_->wait_for<AgentEvent::MessagesSync>();
  // Moves past everything received so far, including events no one has read. A test that needs the
  // events of a turn must collect them before calling this.
  read_ = sink_->events().size();
  return synced ? synced->snapshot : SessionSnapshot{};
}

// Splits by bytes, with the odd one in the second delta: "done" gives "do" and "ne", "abc" gives
// "a" and "bc".
ScriptedReply text_reply(const std::string& text) {
  const std::size_t half = text.size() / 2;
  return ScriptedReply::events({StreamEvent::TextDelta{text.substr(0, half)},
                                StreamEvent::TextDelta{text.substr(half)},
                                StreamEvent::Usage{TokenUsage{120, 8, 0}}, StreamEvent::Done{}});
}

ScriptedReply tool_call_reply(const std::string& id, const std::string& name,
                              const std::string& arguments) {
  return ScriptedReply::events({StreamEvent::ToolCall{id, name, arguments}, StreamEvent::Done{}});
}

json::Json AskingTool::parameters_schema() const {
  return json::Json{{"type", "object"}};
}

// The arguments are passed on as one string, without being parsed. The answer is returned as JSON
// text, so a plain string keeps its quotes.
ToolResult AskingTool::execute(std::string_view arguments, const ToolContext& context) {
  json::Json answer = context.request("questions", json::Json{{"q", std::string(arguments)}});
  return ToolResult{.output = json::dump(answer)};
}

}  // namespace vintrel::kernel::testing
