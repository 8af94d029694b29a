// The QR binding of a WeChat bot: a QR code the user scans with the WeChat app, a wait for the
// confirmation in the background, and the credentials it yields stored in the bot's record;
// unbinding removes them again.
//
// `start_login` answers at once with the QR code as SVG and leaves one status wait running (every
// call starts its own); each wait asks the service every 1.5 s for at most 180 s and, once the
// scan is confirmed, stores the bot token and the base URL it names (only a base URL of the
// service itself: see `token_base_allowed`) and restarts the bot through the lifecycle's WeChat
// channel (`reconcile`). Unbinding sends the stop notice and stops the bot's task. The waits belong
// to the `WechatBinding` that started them: dropping it ends them.
//
// clang-format off
//   WechatBinding binding([] { return bot_host(); }, IlinkSite{}, vintrel::Clock::real());
//   WechatLoginResult shown = binding.start_login(bot_id);   // {"status":"qr","svg":...}
//   auto view = binding.unbind(bot_id);                       // BotView, or "bot 不存在"
// clang-format on
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bot/channels/ilink.h"
#include "app/bot/config/bot_record.h"
#include "app/bot/config/bot_view.h"
#include "app/bot/lifecycle/connections.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"

namespace kelvane::bot {

inline constexpr std::chrono::seconds kQrWaitLimit{180};
inline constexpr std::chrono::milliseconds kQrStatusInterval{1500};

// The binding's refusals, which the binding window shows: in the interface language of the moment.
inline constexpr vintrel::i18n::UiText kBotMissing{vintrel::i18n::TextKey::BotMissing};
inline constexpr vintrel::i18n::UiText kQrNoContent{vintrel::i18n::TextKey::WechatQrNoContent};
inline constexpr vintrel::i18n::UiText kQrNoPollId{vintrel::i18n::TextKey::WechatQrNoPollId};
// The ends of a status wait, which go to the log alone.
inline constexpr std::string_view kQrTimedOut = "扫码超时";
inline constexpr std::string_view kQrNoToken = "确认后未返回 bot_token";
inline constexpr std::string_view kQrNoBaseUrl =
    "确认后未返回 baseUrl（发消息必须用它，否则微信收不到回复）";

// The result of `wechat_bot_start_login`.
struct WechatLoginResult {
  std::string status;  // "qr", "already_bound" or "error"
  std::optional<std::string> svg;
  std::optional<std::string> poll_id;
  std::optional<std::string> error;

  [[nodiscard]] static WechatLoginResult qr(std::string svg, std::string poll_id);
  [[nodiscard]] static WechatLoginResult already_bound();
  [[nodiscard]] static WechatLoginResult failed(std::string text);

  friend bool operator==(const WechatLoginResult&, const WechatLoginResult&) = default;
};

// The members that have a value, in declared order.
[[nodiscard]] vintrel::json::Json to_json(const WechatLoginResult& result);

// The QR content and the poll id of a fresh QR code, or the error text.
[[nodiscard]] vintrel::Result<std::pair<std::string, std::string>, std::string>
fetch_qrcode(const IlinkClient& client, const vintrel::Clock& clock,
             const vintrel::CancellationToken& cancel);

class WechatBinding {
 public:
  // `host` gives the lifecycle whose WeChat channel starts, restarts and stops the bound bots.
  WechatBinding(HostSource host, IlinkSite site, const vintrel::Clock& clock);
  WechatBinding(const WechatBinding&) = delete;
  WechatBinding& operator=(const WechatBinding&) = delete;
  // Ends every status wait still running.
  ~WechatBinding();

  // `wechat_bot_start_login`: never fails; a failure is a result of status "error".
  [[nodiscard]] WechatLoginResult start_login(std::string_view id);
  // `wechat_bot_unbind`: the bot's view without its binding, or the error text.
  [[nodiscard]] vintrel::Result<BotView, std::string> unbind(std::string_view id);

  // Waits until every status wait started so far has ended by itself.
  void join_waits();

 private:
  void poll_status(const std::string& poll_id, const std::string& bot_id,
                   const vintrel::CancellationToken& stop) const;

  HostSource host_;
  IlinkSite site_;
  const vintrel::Clock& clock_;
  struct Wait {
    std::shared_ptr<std::atomic<bool>> ended;
    vintrel::Task task;
  };
  std::mutex mutex_;
  std::vector<Wait> waits_;
};

}  // namespace kelvane::bot
