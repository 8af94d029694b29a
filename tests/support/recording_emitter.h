// RecordingEmitter: the test stand-in of the window's event broadcast; keeps every event emitted
// to it, in order, and can be told to refuse them (as a closed window does).
//
// Waits are in real time with a generous limit, so a broken test fails instead of hanging.
//
//   RecordingEmitter windows;
//   sink.frontend_event(...);
//   ASSERT_TRUE(windows.wait_for(1));
//   EXPECT_EQ(windows.events()[0].name, "agent-started");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/events/event_emitter.h"
#include "engine/toolkit/json.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::testing {

class RecordingEmitter final : public events::EventEmitter {
 public:
  struct Emitted {
    std::string name;
    vintrel::json::Json payload;
  };

  bool emit_to_all(std::string_view name, const vintrel::json::Json& payload) override {
    bool delivered = false;
    {
      std::lock_guard guard(mutex_);
      emitted_.push_back({std::string(name), payload});
      delivered = !refuse_;
    }
    changed_.notify_all();
    return delivered;
  }

  // Later emits are recorded but reported as not delivered.
  void refuse() {
    std::lock_guard guard(mutex_);
    refuse_ = true;
  }

  [[nodiscard]] std::vector<Emitted> events() const {
    std::lock_guard guard(mutex_);
    return emitted_;
  }
  // True once at least `count` events were emitted (within `limit`).
  [[nodiscard]] bool wait_for(std::size_t count,
                              std::chrono::milliseconds limit = kRealTimeLimit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return emitted_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Emitted> emitted_;
  bool refuse_ = false;
};

}  // namespace kelvane::testing
