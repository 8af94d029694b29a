// The fixture of the gateway channels' loops: a test authority whose certificate the loop trusts
// for the loopback gateway (WebSocket) and REST (HTTPS) fakes, a bot of the channel stored with
// sender "42" allowed and the case's project as its workspace, and the loop's manual clock.
//
//   class DiscordLoopTest : public GatewayFixture {
//     DiscordLoopTest() : GatewayFixture(Channel::Discord) {}
//   };
//   std::shared_ptr<WsPeer> peer = gateway_.next_peer();
//   ASSERT_TRUE(pause_then_advance(std::chrono::seconds(2)));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/bot/config/bot_store.h"
#include "engine/toolkit/json.h"
#include "tests/app/bot/channels/channel_run.h"
#include "tests/app/bot/core/chat_turn_fixture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_websocket_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_tls.h"
#include "tests/support/watched_clock.h"

namespace kelvane::bot::testing {

class GatewayFixture : public ChatTurnFixture {
 protected:
  GatewayFixture(Channel channel, std::string secret) {
    BotRecord bot = new_default(channel);
    bot.credential_id = "1024";
    bot.secret = std::move(secret);
    allow_sender(bot, "42");
    bot.workspace_scope = "specified";
    bot.working_dirs = {project().string()};
    EXPECT_TRUE(store::upsert(channel, bot));
    bot_ = bot;
  }

  static ConnStatus error(std::string text) { return {ConnStatus::Kind::Error, std::move(text)}; }
  static ConnStatus connecting() { return {ConnStatus::Kind::Connecting, {}}; }
  static ConnStatus connected() { return {ConnStatus::Kind::Connected, {}}; }
  static ConnStatus reconnecting() { return {ConnStatus::Kind::Reconnecting, {}}; }

  // Waits until the loop sleeps exactly `pause` from now, then lets it pass.
  [[nodiscard]] bool pause_then_advance(vintrel::Duration pause) {
    if (!loop_clock_.wait_for_pending_at(loop_clock_.now() + pause)) return false;
    loop_clock_.advance(pause);
    return true;
  }

  // The next text frame of `peer` as JSON (discarded when none came or it is no JSON).
  static vintrel::json::Json next_json(kelvane::testing::WsPeer& peer) {
    const std::optional<std::string> text = peer.next_text();
    if (!text) return vintrel::json::Json(vintrel::json::Json::value_t::discarded);
    return vintrel::json::parse_or_discarded(*text);
  }

  kelvane::testing::TestCertificateAuthority ca_;
  kelvane::testing::ServerIdentity identity_ = ca_.issue({"localhost"}, {"127.0.0.1"});
  kelvane::testing::LoopbackWebSocketServer gateway_{identity_};
  kelvane::testing::LoopbackHttpServer api_{identity_};
  std::filesystem::path roots_ = [this] {
    const std::filesystem::path path = home_.path() / "test-ca.pem";
    std::ofstream(path) << ca_.certificate_pem();
    return path;
  }();
  kelvane::testing::ScopedEnv roots_env_{"SSL_CERT_FILE", roots_.string()};
  BotRecord bot_;
  kelvane::testing::WatchedClock loop_clock_;
};

}  // namespace kelvane::bot::testing
