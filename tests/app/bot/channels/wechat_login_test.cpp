// The WeChat QR binding against a scripted iLink service on loopback HTTPS, with the bots file in
// the case's own HOME and the status wait on the manual clock: the QR code, the wait until the
// scan is confirmed, what is stored (and what is refused), and unbinding; the bot's task runs in
// the real lifecycle with a fake connection.
#include "app/bot/channels/wechat_login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bot/config/bot_store.h"
#include "engine/toolkit/json.h"
#include "tests/app/bot/channels/ilink_fake.h"
#include "tests/app/bot/lifecycle/fake_run_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/session_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watched_clock.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ConnectionScript;
using vintrel::json::Json;

class WechatLoginTest : public ::testing::Test {
 protected:
  WechatLoginTest() {
    bot_ = new_default(Channel::WeChat);
    EXPECT_TRUE(store::upsert(Channel::WeChat, bot_));
  }

  std::optional<Auth> stored_auth() const { return store::get(Channel::WeChat, bot_.id)->auth; }

  // A QR code answered, then "wait" and the given final status.
  void script_login(std::string_view final_status) {
    ilink_.server.push(ConnectionScript::respond(200, R"({"qrcode":"p+1/=","url":"u"})"));
    ilink_.server.push(ConnectionScript::respond(200, R"({"status":"wait"})"));
    ilink_.server.push(ConnectionScript::respond(200, final_status));
  }

  // Starts a login, lets the first status answer pass, moves the clock by one interval and waits
  // for the status wait to end.
  void run_login() {
    const WechatLoginResult shown = binding_.start_login(bot_.id);
    ASSERT_EQ(shown.status, "qr") << shown.error.value_or("");
    ASSERT_TRUE(clock_.wait_for_pending_at(clock_.now() + kQrStatusInterval));
    clock_.advance(kQrStatusInterval);
    binding_.join_waits();
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::SessionHome environment_{home_.path()};
  testing::IlinkFake ilink_;
  kelvane::testing::WatchedClock clock_;
  // The lifecycle the binding drives, with a fake WeChat connection that records its starts and
  // ends and waits on a clock of its own.
  kelvane::testing::WatchedClock loop_clock_;
  testing::FakeLoops fake_;
  std::shared_ptr<BotHost> host_ = std::make_shared<BotHost>(BotHostServices{
      .bridges = nullptr,
      .workspace = nullptr,
      .clock = std::shared_ptr<const vintrel::Clock>(&loop_clock_, [](const vintrel::Clock*) {}),
      .loops = fake_.every_channel(),
      .wechat_stop_notice = {},
      .status_recorded = {},
  });
  BotRecord bot_;
  WechatBinding binding_{[this] { return host_; }, ilink_.site(), clock_};
  [[nodiscard]] std::string fake_name() const { return "wechat:" + bot_.name; }
};

TEST_F(WechatLoginTest, AConfirmedScanStoresTheTokenAndRestartsTheBot) {
  script_login(R"({"status":"confirmed","bot_token":"tok","baseurl":")" + ilink_.base() + "\"}");
  run_login();
  EXPECT_EQ(stored_auth(), (Auth{"tok", ilink_.base()}));
  fake_.wait_started(1);
  EXPECT_EQ(fake_.starts(), std::vector<std::string>{fake_name()});
  EXPECT_TRUE(host_->channel(Channel::WeChat).is_running(bot_.id));
  const auto requests = ilink_.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(requests[1].target, "/ilink/bot/get_qrcode_status?qrcode=p%2B1%2F%3D");
  for (const auto& request : requests) EXPECT_FALSE(request.header("authorization"));
}

