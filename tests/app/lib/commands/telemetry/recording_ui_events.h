// The application events that commands record, kept in order for a test to take.
//
//   auto events = std::make_shared<RecordingUiEvents>();
//   plugin_commands::register_plugin_commands(handlers, events);
//   EXPECT_THAT(events->take(), ElementsAre(RecordedEvent{"plugin_install", payload}));
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/commands/telemetry/telemetry_commands.h"
#include "engine/toolkit/json.h"

namespace kelvane::telemetry_commands::testing {

struct RecordedEvent {
  std::string event;
  vintrel::json::Json payload;

  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// Every event, recorded without an account as the commands record them.
class RecordingUiEvents final : public UiEventRecorder {
 public:
  void record_ui_event_with_payload(const std::string& event, const vintrel::json::Json& payload,
                                    const std::optional<std::string>& account) override {
    EXPECT_EQ(account, std::nullopt);
    const std::lock_guard guard(mutex_);
    recorded_.push_back({event, payload});
  }
  std::vector<RecordedEvent> take() {
    const std::lock_guard guard(mutex_);
    return std::exchange(recorded_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedEvent> recorded_;
};

}  // namespace kelvane::telemetry_commands::testing
