// A chat channel's run loop on a thread of the test, with the lifecycle's own `RunContext`: a bot
// host over the case's bridge registry whose pauses run on a watched manual clock, and the
// statuses the loop records seen in arrival order.
//
//   ChannelRun run(clock, bridges());
//   run.start(Channel::Telegram, bot, [&](const BotRecord& bot, RunContext& context) {
//     run_poll_loop(bot, context, base);
//   });
//   EXPECT_EQ(run.next_status(), (ConnStatus{ConnStatus::Kind::Connecting, ""}));
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "app/bot/core/registry.h"
#include "app/bot/lifecycle/connections.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/task.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::bot::testing {

class ChannelRun {
 public:
  // `bridges` outlives the run.
  ChannelRun(const vintrel::Clock& clock, BridgeRegistry& bridges)
      : host_(std::make_shared<BotHost>(BotHostServices{
            .bridges = std::shared_ptr<BridgeRegistry>(&bridges, [](BridgeRegistry*) {}),
            .workspace = nullptr,
            .clock = std::shared_ptr<const vintrel::Clock>(&clock, [](const vintrel::Clock*) {}),
            .loops = {},
            .wechat_stop_notice = {},
            .status_recorded =
                [this](Channel, std::string_view, const ConnStatus& status) {
                  (void)statuses_.first.send(status);
                },
        })) {}
  ~ChannelRun() { stop(); }

  // Runs `loop` for `bot` of its channel, whether or not the lifecycle would start it.
  void start(Channel channel, const BotRecord& bot, RunLoop loop) {
    task_ = vintrel::Task::spawn("channel-run", [this, bot, channel, loop = std::move(loop)](
                                                    const vintrel::CancellationToken& stop) {
      RunContext context(host_->channel(channel), bot, stop);
      loop(context.config(), context);
      ended_ = true;
    });
  }
  // Stops the loop and waits for it.
  void stop() { task_.stop(); }
  // Waits for the loop to return by itself.
  void join() { task_.join(); }
  [[nodiscard]] bool ended() const { return ended_; }

  // The next status the loop recorded; none when none came within the real-time limit.
  [[nodiscard]] std::optional<ConnStatus> next_status() {
    auto next =
        statuses_.second.receive_for(vintrel::Clock::real(), kelvane::testing::kRealTimeLimit);
    if (!next) return std::nullopt;
    return std::move(*next);
  }

 private:
  std::pair<vintrel::Sender<ConnStatus>, vintrel::Receiver<ConnStatus>> statuses_ =
      vintrel::Channel<ConnStatus>::open();
  std::shared_ptr<BotHost> host_;
  std::atomic<bool> ended_{false};
  vintrel::Task task_;
};

}  // namespace kelvane::bot::testing
