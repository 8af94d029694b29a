// The scan-to-create login of a Feishu/Lark bot: a device-authorization style registration at the
// accounts service that hands out a new app's credentials once the scanning user confirms.
//
// `start_login` begins a registration for a stored bot and returns the verification address as a
// QR code with the id to poll with; each `poll_login` asks the service once. When the credentials
// arrive they become the bot's app id and secret, the bot is enabled, its site is set from the
// user's tenant brand, and the bot is restarted through `reconcile`.
//
// clang-format off
//   LoginServices services{.sites = {}, .clock = clock, .reconcile = [&](const BotRecord& b) { host.channel(Channel::Feishu).reconcile(b); }};
//   FeishuLoginResult started = start_login(services, bot.id);
//   FeishuPollResult state = poll_login(services, *started.poll_id);
// clang-format on
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bot/config/bot_record.h"
#include "app/bot/feishu/long_connection.h"
#include "app/bot/feishu/messages.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::bot::feishu {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

struct LoginServices {
  FeishuSites sites{};
  std::shared_ptr<const vintrel::Clock> clock;
  // Restarts the bot with its new record.
  std::function<void(const BotRecord&)> reconcile;
};

// POSTs the form to "{base}/oauth/v1/app/registration": the HTTP status and the body as JSON (null
// when it is not JSON), or "扫码注册请求失败：{}" when no answer arrives.
[[nodiscard]] vintrel::Result<std::pair<std::uint16_t, vintrel::json::Json>, std::string>
post_registration(const LoginServices& services, std::string_view base, const FormPairs& form);

[[nodiscard]] FeishuLoginResult start_login(const LoginServices& services, std::string_view bot_id);
[[nodiscard]] FeishuPollResult poll_login(const LoginServices& services, std::string_view poll_id);

}  // namespace kelvane::bot::feishu
