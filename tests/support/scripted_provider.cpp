/*
 * Plays back queued replies to chat requests and keeps a copy of each request, so that a test can
 * both steer and inspect the code that asks. The factories build a reply whose kind says which
 * payload is filled, `push` queues it, and `chat_stream` takes the front one and turns it into a
 * stream or an error. One mutex guards the script, the request log and the bind log, since the
 * test may push and look while another thread is asking.
 */
#include "tests/support/scripted_provider.h"
#include "tests/support/real_time_limit.h"

#include <chrono>

namespace kelvane::testing {
namespace {

using vintrel::Err;
using vintrel::kernel::ProviderError;
using vintrel::kernel::ProviderStream;

}  // namespace

ScriptedReply ScriptedReply::events(std::vector<StreamEvent> events) {
  ScriptedReply reply(Kind::Events);
  reply.events_ = std::move(events);
  return reply;
}

ScriptedReply ScriptedReply::text(std::string text) {
  return events({StreamEvent::TextDelta{std::move(text)}, StreamEvent::Done{}});
}

ScriptedReply ScriptedReply::tool_call(std::string id, std::string tool, std::string arguments) {
  return events({StreamEvent::ToolCall{std::move(id), std::move(tool), std::move(arguments)},
                 StreamEvent::Done{}});
}

ScriptedReply ScriptedReply::fail(ProviderError error) {
  ScriptedReply reply(Kind::Fail);
  reply.error_ = std::move(error);
  return reply;
}

std::pair<vintrel::Sender<StreamEvent>, ScriptedReply> ScriptedReply::live() {
  auto [sender, receiver] = vintrel::Channel<StreamEvent>::open();
  ScriptedReply reply(Kind::Live);
  reply.live_.emplace(std::move(receiver));
  return {std::move(sender), std::move(reply)};
}

ScriptedReply ScriptedReply::hang_until_cancelled() {
  return ScriptedReply(Kind::Hang);
}

ScriptedProvider::ScriptedProvider() : ScriptedProvider(Options{}) {}

ScriptedProvider::ScriptedProvider(Options options) : options_(std::move(options)) {}

void ScriptedProvider::push(ScriptedReply reply) {
  std::lock_guard guard(mutex_);
  script_.push_back(std::move(reply));
}

std::vector<ProviderRequest> ScriptedProvider::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

// Tool messages "a" and "b" in the newest request give "a\nb\n"; earlier requests are not
// searched.
std::string ScriptedProvider::last_tool_results() const {
  std::lock_guard guard(mutex_);
  std::string out;
  if (requests_.empty()) return out;
  for (const vintrel::kernel::Message& message : requests_.back().messages) {
    if (message.role == vintrel::kernel::Role::Tool) out += message.text + "\n";
  }
  return out;
}

std::size_t ScriptedProvider::request_count() const {
  std::lock_guard guard(mutex_);
  return requests_.size();
}

// The predicate is tested before the first sleep, so requests that arrived before the call count
// too, and a `count` of 0 returns true at once.
bool ScriptedProvider::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return requests_changed_.wait_for(lock, kRealTimeLimit,
                                    [&] { return requests_.size() >= count; });
}

std::vector<std::string> ScriptedProvider::bind_calls() const {
  std::lock_guard guard(mutex_);
  return bind_calls_;
}

bool ScriptedProvider::supports_vision() const {
  // The test is on the optional, not on the bool inside it: a set `false` is returned as it is.
  return options_.supports_vision ? *options_.supports_vision : LlmProvider::supports_vision();
}

std::vector<std::string> ScriptedProvider::effort_levels() const {
  return options_.effort_levels ? *options_.effort_levels : LlmProvider::effort_levels();
}

void ScriptedProvider::bind_session_id(std::string_view session_id) {
  {
    std::lock_guard guard(mutex_);
    bind_calls_.emplace_back(session_id);
  }
  session_id_.bind(session_id);
}

vintrel::Result<ProviderStream, ProviderError>
ScriptedProvider::chat_stream(std::span<const vintrel::kernel::Message> messages,
                              std::span<const vintrel::kernel::ToolDef> tools,
                              const vintrel::kernel::ChatOptions& options,
                              const vintrel::CancellationToken& cancel) {
  // Taken out under the lock but played after it, because a hanging reply blocks this thread, and
  // holding the mutex meanwhile would stall `push`, `requests` and `wait_for_requests`.
  std::optional<ScriptedReply> reply;
  {
    std::lock_guard guard(mutex_);
    // The spans only borrow the caller's arrays, hence the copies. Recording comes before the
    // script is consulted, so a request that finds no reply left is still counted.
    requests_.push_back(
        ProviderRequest{{messages.begin(), messages.end()}, {tools.begin(), tools.end()}, options});
    if (!script_.empty()) {
      reply.emplace(std::move(script_.front()));
      script_.pop_front();
    }
  }
  // Waiters wake before the reply is played, which lets a test wait for a hanging request to
  // arrive and then cancel it.
  requests_changed_.notify_all();

  if (!reply) return Err(ProviderError{.message = "scripted provider: no reply left"});
  // Each case dereferences only the optional that the factory for its kind filled.
  switch (reply->kind_) {
  case ScriptedReply::Kind::Events: return ProviderStream::of(std::move(reply->events_));
  case ScriptedReply::Kind::Fail: return Err(std::move(*reply->error_));
  case ScriptedReply::Kind::Live: return ProviderStream(std::move(*reply->live_));
  case ScriptedReply::Kind::Hang:
    cancel.wait();
    return Err(ProviderError{.message = "scripted provider: cancelled", .code = "cancelled"});
  }
  return Err(ProviderError{.message = "scripted provider: unknown reply"});
}

}  // namespace kelvane::testing
