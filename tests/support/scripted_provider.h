// ScriptedProvider: an LlmProvider that answers each request with the next reply of a script and
// records every request it was sent.
//
// A reply is a list of stream events played at once, an error returned instead of a stream, a
// live stream the test feeds through a sender it keeps, or an open that hangs until the request is
// cancelled. A request beyond the script fails to open.
//
//   ScriptedProvider provider;
//   provider.push(ScriptedReply::events({StreamEvent::TextDelta{"hi"}, StreamEvent::Done{}}));
//   provider.push(ScriptedReply::fail({.message = "HTTP 500", .http_status = 500}));
//   auto [feed, reply] = ScriptedReply::live();
//   provider.push(std::move(reply));  // the test sends events through `feed` when it wants
//   ...
//   EXPECT_EQ(provider.requests()[0].options.leave_rate_limits_to_caller, true);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/toolkit/channel.h"
#include "engine/kernel/provider.h"
#include "engine/kernel/tool_def.h"

namespace kelvane::testing {

using vintrel::kernel::StreamEvent;

class ScriptedReply {
 public:
  // A stream that plays `events` and ends.
  static ScriptedReply events(std::vector<StreamEvent> events);
  // One round that says `text`, and one that calls `tool` with `arguments`.
  static ScriptedReply text(std::string text);
  static ScriptedReply tool_call(std::string id, std::string tool, std::string arguments);
  // Opening the request fails with `error`.
  static ScriptedReply fail(vintrel::kernel::ProviderError error);
  // A stream the test feeds: events sent through the returned sender arrive on the stream, which
  // ends once the sender is dropped or closed. Keeping the sender and sending nothing leaves the
  // stream open and silent.
  static std::pair<vintrel::Sender<StreamEvent>, ScriptedReply> live();
  // Opening blocks until the request's cancellation token fires, then fails.
  static ScriptedReply hang_until_cancelled();

 private:
  friend class ScriptedProvider;
  enum class Kind { Events, Fail, Live, Hang };

  explicit ScriptedReply(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::vector<StreamEvent> events_;
  std::optional<vintrel::kernel::ProviderError> error_;
  std::optional<vintrel::Receiver<StreamEvent>> live_;
};

// One request as the provider received it. (Not `RecordedRequest`: that is the loopback HTTP
// server's record in the same namespace, and two classes of one name break the one-definition
// rule.)
struct ProviderRequest {
  std::vector<vintrel::kernel::Message> messages;
  std::vector<vintrel::kernel::ToolDef> tools;
  vintrel::kernel::ChatOptions options;
};

class ScriptedProvider final : public vintrel::kernel::LlmProvider {
 public:
  struct Options {
    std::string model_name = "scripted-model";
    std::uint32_t context_window = 0;
    // Unset: the interface's defaults (no vision, no effort levels).
    std::optional<bool> supports_vision{};
    std::optional<std::vector<std::string>> effort_levels{};
  };

  ScriptedProvider();
  explicit ScriptedProvider(Options options);

  // Appends a reply to the script.
  void push(ScriptedReply reply);

  // Copies of the requests received so far, oldest first.
  std::vector<ProviderRequest> requests() const;
  // The texts of the tool results in the last request, each followed by a line feed.
  std::string last_tool_results() const;
  std::size_t request_count() const;
  // Blocks until at least `count` requests have arrived (false after ten seconds of real time, so
  // a broken test fails instead of hanging).
  bool wait_for_requests(std::size_t count) const;

  // Every id passed to `bind_session_id`, in call order.
  std::vector<std::string> bind_calls() const;
  // The id that binding kept.
  std::optional<std::string> session_id() const { return session_id_.get(); }

  std::string model_name() const override { return options_.model_name; }
  std::uint32_t context_window() const override { return options_.context_window; }
  bool supports_vision() const override;
  std::vector<std::string> effort_levels() const override;
  void bind_session_id(std::string_view session_id) override;
  vintrel::Result<vintrel::kernel::ProviderStream, vintrel::kernel::ProviderError>
  chat_stream(std::span<const vintrel::kernel::Message> messages,
              std::span<const vintrel::kernel::ToolDef> tools,
              const vintrel::kernel::ChatOptions& options,
              const vintrel::CancellationToken& cancel) override;

 private:
  const Options options_;
  vintrel::kernel::BoundSessionId session_id_;

  mutable std::mutex mutex_;
  mutable std::condition_variable requests_changed_;
  std::deque<ScriptedReply> script_;
  std::vector<ProviderRequest> requests_;
  std::vector<std::string> bind_calls_;
};

}  // namespace kelvane::testing
