// What the channel run-loop tests share: a bot of the channel with credentials in its bots file,
// the bridge and scripted model of `BotChatTest`, a test certificate authority, the loop's
// statuses as recorded, and the loop itself on a task of its own over a manual clock.
//
//   class MyBotTest : public BotRunTest {
//     MyBotTest() : BotRunTest(Channel::WeCom) {}
//   };
//   start([this](const BotRunContext& context) { run_wecom_bot(bot_, context, endpoints); });
//   ASSERT_TRUE(wait_status({ConnStatus::Kind::Connected, ""}));
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bot/channels/connection/bot_run_context.h"
#include "app/bot/config/bot_record.h"
#include "app/bot/config/bot_store.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/task.h"
#include "tests/app/bot/core/bot_chat_fixture.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/test_tls.h"

namespace kelvane::bot {

class BotRunTest : public BotChatTest {
 protected:
  explicit BotRunTest(Channel channel) : BotChatTest(channel), channel_(channel) {
    bot_ = *store::get(channel, bot_id_);
    bot_.credential_id = "bot-key";
    bot_.secret = "s3cret";
    allow_sender(bot_, "u1");
    EXPECT_TRUE(store::upsert(channel, bot_));
  }
  ~BotRunTest() override { loop_.stop(); }

  BotRunContext context(const vintrel::CancellationToken& stop) {
    return {
        .set_status =
            [this](ConnStatus status) {
              std::lock_guard lock(status_mutex_);
              statuses_.push_back(std::move(status));
              changed_.notify_all();
            },
        .mark_connected =
            [this] {
              std::lock_guard lock(status_mutex_);
              statuses_.push_back({ConnStatus::Kind::Connected, ""});
              changed_.notify_all();
            },
        .bridge =
            [this](BotRuntime runtime) {
              return bridges().bridge_for(channel_, bot_id_, std::move(runtime));
            },
        .runtime = runtime(),
        .clock = std::shared_ptr<const vintrel::Clock>(&clock_, [](const vintrel::Clock*) {}),
        .stop = stop,
        .extra_root_pem = ca_.certificate_pem(),
    };
  }

  void start(std::function<void(const BotRunContext&)> run) {
    loop_ = vintrel::Task::spawn("bot-loop", [this, run](const vintrel::CancellationToken& stop) {
      const BotRunContext ctx = context(stop);
      run(ctx);
    });
  }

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
  vintrel::Task loop_;
};

}  // namespace kelvane::bot
