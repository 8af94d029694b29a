// A chat's running agent (`ChatAgent`) and the way chats reach the desktop's agent machinery
// (`ChatAgents`, with `RegistryChatAgents` over the desktop's own `AgentRegistry`).
//
// A chat's agent runs as a run of the desktop's registry, so the one busy rule of that registry
// keeps bot and desktop turns on one session apart both ways: a chat's turn is refused while the
// desktop runs one, and the desktop's start is refused while a chat's turn (an approval wait
// included) is in flight. The run's front-end events go only to the chat: the relay turns them
// into `Ev` values on the chat's channel. A desktop start on an idle session builds its own run,
// which ends the chat's; the chat then starts a new agent with its next message.
//
// clang-format off
//   RegistryChatAgents agents(registry, factory);
//   auto sent = agents.send(entry.agent, {.session_id = id, .folder = dir, .mode = mode}, text);
//   if (!sent && sent.error().busy) ...                    // the desktop runs the session
// clang-format on
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bot/core/reply.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::agent_runtime {
class AgentRegistry;
struct AgentRun;
struct StartServices;
}  // namespace kelvane::agent_runtime
namespace kelvane::kernel_host::run_prep {
class RunPrepServices;
}  // namespace kelvane::kernel_host::run_prep

namespace kelvane::bot {

// The running agent of one chat. Dropping it ends the agent's run when the run is still its own.
class ChatAgent {
 public:
  ChatAgent(std::string session_id, std::string runtime_id, vintrel::Receiver<Ev> events,
            ReplyMode mode, std::function<void()> on_drop);
  ChatAgent(const ChatAgent&) = delete;
  ChatAgent& operator=(const ChatAgent&) = delete;
  ~ChatAgent();

  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  [[nodiscard]] const std::string& runtime_id() const { return runtime_id_; }
  [[nodiscard]] vintrel::Receiver<Ev>& events() { return events_; }
  ReplyMode mode = ReplyMode::Standard;

 private:
  std::string session_id_;
  std::string runtime_id_;
  vintrel::Receiver<Ev> events_;
  std::function<void()> on_drop_;
};

// What a chat's new agent is built from.
struct AgentStart {
  std::string session_id;
  std::string folder;
  ReplyMode mode = ReplyMode::Standard;
};

// Why a turn was not sent.
struct TurnRefusal {
  bool busy = false;      // the desktop runs a turn of the session
  bool own_turn = false;  // the chat's previous turn still runs
  std::string message;    // otherwise: why the agent could not start
};

class ChatAgents {
 public:
  virtual ~ChatAgents() = default;

  // The desktop has a turn of the session in flight, or is starting one. A turn of `agent`
  // (the chat's own, when it has one) does not count.
  [[nodiscard]] virtual bool desktop_busy(std::string_view session_id,
                                          const ChatAgent* agent) const = 0;
  // Sends `text` as a new turn: on `agent` while it still runs the session, otherwise on a new
  // agent put in its place. Refused, nothing is sent and `agent` is left as it was; so is a turn
  // while the agent's previous one still runs (a chat whose wait ran out).
  [[nodiscard]] virtual vintrel::Result<void, TurnRefusal>
  send(std::unique_ptr<ChatAgent>& agent, const AgentStart& start, std::string text) = 0;
  // True when the agent's run had the call pending and took the decision ("allow" or "deny").
  [[nodiscard]] virtual bool respond_approval(const ChatAgent& agent, std::string_view call_id,
                                              std::string_view decision) = 0;
};

// What builds a chat's agent: a run of the session as the desktop builds one, over its stored
// conversation, with `emit` as its only front-end event callback. Not installed; its error text
// is shown to the chat.
struct AgentBuild {
  std::string session_id;
  std::string folder;
  std::string text;  // the message the run is built for
};
using AgentFactory = std::function<vintrel::Result<agent_runtime::AgentRun, std::string>(
    const AgentBuild& build, std::function<void(std::string_view, vintrel::json::Json)> emit)>;

// The factory used until the application hands the bots its provider services: it builds
// nothing and says so.
[[nodiscard]] AgentFactory unavailable_agent_factory();
inline constexpr std::string_view kProviderUnavailable = "微信 bot:provider 服务未初始化";

// Chat agents built as the desktop builds its sessions' agents: the request prepared from the
// session's stored settings (provider, model, hosted slot), the run assembled over the stored
// conversation by `agent_runtime::build_run`, its events handed to the chat alone. A hosted
// session without a key is refused before anything is built. The references outlive the factory.
[[nodiscard]] AgentFactory desktop_agent_factory(agent_runtime::AgentRegistry& registry,
                                                 agent_runtime::StartServices services,
                                                 kernel_host::run_prep::RunPrepServices& prep);

class RegistryChatAgents final : public ChatAgents {
 public:
  RegistryChatAgents(agent_runtime::AgentRegistry& registry, AgentFactory factory);

  bool desktop_busy(std::string_view session_id, const ChatAgent* agent) const override;
  vintrel::Result<void, TurnRefusal> send(std::unique_ptr<ChatAgent>& agent,
                                          const AgentStart& start, std::string text) override;
  bool respond_approval(const ChatAgent& agent, std::string_view call_id,
                        std::string_view decision) override;

 private:
  // The registry's run of the agent's session is the agent's own.
  [[nodiscard]] bool owns_run(const ChatAgent& agent) const;

  agent_runtime::AgentRegistry& registry_;
  AgentFactory factory_;
};

}  // namespace kelvane::bot
