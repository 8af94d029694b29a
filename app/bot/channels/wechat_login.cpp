#include "app/bot/channels/wechat_login.h"

#include <utility>

#include "app/bot/channels/run_loops.h"
#include "app/bot/config/bot_store.h"
#include "app/bot/core/qr.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"

namespace kelvane::bot {
namespace {

using vintrel::Err;
using vintrel::json::Json;

void login_failed(std::string_view text) {
  vintrel::log::line("wechat", "扫码登录失败：" + std::string(text));
}

}  // namespace

WechatLoginResult WechatLoginResult::qr(std::string svg, std::string poll_id) {
  return {"qr", std::move(svg), std::move(poll_id), std::nullopt};
}

WechatLoginResult WechatLoginResult::already_bound() {
  return {"already_bound", std::nullopt, std::nullopt, std::nullopt};
}

WechatLoginResult WechatLoginResult::failed(std::string text) {
  return {"error", std::nullopt, std::nullopt, std::move(text)};
}

Json to_json(const WechatLoginResult& result) {
  Json out = Json::object();
  out["status"] = result.status;
  if (result.svg) out["svg"] = *result.svg;
  if (result.poll_id) out["poll_id"] = *result.poll_id;
  if (result.error) out["error"] = *result.error;
  return out;
}

vintrel::Result<std::pair<std::string, std::string>, std::string>
fetch_qrcode(const IlinkClient& client, const vintrel::Clock& clock,
             const vintrel::CancellationToken& cancel) {
  VINTREL_TRY(BotQrcode code, client.get_bot_qrcode(clock, cancel));
  std::optional<std::string> content = code.qrcode_img_content ? code.qrcode_img_content
                                       : code.url              ? code.url
                                                               : code.qrcode;
  if (!content) return Err(std::string(kQrNoContent));
  if (!code.qrcode) return Err(std::string(kQrNoPollId));
  return std::pair{std::move(*content), std::move(*code.qrcode)};
}

WechatBinding::WechatBinding(HostSource host, IlinkSite site, const vintrel::Clock& clock)
    : host_(std::move(host)), site_(std::move(site)), clock_(clock) {}

WechatBinding::~WechatBinding() {
  std::vector<Wait> waits;
  {
    std::lock_guard lock(mutex_);
    waits = std::move(waits_);
  }
  for (Wait& wait : waits) wait.task.stop();
}

WechatLoginResult WechatBinding::start_login(std::string_view id) {
  const std::optional<BotRecord> bot = store::get(Channel::WeChat, id);
  if (!bot) return WechatLoginResult::failed(std::string(kBotMissing));
  if (bot->auth) {
    host_()->channel(Channel::WeChat).ensure(*bot);
    return WechatLoginResult::already_bound();
  }
  const IlinkClient client(site_.default_base, site_.host_suffix);
  auto code = fetch_qrcode(client, clock_, vintrel::CancellationToken::never());
  if (!code) return WechatLoginResult::failed(std::move(code.error()));
  auto svg = qr_svg(code->first);
  if (!svg) return WechatLoginResult::failed(std::move(svg.error().message));

  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  std::erase_if(waits_, [](Wait& wait) {
    if (!wait.ended->load()) return false;
    wait.task.join();
    return true;
  });
  waits_.push_back(
      {ended, vintrel::Task::spawn("wechat-qr",
                                   [this, ended, poll_id = code->second, bot_id = std::string(id)](
                                       const vintrel::CancellationToken& stop) {
                                     poll_status(poll_id, bot_id, stop);
                                     ended->store(true);
                                   })});
  return WechatLoginResult::qr(std::move(*svg), code->second);
}

void WechatBinding::poll_status(const std::string& poll_id, const std::string& bot_id,
                                const vintrel::CancellationToken& stop) const {
  const IlinkClient client(site_.default_base, site_.host_suffix);
  const vintrel::TimePoint deadline = clock_.now() + kQrWaitLimit;
  QrcodeStatus confirmed;
  for (;;) {
    if (clock_.now() > deadline) return login_failed(kQrTimedOut);
    auto status = client.get_qrcode_status(poll_id, clock_, stop);
    if (stop.is_cancelled()) return;
    if (!status) return login_failed(status.error());
    if (status->status == "confirmed") {
      confirmed = std::move(*status);
      break;
    }
    if (!clock_.sleep_for(kQrStatusInterval, stop)) return;
  }
  if (!confirmed.bot_token) return login_failed(kQrNoToken);
  if (!confirmed.baseurl || confirmed.baseurl->empty()) return login_failed(kQrNoBaseUrl);
  // The token would go wherever this base names: only the service's own hosts are kept.
  if (!token_base_allowed(*confirmed.baseurl, site_.host_suffix)) {
    return login_failed(
        vintrel::text::fill_text(kIlinkUntrustedBase, {"ilink/bot/get_qrcode_status",
                                                       *confirmed.baseurl, site_.host_suffix}));
  }
  std::optional<BotRecord> bot = store::get(Channel::WeChat, bot_id);
  if (!bot) return;
  bot->auth = Auth{std::move(*confirmed.bot_token), std::move(*confirmed.baseurl)};
  if (auto stored = store::upsert(Channel::WeChat, *bot); !stored) {
    vintrel::log::line("wechat", "保存 token 失败：" + stored.error());
    return;
  }
  host_()->channel(Channel::WeChat).reconcile(*bot);
}

vintrel::Result<BotView, std::string> WechatBinding::unbind(std::string_view id) {
  std::optional<BotRecord> bot = store::get(Channel::WeChat, id);
  if (!bot) return Err(std::string(kBotMissing));
  std::optional<Auth> auth = std::exchange(bot->auth, std::nullopt);
  if (auth) send_wechat_stop_notice(*auth, site_, clock_);
  host_()->channel(Channel::WeChat).stop_task(id);
  VINTREL_TRY(store::Bots ignored, store::upsert(Channel::WeChat, *bot));
  (void)ignored;
  return view_of(*bot, Channel::WeChat, host_()->channel(Channel::WeChat));
}

void WechatBinding::join_waits() {
  std::vector<Wait> waits;
  {
    std::lock_guard lock(mutex_);
    waits = std::move(waits_);
  }
  for (Wait& wait : waits) wait.task.join();
}

}  // namespace kelvane::bot
