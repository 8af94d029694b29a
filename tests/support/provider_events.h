// Reading a provider's stream in a test: every event until the stream closes, and the parts of
// the events that a test compares (the text, the errors).
//
//   std::vector<StreamEvent> events = read_all(*stream);
//   EXPECT_EQ(text_of(events), "Hi");
//   EXPECT_TRUE(errors_of(events).empty());
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kernel/stream.h"
#include "engine/toolkit/clock.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::testing {

// Every event until the stream closes; a stream still open after the real-time limit fails.
inline std::vector<vintrel::kernel::StreamEvent> read_all(vintrel::kernel::ProviderStream& stream) {
  std::vector<vintrel::kernel::StreamEvent> events;
  while (true) {
    auto next = stream.next_for(vintrel::Clock::real(), kRealTimeLimit);
    if (!next) {
      EXPECT_EQ(next.error(), vintrel::RecvError::Closed);
      return events;
    }
    events.push_back(std::move(*next));
  }
}

// The text deltas, joined.
inline std::string text_of(const std::vector<vintrel::kernel::StreamEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    if (const auto* delta = event.get_if<vintrel::kernel::StreamEvent::TextDelta>()) {
      text += delta->text;
    }
  }
  return text;
}

// The errors, in order.
inline std::vector<vintrel::kernel::ProviderError>
errors_of(const std::vector<vintrel::kernel::StreamEvent>& events) {
  std::vector<vintrel::kernel::ProviderError> errors;
  for (const auto& event : events) {
    if (const auto* error = event.get_if<vintrel::kernel::StreamEvent::Error>()) {
      errors.push_back(error->error);
    }
  }
  return errors;
}

}  // namespace kelvane::testing
