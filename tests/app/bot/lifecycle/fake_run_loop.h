// A fake channel connection for the bots' lifecycle tests: a run loop that "connects" after
// `kConnectTime` on the manual clock (then calls `mark_connected`), and afterwards writes
// `Reconnecting` after every further `kConnectTime`, until its bot is stopped. Every start and end
// is recorded as "{channel}:{bot name}".
//
//   FakeLoops fake;
//   RunLoops loops = fake.every_channel();
//   ... start a bot ...
//   fake.wait_started(1);
//   clock.wait_for_sleepers(1);   // the loop waits to connect
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/bot/lifecycle/connections.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::bot::testing {

inline constexpr std::chrono::seconds kConnectTime{1};

class FakeLoops {
 public:
  [[nodiscard]] RunLoop loop() {
    return [this](const BotRecord& bot, RunContext& run) {
      const std::string name = std::string(channel_spec(run.channel()).word) + ":" + bot.name;
      record(starts_, name);
      if (run.pause(kConnectTime)) {
        run.mark_connected()();
        while (run.pause(kConnectTime)) {
          run.set_status(ConnStatus{.kind = ConnStatus::Kind::Reconnecting, .error = {}});
        }
      }
      record(ends_, name);
    };
  }

  // The fake loop for every channel.
  [[nodiscard]] RunLoops every_channel() {
    RunLoops loops;
    for (const Channel c : kAllChannels) loops[c] = loop();
    return loops;
  }

  [[nodiscard]] std::vector<std::string> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  [[nodiscard]] std::vector<std::string> ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  void wait_started(std::size_t count) const { wait(starts_, count); }
  void wait_ended(std::size_t count) const { wait(ends_, count); }

 private:
  void record(std::vector<std::string>& list, const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      list.push_back(name);
    }
    changed_.notify_all();
  }
  void wait(const std::vector<std::string>& list, std::size_t count) const {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kelvane::testing::kRealTimeLimit,
                                  [&] { return list.size() >= count; }))
        << "waited for " << count;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> starts_;
  std::vector<std::string> ends_;
};

}  // namespace kelvane::bot::testing
