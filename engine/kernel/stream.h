// StreamEvent and ProviderStream: the streamed reply of one model request.
//
// A provider's `chat_stream` hands back a `ProviderStream` once the request is open. Events arrive
// in order; a failure after opening arrives as an `Error` event, never as a failing stream, and a
// normal end as `Done`. The stream owns whatever produces its events (usually the thread reading
// the response body): dropping the stream stops and joins it, so a turn that stops reading leaves
// nothing behind.
//
//   auto [events, stream_events] = Channel<StreamEvent>::open();
//   Task reader = Task::spawn("sse-reader", [events = std::move(events)](const auto& cancel) {
//     ...  // events.send(StreamEvent::TextDelta{"Hel"});
//   });
//   ProviderStream stream(std::move(stream_events), std::move(reader));
//   auto next = stream.next_for(clock, idle_timeout, turn_cancel);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/message.h"
#include "engine/kernel/provider_error.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"
#include "engine/kernel/variant_form.h"

namespace vintrel::kernel {

// One event of a provider stream; the alternatives keep the order of their tags 0 to 10.
struct StreamEvent : FormAccess<StreamEvent> {
  // A piece of the assistant's visible text.
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  // A piece of reasoning text.
  struct ReasoningDelta {
    std::string text;
    friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
  };
  // Closes a reasoning segment; paired with the reasoning streamed since the previous block.
  struct ReasoningBlock {
    std::string opaque;
    std::string provider;
    friend bool operator==(const ReasoningBlock&, const ReasoningBlock&) = default;
  };
  // A complete tool call.
  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  // A fragment of a tool call still being streamed, for display only: the call itself arrives as
  // ToolCall.
  struct ToolCallDelta {
    std::uint32_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string arguments;
    friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
  };
  struct Usage {
    TokenUsage usage;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct ResponseId {
    std::string id;
    friend bool operator==(const ResponseId&, const ResponseId&) = default;
  };
  // The model name the service reports.
  struct Model {
    std::string name;
    friend bool operator==(const Model&, const Model&) = default;
  };
  // The stream failed; nothing useful follows.
  struct Error {
    ProviderError error;
    friend bool operator==(const Error&, const Error&) = default;
  };
  // A chunk of the stream could not be decoded and was skipped.
  struct Unparsable {
    friend bool operator==(const Unparsable&, const Unparsable&) = default;
  };
  // The stream ended normally; `length` when the output was cut by the output-token limit.
  struct Done {
    bool length = false;
    friend bool operator==(const Done&, const Done&) = default;
  };

  using Form = std::variant<TextDelta, ReasoningDelta, ReasoningBlock, ToolCall, ToolCallDelta,
                            Usage, ResponseId, Model, Error, Unparsable, Done>;

  template <FormOf<Form> F>
  StreamEvent(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  Form form;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// The events of one open request, read by one thread.
class ProviderStream {
 public:
  // Reads `events`; `producer`, when given, is stopped and joined when the stream is dropped.
  explicit ProviderStream(Receiver<StreamEvent> events, Task producer = Task());
  ProviderStream(ProviderStream&&) noexcept = default;
  ProviderStream& operator=(ProviderStream&&) noexcept = default;
  ~ProviderStream() = default;

  // A stream that plays `events` and then ends.
  static ProviderStream of(std::vector<StreamEvent> events);

  // The next event. Closed once the producer is gone and everything was read, Cancelled when
  // `cancel` fired first, TimedOut when `clock` reached the deadline first.
  [[nodiscard]] Result<StreamEvent, RecvError>
  next(const CancellationToken& cancel = CancellationToken::never());
  [[nodiscard]] Result<StreamEvent, RecvError>
  next_until(const Clock& clock, TimePoint deadline,
             const CancellationToken& cancel = CancellationToken::never());
  [[nodiscard]] Result<StreamEvent, RecvError>
  next_for(const Clock& clock, Duration timeout,
           const CancellationToken& cancel = CancellationToken::never());

 private:
  // Declared first so that it is destroyed last: the producer is stopped and joined before the
  // receiving end goes away.
  Receiver<StreamEvent> events_;
  Task producer_;
};

}  // namespace vintrel::kernel
