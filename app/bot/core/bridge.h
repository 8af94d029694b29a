// A chat bot's bridge: its memory of its chats (workspace, session, running agent, pending
// approval, one-time notice, greeting) and the handling of one chat message.
//
// `Bridge::on_message` answers one message with one reply text. Only senders on the bot's
// allow-list drive it: a stranger gets one refusal and nothing else, unless the message is the
// bot's one-time owner code, which binds the sender as its owner. For an allowed sender the
// bridge greets a new chat once, answers the chat commands, takes the answer to a pending tool
// approval (only from the sender whose message started the turn, and only as the exact words
// "y" or "n"), and otherwise runs the message as an agent turn in the chat's session, creating
// the session and the agent on demand. All of it lives in memory; nothing is written but the
// sessions and the allow-list. A bridge `retire`d when its bot is deleted answers nothing more:
// a wait for an agent's reply ends there, and the chat's agent is dropped with its turn.
//
// clang-format off
//   Bridge bridge(Channel::Telegram, bot.id, runtime, services);
//   std::string reply = bridge.on_message(chat_id, sender_id, text, "", [](std::string_view) {});
// clang-format on
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bot/config/bot_channel.h"
#include "app/bot/core/chat_agents.h"
#include "app/bot/core/reply.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {
class SessionService;
}  // namespace kelvane::sessions
namespace kelvane::events {
class EventEmitter;
}  // namespace kelvane::events

namespace kelvane::bot {

// The settings of a bot that its bridge works by, built from its record.
struct BotRuntime {
  std::string default_dir;                                      // may be empty
  std::vector<std::pair<std::string, std::string>> workspaces;  // (folder, label), shown from 1
  std::string reply_granularity = "standard";
  std::string channel_label;
  bool all_workspaces = true;
};

// One chat's state.
struct SessionEntry {
  std::unique_ptr<ChatAgent> agent;
  std::optional<std::string> workspace;
  std::optional<std::string> session_id;
  std::optional<std::string> pending_approval;  // call id
  std::optional<std::string> approver;          // the sender whose turn asked for it
  std::optional<std::string> notice;
  bool greeted = false;
};

// A model a chat may switch to, and where it comes from ("sorbel/free", a provider id).
struct ModelChoice {
  std::string model;
  std::string provider;
};

// A stored session as the session commands list it.
struct SessionListing {
  std::string id;
  std::string name;
  std::string working_dir;
  std::uint64_t updated_at = 0;
};

// What a bridge works with besides its runtime. `sessions` and `agents` are required.
struct BridgeServices {
  std::shared_ptr<const sessions::SessionService> sessions;
  std::shared_ptr<ChatAgents> agents;
  // The models chats may switch to; absent: none.
  std::function<std::vector<ModelChoice>()> models;
  // The model and provider key of a new session; absent: `kDefaultModel`, no key.
  std::function<std::pair<std::string, std::optional<std::string>>()> default_choice;
  // "wechat-session-updated" (session id, folder) to every window; absent: nothing.
  std::function<void(std::string_view, std::string_view)> session_updated;
  std::shared_ptr<const vintrel::Clock> clock;  // absent: the real clock
};

inline constexpr std::string_view kDefaultModel = "deepseek-v3.2";
// How long a chat waits for its agent's next event.
inline constexpr vintrel::Duration kReplySilence = std::chrono::seconds(600);

inline constexpr std::string_view kNotAllowed =
    "你不在这个 bot 的允许名单里，无法使用。请让 bot 的主人在 Kelvane 设置里把你加入。";
inline constexpr std::string_view kOwnerBound = "已把你绑定为这个 bot 的主人。";
inline constexpr std::string_view kApprovalWords = "请回复 y 允许 / n 拒绝";
inline constexpr std::string_view kApprovalNotYours = "这条授权请求只能由发起任务的人回复。";
inline constexpr std::string_view kNewSessionStarted = "已开始新会话（下一条消息起为新任务）。";
inline constexpr std::string_view kDesktopBusy =
    "该会话正在桌面端运行中，为避免两边冲突，请等桌面端跑完或换个会话（/会话），也可 /新建 "
    "开新会话。";
inline constexpr std::string_view kOwnTurnRunning =
    "上一条任务还在运行，稍后再发；也可 /新建 开新会话（会停下它）。";
inline constexpr std::string_view kWorkspaceRevoked = "该会话工作区已被禁止访问，已重置会话。";

// The reading of a chat command argument as a position: an optional "+" and decimal digits that
// fit in 64 bits; none for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_position(std::string_view argument);

// "免费档", "团队账户", "订阅档" for the hosted slots, else "自定义：{}".
[[nodiscard]] std::string source_label(std::string_view provider);

// "wechat-session-updated" {"session_id", "working_dir"} to every window through `windows`,
// whatever the channel; a failed emit is ignored.
[[nodiscard]] std::function<void(std::string_view, std::string_view)>
session_updated_to(std::shared_ptr<events::EventEmitter> windows);

class Bridge {
 public:
  Bridge(Channel channel, std::string bot_id, BotRuntime runtime, BridgeServices services);

