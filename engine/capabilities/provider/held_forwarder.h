// Passes a provider stream's events on to the consumer, holding back the answer's metadata (usage,
// response id, model) until its first content: a connection that breaks before any content is
// replaced, and what it said must not reach the consumer. With a latency record, every event sent
// goes through it.
//
//   HeldForwarder out(std::move(sender), &latency);
//   if (!out.pass(std::move(event))) return;   // the consumer is gone
//   out.drop_held();                           // before reading a replacement connection
#pragma once

#include <utility>
#include <vector>

#include "engine/capabilities/provider/latency.h"
#include "engine/toolkit/channel.h"
#include "engine/kernel/provider_error.h"
#include "engine/kernel/stream.h"

namespace vintrel::provider {

class HeldForwarder {
 public:
  using StreamEvent = kernel::StreamEvent;

  explicit HeldForwarder(Sender<StreamEvent> events, Latency* latency = nullptr)
      : events_(std::move(events)), latency_(latency) {}

  // False once the consumer is gone.
  bool pass(StreamEvent event) {
    if (!delivered_ && is_held_before_content(event)) {
      held_.push_back(std::move(event));
      return true;
    }
    const bool content = is_content(event);
    if (content || event.is<StreamEvent::Error>() || event.is<StreamEvent::Done>()) {
      for (StreamEvent& earlier : held_) {
        if (!send(std::move(earlier))) return false;
      }
      held_.clear();
    }
    if (content) delivered_ = true;
    return send(std::move(event));
  }

  // Passes every event of `batch` and empties it; false once the consumer is gone.
  bool pass_all(std::vector<StreamEvent>& batch) {
    for (StreamEvent& event : batch) {
      if (!pass(std::move(event))) return false;
    }
    batch.clear();
    return true;
  }

  // Ends the stream with a failure: what is still held back is dropped.
  void fail(kernel::ProviderError error) {
    held_.clear();
    (void)send(StreamEvent::Error{std::move(error)});
  }

  void drop_held() { held_.clear(); }
  [[nodiscard]] bool delivered() const { return delivered_; }

 private:
  static bool is_content(const StreamEvent& event) {
    return event.is<StreamEvent::TextDelta>() || event.is<StreamEvent::ReasoningDelta>() ||
           event.is<StreamEvent::ReasoningBlock>() || event.is<StreamEvent::ToolCall>() ||
           event.is<StreamEvent::ToolCallDelta>();
  }
  static bool is_held_before_content(const StreamEvent& event) {
    return event.is<StreamEvent::Usage>() || event.is<StreamEvent::ResponseId>() ||
           event.is<StreamEvent::Model>();
  }

  bool send(StreamEvent event) {
    if (latency_ != nullptr) latency_->inspect(event);
    return !events_.send(std::move(event)).has_value();
  }

  Sender<StreamEvent> events_;
  Latency* latency_;
  std::vector<StreamEvent> held_;
  bool delivered_ = false;
};

}  // namespace vintrel::provider
