// What the channel run-loop tests share: a bot of the channel with credentials in its bots file,
// the bridge and scripted model of `ChatTurnFixture`, a test certificate authority, the loop's
// statuses as the lifecycle recorded them, and the loop itself on a task of its own with the
// lifecycle's own `RunContext` over a manual clock.
//
//   class MyBotTest : public BotRunTest {
//     MyBotTest() : BotRunTest(Channel::WeCom) {}
//   };
//   start([this](RunContext& run) { wecom::run_ws_loop(bot_, run, endpoints); });
//   ASSERT_TRUE(wait_status(kConnected));
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bot/config/bot_record.h"
#include "app/bot/config/bot_store.h"
#include "app/bot/lifecycle/connections.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/task.h"
#include "tests/app/bot/core/chat_turn_fixture.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/test_tls.h"

namespace kelvane::bot {

// The statuses a run loop reports while its connection is up, and while it waits to connect again.
inline constexpr ConnStatus kConnected{ConnStatus::Kind::Connected, ""};
inline constexpr ConnStatus kReconnecting{ConnStatus::Kind::Reconnecting, ""};

class BotRunTest : public testing::ChatTurnFixture {
 protected:
  explicit BotRunTest(Channel channel) : ChatTurnFixture(channel), channel_(channel) {
    bot_ = *store::get(channel, bot_id_);
    bot_.credential_id = "bot-key";
    bot_.secret = "s3cret";
    allow_sender(bot_, "u1");
    // The runtime the lifecycle builds from the record offers the case's project only.
    bot_.workspace_scope = "specified";
    bot_.working_dirs = {project().string()};
    EXPECT_TRUE(store::upsert(channel, bot_));
  }
  ~BotRunTest() override { loop_.stop(); }

  // Runs `run` with a `RunContext` of `bot_` (as it is now) on the host.
  void start(std::function<void(RunContext&)> run) {
    loop_ = vintrel::Task::spawn("bot-loop", [this, bot = bot_, run = std::move(run)](
                                                 const vintrel::CancellationToken& stop) {
      RunContext context(host().channel(channel_), bot, stop);
      run(context);
    });
  }

  // Waits for the loop to return by itself.
  void join() { loop_.join(); }
  // Stops the loop and waits for it to end.
  void stop() { loop_.stop(); }

  // Waits until the last recorded status is `status`.
  bool wait_status(const ConnStatus& status) {
    std::unique_lock lock(status_mutex_);
    return changed_.wait_for(lock, kelvane::testing::kRealTimeLimit,
                             [&] { return !statuses_.empty() && statuses_.back() == status; });
  }
  // Waits until exactly `count` threads wait on the manual clock (they are only ever fewer once
  // the work that kept the others waiting is done).
  bool sleepers_fall_to(std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + kelvane::testing::kRealTimeLimit;
    while (clock_.sleepers() != count) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Waits until `number` statuses have been recorded: the one that came `number`th.
  std::optional<ConnStatus> status_number(std::size_t number) {
    std::unique_lock lock(status_mutex_);
    if (!changed_.wait_for(lock, kelvane::testing::kRealTimeLimit,
                           [&] { return statuses_.size() >= number; })) {
      return std::nullopt;
    }
    return statuses_[number - 1];
  }
  std::vector<ConnStatus> statuses() {
    std::lock_guard lock(status_mutex_);
    return statuses_;
  }

  Channel channel_;
  BotRecord bot_;
  kelvane::testing::TestCertificateAuthority ca_;
  vintrel::ManualClock clock_;
  std::mutex status_mutex_;
  std::condition_variable changed_;
  std::vector<ConnStatus> statuses_;

 private:
  // The lifecycle's host over the case's bridges and clock, recording every status it is given.
  BotHost& host() {
    std::call_once(host_made_, [this] {
      host_ = std::make_unique<BotHost>(BotHostServices{
          .bridges = std::shared_ptr<BridgeRegistry>(&bridges(), [](BridgeRegistry*) {}),
          .workspace = nullptr,
          .clock = std::shared_ptr<const vintrel::Clock>(&clock_, [](const vintrel::Clock*) {}),
          .loops = {},
          .wechat_stop_notice = {},
          .status_recorded =
              [this](Channel, std::string_view, const ConnStatus& status) {
                std::lock_guard lock(status_mutex_);
                statuses_.push_back(status);
                changed_.notify_all();
              },
      });
    });
    return *host_;
  }

  std::once_flag host_made_;
  std::unique_ptr<BotHost> host_;
  vintrel::Task loop_;
};

}  // namespace kelvane::bot