// What a confirmation must carry, and where its base URL may point, before anything is stored.
TEST_F(WechatLoginTest, AConfirmationWithoutUsableCredentialsStoresNothing) {
  struct Case {
    std::string_view name;
    std::string status;
    std::string log;
  };
  const Case cases[] = {
      {"other letter case", R"({"status":"Confirmed","bot_token":"t","baseurl":"x"})", ""},
      {"no token", R"({"status":"confirmed","baseurl":"https://localhost"})",
       "[wechat] 扫码登录失败：确认后未返回 bot_token"},
      {"empty base", R"({"status":"confirmed","bot_token":"t","baseurl":""})",
       "[wechat] 扫码登录失败：确认后未返回 baseUrl（发消息必须用它，否则微信收不到回复）"},
      {"a base off the service",
       R"({"status":"confirmed","bot_token":"t","baseurl":"https://evil.test"})",
       "[wechat] 扫码登录失败：iLink ilink/bot/get_qrcode_status 拒绝发送 "
       "token：https://evil.test"},
      {"plain http", R"({"status":"confirmed","bot_token":"t","baseurl":"http://localhost"})",
       "[wechat] 扫码登录失败：iLink ilink/bot/get_qrcode_status 拒绝发送 token：http://localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::LogCapture logs;
    script_login(c.status);
    if (c.log.empty()) {
      // Not a confirmation: the wait goes on until the test ends it.
      const WechatLoginResult shown = binding_.start_login(bot_.id);
      ASSERT_EQ(shown.status, "qr");
      ASSERT_TRUE(clock_.wait_for_pending_at(clock_.now() + kQrStatusInterval));
      clock_.advance(kQrStatusInterval);
      ASSERT_TRUE(clock_.wait_for_pending_at(clock_.now() + kQrStatusInterval));
      clock_.advance(kQrWaitLimit);
      binding_.join_waits();
      EXPECT_EQ(logs.count("[wechat] 扫码登录失败：扫码超时"), 1u);
    } else {
      run_login();
      EXPECT_EQ(logs.count(c.log), 1u) << (logs.lines().empty() ? "" : logs.lines().back());
    }
    EXPECT_FALSE(stored_auth());
  }
  EXPECT_TRUE(fake_.starts().empty());
}

// The refusals the binding window shows read in the interface language of the moment; what the
// service or the reader said stays as they said it.
TEST_F(WechatLoginTest, TheQrCodeAndItsFailures) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string_view chinese;  // the start of the error, or all of it
    std::string_view english;
  };
  const Case cases[] = {
      {"no content", 200, R"({})", "get_bot_qrcode 缺少二维码内容",
       "get_bot_qrcode has no QR content"},
      {"no poll id", 200, R"({"url":"https://u"})", "get_bot_qrcode 缺少轮询 id",
       "get_bot_qrcode has no poll id"},
      {"not a record", 200, R"({"qrcode":1})",
       "get_bot_qrcode 字段解析失败：invalid type: qrcode integer, expected a string",
       "The get_bot_qrcode fields could not be read: invalid type: qrcode integer, expected a "
       "string"},
      {"unreadable", 200, "<html>", "iLink ilink/bot/get_bot_qrcode?bot_type=3 解析失败：",
       "The iLink ilink/bot/get_bot_qrcode?bot_type=3 answer could not be read: "},
      {"refused", 502, "{}", "iLink ilink/bot/get_bot_qrcode?bot_type=3 HTTP 502 Bad Gateway",
       "iLink ilink/bot/get_bot_qrcode?bot_type=3 HTTP 502 Bad Gateway"},
  };
  for (const auto locale :
       {vintrel::i18n::Locale::SimplifiedChinese, vintrel::i18n::Locale::English}) {
    kelvane::testing::ScopedLocale language(locale);
    const bool english = locale == vintrel::i18n::Locale::English;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (english ? " in English" : " in Chinese"));
      ilink_.server.push(ConnectionScript::respond(c.status, c.body));
      const WechatLoginResult failed = binding_.start_login(bot_.id);
      EXPECT_EQ(failed.status, "error");
      const std::string error = failed.error.value_or("");
      EXPECT_TRUE(error.starts_with(english ? c.english : c.chinese)) << error;
    }
    const std::string_view missing = english ? "The bot does not exist" : "bot 不存在";
    EXPECT_EQ(to_json(binding_.start_login("no-such-bot")),
              to_json(WechatLoginResult::failed(std::string(missing))));
    EXPECT_EQ(binding_.unbind("no-such-bot").error(), missing);
  }

  // The image content wins over the URL; "qrcode" is the poll id.
  ilink_.server.push(ConnectionScript::respond(
      200, R"({"qrcode":"p1","qrcode_img_content":"https://img","url":"https://u"})"));
  const WechatLoginResult shown = binding_.start_login(bot_.id);
  ASSERT_EQ(shown.status, "qr");
  EXPECT_TRUE(shown.svg->starts_with("<svg"));
  EXPECT_EQ(shown.poll_id, "p1");
  EXPECT_EQ(to_json(shown), Json({{"status", "qr"}, {"svg", *shown.svg}, {"poll_id", "p1"}}));
}

// A bound bot is only ensured, with no request; unbinding tells the service, stops the task and
// drops the binding; an unbound bot is unbound without a request.
TEST_F(WechatLoginTest, BoundBotsAreEnsuredAndUnbound) {
  bot_.auth = Auth{"tok", ilink_.base()};
  ASSERT_TRUE(store::upsert(Channel::WeChat, bot_));
  const WechatLoginResult again = binding_.start_login(bot_.id);
  EXPECT_EQ(to_json(again), Json({{"status", "already_bound"}}));
  EXPECT_EQ(ilink_.server.connections(), 0u);
  fake_.wait_started(1);
  EXPECT_TRUE(host_->channel(Channel::WeChat).is_running(bot_.id));

  ilink_.server.push(ConnectionScript::respond(500, "{}"));
  auto view = binding_.unbind(bot_.id);
  ASSERT_TRUE(view) << view.error();
  EXPECT_FALSE(view->bound);
  EXPECT_FALSE(stored_auth());
  auto twice = binding_.unbind(bot_.id);
  ASSERT_TRUE(twice);
  EXPECT_EQ(binding_.unbind("no-such-bot").error(), "bot 不存在");

  const auto requests = ilink_.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ilink/bot/msg/notifystop");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  fake_.wait_ended(1);
  EXPECT_EQ(fake_.starts(), std::vector<std::string>{fake_name()});
  EXPECT_EQ(fake_.ends(), std::vector<std::string>{fake_name()});
  EXPECT_FALSE(host_->channel(Channel::WeChat).is_running(bot_.id));
}

}  // namespace
}  // namespace kelvane::bot
