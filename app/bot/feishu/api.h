// The open-platform client of a Feishu/Lark bot and its reply worker.
//
// `TokenManager` fetches the tenant access token and keeps it until shortly before the platform's
// expiry; `FeishuApi` posts interactive cards and text messages to a chat and rewrites a card.
// The reply worker answers each message in a card: it posts a placeholder card, lets the bridge
// run the turn while `patch_loop` rewrites the card with the newest progress text at most every
// 700 ms, and leaves the reply in the card; a card that cannot be posted makes it answer with one
// text message instead.
//
// clang-format off
//   auto tokens = std::make_shared<TokenManager>(base, bot.credential_id, secret, http);
//   auto api = std::make_shared<FeishuApi>(base, tokens, http);
//   reply_worker(*bridge, std::move(inbox), api, clock, stop);   // until the queue closes
// clang-format on
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/bot/feishu/http.h"
#include "app/bot/feishu/messages.h"
#include "engine/toolkit/channel.h"

namespace kelvane::bot {
struct LockedBridge;
}  // namespace kelvane::bot

namespace kelvane::bot::feishu {

// How long a card waits at least between two rewrites.
inline constexpr vintrel::Duration kCardPatchPeriod = std::chrono::milliseconds(700);

// The lifetime a token is kept for, from the platform's "expire" seconds.
[[nodiscard]] vintrel::Duration token_lifetime(std::int64_t expire);

struct TenantToken {
  std::string value;
};

// The id of a posted card, by which it is rewritten.
struct CardMessage {
  std::string message_id;
};

class TokenManager {
 public:
  TokenManager(std::string base_url, std::string app_id, std::string app_secret, FeishuHttp http);

  // The cached token while it is fresh, else a new one from the platform.
  [[nodiscard]] vintrel::Result<TenantToken, std::string> tenant_token();

 private:
  struct Cached {
    std::string token;
    vintrel::TimePoint expiry;
  };

  std::string base_url_;
  std::string app_id_;
  std::string app_secret_;
  FeishuHttp http_;
  std::mutex mutex_;  // held only to look up or store the cache, never across a request
  std::optional<Cached> cached_;
};

class FeishuApi {
 public:
  FeishuApi(std::string base_url, std::shared_ptr<TokenManager> tokens, FeishuHttp http);

  // The message id of the card posted to the chat.
  [[nodiscard]] vintrel::Result<CardMessage, std::string> send_card(std::string_view chat_id,
                                                                    std::string_view card);
  [[nodiscard]] vintrel::Result<void, std::string> send_text(std::string_view chat_id,
                                                             std::string_view text);
  [[nodiscard]] vintrel::Result<void, std::string> update_card(std::string_view message_id,
                                                               std::string_view card);

  [[nodiscard]] const FeishuHttp& http() const { return http_; }

 private:
  [[nodiscard]] vintrel::Result<HttpReply, std::string> send_message(std::string_view chat_id,
                                                                     std::string_view msg_type,
                                                                     std::string_view content,
                                                                     std::string_view failure);

  std::string base_url_;
  std::shared_ptr<TokenManager> tokens_;
  FeishuHttp http_;
};

// Rewrites the card with the newest text of `texts` at every tick of `kCardPatchPeriod` that has
// one, and once more with a text still pending when the queue closes; then ends. Failed rewrites
// are dropped.
void patch_loop(FeishuApi& api, std::string_view message_id, vintrel::Receiver<std::string> texts,
                const vintrel::Clock& clock, const vintrel::CancellationToken& stop);

// Answers each message of `inbox` in arrival order through the bridge (held for the whole
// message) until the queue closes or `stop` fires.
void reply_worker(LockedBridge& bridge, vintrel::Receiver<FeishuInbound> inbox,
                  const std::shared_ptr<FeishuApi>& api, const vintrel::Clock& clock,
                  const vintrel::CancellationToken& stop);

}  // namespace kelvane::bot::feishu
