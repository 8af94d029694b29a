/*
 * Talks to the platform's HTTP interface for a bot and runs the loop that answers its chat
 * messages. Each request first asks `TokenManager` for a token, then posts or patches a JSON body
 * and judges the result by the `code` in the answer, where only 0 is success. `reply_worker` runs
 * the turn on its own thread of control while a task in `patch_loop` rewrites the card, and a
 * channel of texts joins the two. Closing that channel is what makes the last text reach the card,
 * so the order of send, close and join matters. Failures travel as readable error texts; the
 * worker logs those that keep it from posting and goes on.
 */
#include "app/bot/feishu/api.h"

#include <iostream>

#include "app/bot/core/registry.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/text.h"

namespace kelvane::bot::feishu {

namespace http = vintrel::http;
using vintrel::Err;
using vintrel::json::Json;
using vintrel::text::fill_text;

namespace {

// The query declares the receiver to be a chat id, so `receive_id` in the body has to hold one.
constexpr std::string_view kMessagesPath = "/open-apis/im/v1/messages?receive_id_type=chat_id";

// The text form of a JSON member for an error text: its JSON, null when absent.
std::string json_text(const Json& doc, std::string_view key) {
  // The value is dumped as JSON, so a text keeps its quotes: msg `bad` shows up as `"bad"`, and a
  // missing member as `null`.
  if (!doc.is_object()) return "null";
  auto found = doc.find(key);
  return found == doc.end() ? std::string("null") : vintrel::json::dump(*found);
}

// Strict on purpose of the callers: a missing `code`, the text "0" or a body that is no object all
// count as failure.
bool code_is_zero(const Json& doc) {
  if (!doc.is_object()) return false;
  auto found = doc.find("code");
  return found != doc.end() && found->is_number_integer() && found->get<std::int64_t>() == 0;
}

struct CodeMsg {
  std::int64_t code = 0;
  std::string msg;
};

// `code` (required integer) and `msg` (text, empty when absent) of a body.
vintrel::Result<CodeMsg, std::string> read_code_msg(const Json& doc) {
  vintrel::json::ObjectReader object(doc, "$");
  CodeMsg out{.code = object.required<std::int64_t>("code"),
              .msg = object.value_or<std::string>("msg", "")};
  // The reader reports problems through its status, so this is checked after both members are read
  // and before `out` is used.
  if (auto status = object.status(); !status) return Err(status.error().message);
  return out;
}

}  // namespace

vintrel::Duration token_lifetime(std::int64_t expire) {
  // Used when the platform gives no positive lifetime. Otherwise 60 seconds are taken off, with 60
  // as the floor: 7200 gives 7140, and 100 gives 60 rather than 40.
  std::int64_t seconds = 7140;
  if (expire > 0) seconds = std::max<std::int64_t>(expire - 60, 60);
  return std::chrono::seconds(seconds);
}

TokenManager::TokenManager(std::string base_url, std::string app_id, std::string app_secret,
                           FeishuHttp http)
    : base_url_(std::move(base_url)), app_id_(std::move(app_id)),
      app_secret_(std::move(app_secret)), http_(std::move(http)) {}

vintrel::Result<TenantToken, std::string> TokenManager::tenant_token() {
  {
    // The inner block frees the mutex before the request, so a slow platform does not block other
    // lookups. Callers that find the token stale at the same time each fetch one, and the last
    // stored stays cached.
    std::lock_guard lock(mutex_);
    if (cached_ && cached_->expiry > http_.clock->now()) return TenantToken{cached_->token};
  }
  Json body = Json::object();
  body["app_id"] = app_id_;
  body["app_secret"] = app_secret_;
  auto request = http::HttpRequest::post(
      base_url_ + "/open-apis/auth/v3/tenant_access_token/internal", vintrel::json::dump(body));
  request.header("content-type", "application/json");
  auto reply = http_.send(std::move(request));
  if (!reply) return Err(fill_text("请求 tenant_access_token 失败：{}", {reply.error()}));
  auto doc = vintrel::json::parse_strict(reply->body);
  // A body quoted in an error never shows the token it may carry, nor the app secret.
  std::string quoted_token;
  // The token is picked out separately from the reader below, because the masked text must be
  // ready for whichever error comes later.
  if (doc && doc->is_object()) {
    auto found = doc->find("tenant_access_token");
    if (found != doc->end() && found->is_string()) quoted_token = found->get<std::string>();
  }
  const std::string text = masked(reply->body, {quoted_token, app_secret_});
  std::string token;
  std::int64_t expire = 0;
  // Starts as an error only because a result must hold something; both branches below replace it.
  vintrel::Result<CodeMsg, std::string> head = Err(std::string());
  if (doc) {
    head = read_code_msg(*doc);
    vintrel::json::ObjectReader object(*doc, "$");
    token = object.value_or<std::string>("tenant_access_token", "");
    expire = object.value_or<std::int64_t>("expire", 0);
    // Testing `head` first keeps the earlier error: a bad `code` is not overwritten by a complaint
    // about the token or its lifetime.
    if (auto status = object.status(); head && !status) head = Err(status.error().message);
  } else {
    head = Err(doc.error().message);
  }
  if (!head) {
    return Err(
        fill_text("解析 tenant_access_token 响应失败：{}（原文：{}）", {head.error(), text}));
  }
  // Checked before the empty token, so a refusal is reported with the platform's own code and
  // message.
  if (head->code != 0) {
    return Err(fill_text("获取 tenant_access_token 失败（code {}）：{}",
                         {std::to_string(head->code), head->msg}));
  }
  if (token.empty()) return Err(fill_text("tenant_access_token 为空（原文：{}）", {text}));
  std::lock_guard lock(mutex_);
  // The lifetime counts from the arrival of the answer, on the same clock the lookup above
  // compares with.
  cached_ = Cached{.token = token, .expiry = http_.clock->now() + token_lifetime(expire)};
  return TenantToken{token};
}

FeishuApi::FeishuApi(std::string base_url, std::shared_ptr<TokenManager> tokens, FeishuHttp http)
    : base_url_(std::move(base_url)), tokens_(std::move(tokens)), http_(std::move(http)) {}

// Shared by cards and texts. It fails only when no token or no HTTP reply is had; the reply's body
// is left for the caller to judge. `failure` is a template whose `{}` takes the transport error.
vintrel::Result<HttpReply, std::string> FeishuApi::send_message(std::string_view chat_id,
                                                                std::string_view msg_type,
                                                                std::string_view content,
                                                                std::string_view failure) {
  auto token = tokens_->tenant_token();
  if (!token) return Err(token.error());
  Json body = Json::object();
  // `content` is already serialized JSON and goes in as a string, so it is encoded a second time
  // within the body.
  body["content"] = std::string(content);
  body["msg_type"] = std::string(msg_type);
  body["receive_id"] = std::string(chat_id);
  auto request =
      http::HttpRequest::post(base_url_ + std::string(kMessagesPath), vintrel::json::dump(body));
  request.header("content-type", "application/json");
  request.sensitive_header("Authorization", "Bearer " + token->value);
  auto reply = http_.send(std::move(request));
  if (!reply) return Err(fill_text(failure, {reply.error()}));
  return reply;
}

vintrel::Result<CardMessage, std::string> FeishuApi::send_card(std::string_view chat_id,
                                                               std::string_view card) {
  auto reply = send_message(chat_id, "interactive", card, "发送卡片失败：{}");
  if (!reply) return Err(reply.error());
  auto doc = vintrel::json::parse_strict(reply->body);
  if (!doc) {
    return Err(fill_text("解析发卡片响应失败：{}（原文：{}）", {doc.error().message, reply->body}));
  }
  // Also turns away a body that is not an object, so `doc->find` below works on an object.
  if (!code_is_zero(*doc)) {
    return Err(fill_text("发送卡片失败（code {}）：{}",
                         {json_text(*doc, "code"), json_text(*doc, "msg")}));
  }
  auto data = doc->find("data");
  if (data != doc->end() && data->is_object()) {
    auto id = data->find("message_id");
    if (id != data->end() && id->is_string()) return CardMessage{id->get<std::string>()};
  }
  // Without an id the card could not be rewritten, so even code 0 ends as an error and the worker
  // falls back to text.
  return Err(std::string("发卡片响应缺少 message_id"));
}

vintrel::Result<void, std::string> FeishuApi::send_text(std::string_view chat_id,
                                                        std::string_view text) {
  Json content = Json::object();
  // Building the object through the JSON library escapes quotes and line breaks in the text; "hi"
  // becomes `{"text":"hi"}`.
  content["text"] = std::string(text);
  auto reply = send_message(chat_id, "text", vintrel::json::dump(content), "回发消息失败：{}");
  if (!reply) return Err(reply.error());
  auto doc = vintrel::json::parse_strict(reply->body);
  vintrel::Result<CodeMsg, std::string> head =
      doc ? read_code_msg(*doc) : vintrel::Result<CodeMsg, std::string>(Err(doc.error().message));
  if (!head)
    return Err(fill_text("解析发消息响应失败：{}（原文：{}）", {head.error(), reply->body}));
  if (head->code != 0) {
    return Err(fill_text("回发消息失败（code {}）：{}", {std::to_string(head->code), head->msg}));
  }
  return {};
}

vintrel::Result<void, std::string> FeishuApi::update_card(std::string_view message_id,
                                                          std::string_view card) {
  auto token = tokens_->tenant_token();
  if (!token) return Err(token.error());
  Json body = Json::object();
  body["content"] = std::string(card);
  auto request =
      http::HttpRequest::patch(base_url_ + "/open-apis/im/v1/messages/" + std::string(message_id),
                               vintrel::json::dump(body));
  request.header("content-type", "application/json");
  request.sensitive_header("Authorization", "Bearer " + token->value);
  auto reply = http_.send(std::move(request));
  if (!reply) return Err(fill_text("更新卡片失败：{}", {reply.error()}));
  auto doc = vintrel::json::parse_strict(reply->body);
  // An unreadable body becomes null, which fails the zero test and is reported as code null, so
  // one error path serves both cases.
  const Json answer = doc ? *doc : Json(nullptr);
  if (code_is_zero(answer)) return {};
  return Err(fill_text("更新卡片失败（code {}）：{}",
                       {json_text(answer, "code"), json_text(answer, "msg")}));
}

void patch_loop(FeishuApi& api, std::string_view message_id, vintrel::Receiver<std::string> texts,
                const vintrel::Clock& clock, const vintrel::CancellationToken& stop) {
  // Holds just the newest text. If a, b and c arrive within one period, only c is written.
  std::optional<std::string> pending;
  const auto rewrite = [&] {
    if (!pending) return;
    (void)api.update_card(message_id, build_markdown_card(*pending));
    // Cleared whether or not the update worked, so a tick without new text sends no request.
    pending.reset();
  };
  // The first tick is at once and is taken before the loop, so the next is one period away.
  vintrel::TimePoint next_tick = clock.now() + kCardPatchPeriod;
  while (!stop.is_cancelled()) {
    // The deadline is the fixed tick, not a wait restarted by each text, so receiving a text does
    // not put off the next rewrite.
    auto text = texts.receive_until(clock, next_tick, stop);
    if (text) {
      pending = *std::move(text);
      continue;
    }
    if (text.error() == vintrel::RecvError::TimedOut) {
      rewrite();
      next_tick += kCardPatchPeriod;
      continue;
    }
    // A closed queue still gets its pending text written; cancellation leaves it unwritten.
    if (text.error() == vintrel::RecvError::Closed) rewrite();
    return;
  }
}

void reply_worker(LockedBridge& bridge, vintrel::Receiver<FeishuInbound> inbox,
                  const std::shared_ptr<FeishuApi>& api, const vintrel::Clock& clock,
                  const vintrel::CancellationToken& stop) {
  for (;;) {
    auto next = inbox.receive(stop);
    if (!next) return;
    const FeishuInbound& message = *next;
    // Taken only after a message has arrived, so an idle worker does not keep other users of the
    // bridge waiting.
    std::lock_guard lock(bridge.mutex);
    auto card = api->send_card(message.chat_id, build_markdown_card(""));
    if (card) {
      auto [progress, receiver] = vintrel::Channel<std::string>::open();
      // The task refers to `api` and `clock` by reference, which holds because it is joined before
      // this block ends. The receiver sits behind a shared pointer so that the lambda, whose
      // captures are const, can still move it out.
      vintrel::Task updater = vintrel::Task::spawn(
          "feishu-card", stop,
          [&api, id = card->message_id,
           texts = std::make_shared<vintrel::Receiver<std::string>>(std::move(receiver)),
           &clock](const vintrel::CancellationToken& cancel) {
            patch_loop(*api, id, std::move(*texts), clock, cancel);
          });
      std::string reply =
          bridge.bridge.on_message(message.chat_id, message.sender_id, message.text, "",
                                   [&progress = progress](std::string_view so_far) {
                                     (void)progress.send(std::string(so_far));
                                   });
      (void)progress.send(std::move(reply));
      // The final reply is queued before the close, which lets `patch_loop` write it as its last
      // text. Joining before closing would leave the task waiting for texts until `stop` fires.
      progress.close();
      updater.join();
      continue;
    }
    std::cerr << "[feishu] 建卡片失败，退回文本：" << card.error() << "\n";
    // With no card to rewrite, progress is ignored and only the finished reply is sent.
    std::string reply = bridge.bridge.on_message(message.chat_id, message.sender_id, message.text,
                                                 "", [](std::string_view) {});
    if (auto sent = api->send_text(message.chat_id, reply); !sent) {
      std::cerr << "[feishu] 回发失败：" << sent.error() << "\n";
    }
  }
}

}  // namespace kelvane::bot::feishu
