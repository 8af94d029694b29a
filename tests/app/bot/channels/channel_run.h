// A chat channel's run loop on a thread of the test: its statuses recorded in arrival order, its
// pauses on a watched manual clock, and its bridge from the case's registry.
//
//   ChannelRun run(clock, [&] { return bridges().bridge_for(Channel::Telegram, id, runtime()); });
//   run.start([&](BotRunContext& context) { run_telegram_bot(bot, context, base); });
//   EXPECT_EQ(run.next_status(), (ConnStatus{ConnStatus::Kind::Connecting, ""}));
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/bot/channels/run_context.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/task.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::bot::testing {

class ChannelRun {
 public:
  ChannelRun(const vintrel::Clock& clock, std::function<std::shared_ptr<LockedBridge>()> bridge)
      : clock_(clock), bridge_(std::move(bridge)) {}
  ~ChannelRun() { stop(); }

  void start(std::function<void(BotRunContext&)> loop) {
    task_ = vintrel::Task::spawn(
        "channel-run", [this, loop = std::move(loop)](const vintrel::CancellationToken& stop) {
          BotRunContext context{
              .set_status =
                  [this](ConnStatus status) { (void)statuses_.first.send(std::move(status)); },
              .mark_connected =
                  [this] {
                    (void)statuses_.first.send({ConnStatus::Kind::Connected, {}});
                  },
              .bridge = bridge_,
              .clock = clock_,
              .stop = stop,
          };
          loop(context);
          ended_ = true;
        });
  }
  // Stops the loop and waits for it.
  void stop() { task_.stop(); }
  // Waits for the loop to return by itself.
  void join() { task_.join(); }
  [[nodiscard]] bool ended() const { return ended_; }

  // The next status the loop set; none when none came within the real-time limit.
  [[nodiscard]] std::optional<ConnStatus> next_status() {
    auto next =
        statuses_.second.receive_for(vintrel::Clock::real(), kelvane::testing::kRealTimeLimit);
    if (!next) return std::nullopt;
    return std::move(*next);
  }

 private:
  const vintrel::Clock& clock_;
  std::function<std::shared_ptr<LockedBridge>()> bridge_;
  std::pair<vintrel::Sender<ConnStatus>, vintrel::Receiver<ConnStatus>> statuses_ =
      vintrel::Channel<ConnStatus>::open();
  std::atomic<bool> ended_{false};
  vintrel::Task task_;
};

}  // namespace kelvane::bot::testing
