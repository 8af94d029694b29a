// StepClock: a clock that moves forward by a fixed step each time it is read, so that code which
// polls a deadline sees it pass after a known number of reads, without any real waiting.
//
//   StepClock clock(std::chrono::milliseconds(1));
//   auto deadline = Deadline::after(clock, std::chrono::milliseconds(200));
//   ...  // the 200th read after this one finds the deadline passed
//   EXPECT_LE(clock.reads(), 210u);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/toolkit/clock.h"

namespace kelvane::testing {

class StepClock final : public vintrel::Clock {
 public:
  explicit StepClock(vintrel::Duration step) : step_(step) {}

  vintrel::TimePoint now() const override {
    const std::uint64_t read = reads_.fetch_add(1);
    return vintrel::TimePoint{} + step_ * static_cast<vintrel::Duration::rep>(read);
  }
  vintrel::WallTime wall_now() const override { return vintrel::WallTime{}; }
  // Nothing here waits: the answer is whatever `ready` says now.
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, vintrel::TimePoint,
                  const std::function<bool()>& ready) const override {
    return ready();
  }

  // How many times `now` was called.
  [[nodiscard]] std::uint64_t reads() const { return reads_.load(); }

 private:
  vintrel::Duration step_;
  mutable std::atomic<std::uint64_t> reads_{0};
};

}  // namespace kelvane::testing
