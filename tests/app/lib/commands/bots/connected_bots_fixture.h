// The fixture of the connected bots' tests: the bot commands and the WeChat binding commands
// through the real dispatcher, with the channels' own run loops (`channel_run_loops`) on a bot
// host whose channels reach the test's peers on loopback: the real telegram-test-api emulator, a
// scripted iLink service on HTTPS, a fake of WeCom's gateway (TLS WebSocket) and fakes of
// DingTalk's open API, stream gateway and session webhook, all under the test's own authority. The
// loops' pauses run on a watched manual clock; their statuses are recorded for the test to wait
// on. The bodies are in connected_bots_fixture.cpp.
//
//   TEST_F(ConnectedBotsTest, Connects) {
//     const std::string id = create(Channel::Telegram, "42");
//     ASSERT_TRUE(statuses_.wait_for(ConnStatus::Kind::Connected));
//   }
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/bot/channels/run_loops.h"
#include "app/bot/channels/wechat_login.h"
#include "app/bot/config/bot_channel.h"
#include "app/bot/config/conn_status.h"
#include "app/bot/core/registry.h"
#include "app/bot/lifecycle/connections.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/json.h"
#include "tests/app/bot/channels/ilink_fake.h"
#include "tests/app/bot/channels/telegram_emulator.h"
#include "tests/app/bot/core/chat_turn_fixture.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_websocket_server.h"
#include "tests/support/test_tls.h"
#include "tests/support/watched_clock.h"

namespace kelvane::bot::testing {

using vintrel::json::Json;

// The statuses the host recorded, in order, for a test to wait on.
class RecordedStatuses {
 public:
  void record(const ConnStatus& status);
  // Waits until `kind` is recorded (dropping what came before it and it); false after the
  // real-time limit.
  bool wait_for(ConnStatus::Kind kind);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ConnStatus> seen_;
};

class ConnectedBotsTest : public ChatTurnFixture {
 protected:
  // The token of the emulator's bot.
  static constexpr std::string_view kToken = "123:abc";

  ConnectedBotsTest();
  ~ConnectedBotsTest() override;

  void SetUp() override;
  void TearDown() override;

  Json ok(std::string_view command, Json args = Json::object());
  // The view of `id` in the channel's list.
  Json listed(std::string_view channel, const std::string& id);
  // A new bot of the channel whose only allowed sender is `sender`; its id.
  std::string create(Channel channel, std::string_view sender);
  // Deletes the bot through its channel's command: its task is stopped, its view and record gone.
  void delete_bot(Channel channel, const std::string& id);
  // The bot's messages into `chat`, waiting one successful poll at a time until some arrive.
  std::vector<std::string> replies(std::int64_t chat);

  // The patch of `<channel>_bot_update` that gives a bot its credentials and the case's project.
  Json credentials(Channel channel) const;

  TelegramEmulator emulator_{std::string(kToken)};
  IlinkFake ilink_;
  kelvane::testing::TestCertificateAuthority ca_;
  kelvane::testing::LoopbackWebSocketServer wecom_gateway_{ca_.issue({"localhost"}, {"127.0.0.1"})};
  kelvane::testing::LoopbackHttpServer dingtalk_api_{ca_.issue({"localhost"}, {"127.0.0.1"})};
  kelvane::testing::LoopbackHttpServer dingtalk_webhook_{ca_.issue({"localhost"}, {"127.0.0.1"})};
  kelvane::testing::LoopbackWebSocketServer dingtalk_gateway_{
      ca_.issue({"localhost"}, {"127.0.0.1"})};
  kelvane::testing::WatchedClock loop_clock_;
  kelvane::testing::WatchedClock qr_clock_;
  RecordedStatuses statuses_;
  std::shared_ptr<BotHost> host_ = std::make_shared<BotHost>(BotHostServices{
      .bridges = std::shared_ptr<BridgeRegistry>(&bridges(), [](BridgeRegistry*) {}),
      .workspace = nullptr,
      .clock = std::shared_ptr<const vintrel::Clock>(&loop_clock_, [](const vintrel::Clock*) {}),
      .loops = channel_run_loops({.telegram_api = emulator_.url(),
                                  .wechat = ilink_.site(),
                                  .wecom = {.gateway_url = wecom_gateway_.url(""),
                                            .extra_root_pem = ca_.certificate_pem()},
                                  .dingtalk = {.api_base = dingtalk_api_.localhost_url(""),
                                               .webhook_host_suffix = "localhost",
                                               .extra_root_pem = ca_.certificate_pem()}}),
      .wechat_stop_notice = wechat_stop_notice(ilink_.site(), loop_clock_),
      .status_recorded = [this](Channel, std::string_view,
                                const ConnStatus& status) { statuses_.record(status); },
  });
  std::shared_ptr<WechatBinding> binding_ =
      std::make_shared<WechatBinding>([this] { return host_; }, ilink_.site(), qr_clock_);
  ipc::HandlerRegistry handlers_;
  ipc::testing::FullManagedState managed_;
  ipc::testing::QueuedRuntime runtime_;
  ipc::DispatchContext context_{handlers_, managed_, runtime_};
};

}  // namespace kelvane::bot::testing
