// The fixture of the agent assembly tests: a temporary HOME with the application's data folder
// and a project in it, a project session's host configuration, a scripted model, and turns of the
// assembled agent run to their end, with no question to the host or with every approval denied.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/kernel_host/assembly/assemble.h"
#include "app/kernel_host/events/context_stats.h"
#include "app/kernel_host/events/webview_sink.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/json.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/session_home.h"
#include "tests/support/temp_dir.h"

namespace kelvane::assembly {

inline constexpr auto kWaitLimit = kelvane::testing::kRealTimeLimit;
inline constexpr std::string_view kModel = "deepseek-v3.2";

// Records nothing: the sink only has to exist for the context statistics to be assembled.
class QuietSink final : public events::AgentEventSink {
 public:
  void frontend_event(events::FrontendAgentEvent, std::string_view, std::string_view) override {}
  void agent_event(std::string_view, std::string_view, std::string_view,
                   vintrel::json::Json) override {}
};

class AssembleTest : public ::testing::Test {
 protected:
  using AgentCommand = vintrel::kernel::AgentCommand;
  using AgentEvent = vintrel::kernel::AgentEvent;
  using Message = vintrel::kernel::Message;

  AssembleTest() {
    std::filesystem::create_directories(data_dir());
    std::filesystem::create_directories(project());
    std::ofstream(project() / "main.cpp") << "int main() {}\n";
    std::ofstream(data_dir() / "auth.json") << R"({"token":"secret"})";
  }

  std::filesystem::path data_dir() const { return home_.path() / ".config" / "kelvane"; }
  std::filesystem::path project() const { return home_.path() / "project"; }

  HostConfig config() const {
    return HostConfig{
        .session_id = "s1",
        .working_dir = project(),
        .model_id = std::string(kModel),
        .system_prompt = "You are Kelvane, now.",
        .project_scope = workspace::ProjectScope::single(project().string(), std::nullopt),
        .is_project = true,
        .web_tools = true,
        .session_db = home_.path() / "kelvane.db",
    };
  }

  vintrel::kernel::Agent build(const HostConfig& host,
                               std::optional<std::vector<Message>> resume = std::nullopt,
                               bool with_sink = true) {
    auto agent = assemble({.prepared = prepare_with_mcp(host),
                           .provider = provider_,
                           .resume = std::move(resume),
                           .sink = with_sink ? std::make_shared<QuietSink>() : nullptr},
                          host);
    EXPECT_TRUE(agent) << agent.error().message;
    return std::move(*agent);
  }

  // Runs one turn of `prompt` and waits for its end; `shown` gets the text the turn streamed.
  void run_turn(vintrel::kernel::Agent agent, std::string prompt, std::string* shown = nullptr) {
    vintrel::kernel::AgentHandle session = std::move(agent).spawn();
    next_turn(session, std::move(prompt), shown);
  }

  // Runs one more turn of a running session.
  void next_turn(vintrel::kernel::AgentHandle& session, std::string prompt,
                 std::string* shown = nullptr) {
    // The turn's context statistics count with the model's tokenizer, read once a process. It is
    // read before the turn: under ThreadSanitizer it is most of a turn's time, and on a busy
    // machine it would use up the wait for the turn's events.
    (void)context_stats::tokenizer_available(context_stats::tokenizer_kind_for_model(kModel));
    ASSERT_FALSE(session.commands.send(AgentCommand::SendMessage{std::move(prompt), {}}));
    for (;;) {
      auto event = session.events.receive_for(vintrel::Clock::real(), kWaitLimit, {});
      ASSERT_TRUE(event) << "the turn did not end";
      if (event->get_if<AgentEvent::TurnComplete>()) return;
      if (const auto* delta = event->get_if<AgentEvent::TextDelta>(); delta && shown) {
        *shown += delta->text;
      }
      // A request nobody answers here would hold the turn: every gate tested refuses first.
      ASSERT_EQ(event->get_if<AgentEvent::Request>(), nullptr) << "a gate asked the host";
    }
  }

  // Runs one turn of `prompt`, denying every approval the chain asks for; the number of approval
  // cards the turn showed.
  static std::size_t run_turn_denying(vintrel::kernel::Agent agent, std::string prompt) {
    vintrel::kernel::AgentHandle session = std::move(agent).spawn();
    EXPECT_FALSE(session.commands.send(AgentCommand::SendMessage{std::move(prompt), {}}));
    std::size_t asked = 0;
    for (;;) {
      auto event = session.events.receive_for(vintrel::Clock::real(), kWaitLimit, {});
      EXPECT_TRUE(event) << "the turn did not end";
      if (!event || event->get_if<AgentEvent::TurnComplete>()) return asked;
      if (const auto* request = event->get_if<AgentEvent::Request>()) {
        EXPECT_EQ(request->kind, "approval");
        ++asked;
        EXPECT_FALSE(session.commands.send(AgentCommand::Respond{
            request->request_id, vintrel::json::Json::parse(R"({"decision":"deny"})")}));
      }
    }
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::SessionHome environment_{home_.path()};
  std::shared_ptr<kelvane::testing::ScriptedProvider> provider_ =
      std::make_shared<kelvane::testing::ScriptedProvider>();
};

}  // namespace kelvane::assembly