  // The reply to one message of `sender` in `chat`; empty when nothing is to be sent.
  // `reply_context` is carried for the channel and not read.
  [[nodiscard]] std::string on_message(std::string_view chat, std::string_view sender,
                                       std::string_view text, std::string_view reply_context,
                                       const std::function<void(std::string_view)>& on_progress);

  // The bot is deleted: the message being handled ends without an answer and its chat's agent
  // is dropped, and later messages are not answered. Safe to call without holding the bridge's
  // lock, which the handler holds while it waits.
  void retire() const { retired_.cancel(); }

  // Applies new settings: chats whose workspace the new runtime no longer offers are reset with
  // a notice; running agents take a changed reply granularity.
  void apply_runtime(BotRuntime runtime);

  [[nodiscard]] SessionEntry& entry(std::string_view chat);
  [[nodiscard]] std::string working_dir_of(std::string_view chat) const;
  [[nodiscard]] const BotRuntime& runtime() const { return runtime_; }

  [[nodiscard]] static std::string help_text();
  [[nodiscard]] std::string status_text(std::string_view chat) const;
  [[nodiscard]] std::string current_workspace_line(std::string_view chat) const;
  [[nodiscard]] std::string list_workspaces() const;
  [[nodiscard]] std::string change_dir(std::string_view chat, std::string_view argument);
  [[nodiscard]] std::string list_sessions(std::string_view chat) const;
  [[nodiscard]] std::string switch_session(std::string_view chat, std::string_view argument);
  [[nodiscard]] std::string list_models(std::string_view chat) const;
  [[nodiscard]] std::string switch_model(std::string_view chat, std::string_view argument);

 private:
  // The allow-list gate: none when the sender may go on, else the reply (possibly empty).
  [[nodiscard]] std::optional<std::string> admit(std::string_view sender, std::string_view text);
  [[nodiscard]] std::string handle_text(std::string_view chat, std::string_view sender,
                                        std::string_view text,
                                        const std::function<void(std::string_view)>& on_progress);
  [[nodiscard]] std::optional<std::string> command(std::string_view chat, std::string_view text);
  [[nodiscard]] std::string answer_approval(std::string_view chat, std::string_view sender,
                                            std::string_view text,
                                            const std::function<void(std::string_view)>& progress);
  [[nodiscard]] std::string run_turn(std::string_view chat, std::string_view sender,
                                     std::string_view text,
                                     const std::function<void(std::string_view)>& on_progress);
  [[nodiscard]] std::string await_reply(std::string_view chat, std::string_view sender,
                                        const std::function<void(std::string_view)>& on_progress);
  [[nodiscard]] vintrel::Result<std::pair<std::string, std::string>, std::string>
  create_session(std::string_view folder, std::string_view text) const;
  [[nodiscard]] std::string name_for_dir(std::string_view folder) const;
  [[nodiscard]] std::vector<SessionListing> sessions_of(std::string_view chat) const;
  [[nodiscard]] std::vector<ModelChoice> model_choices() const;
  void notify(std::string_view session_id, std::string_view folder) const;
  void notify_current(std::string_view chat);
  [[nodiscard]] const SessionEntry* find(std::string_view chat) const;

  Channel channel_;
  std::string bot_id_;
  BotRuntime runtime_;
  BridgeServices services_;
  std::map<std::string, SessionEntry, std::less<>> sessions_;
  std::set<std::string, std::less<>> refused_;  // strangers already told
  vintrel::CancellationToken retired_;
};

}  // namespace kelvane::bot
