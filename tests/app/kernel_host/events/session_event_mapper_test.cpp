#include "app/kernel_host/events/session_event_mapper.h"

#include <gtest/gtest.h>

#include "tests/app/kernel_host/events/secret_fixtures.h"

namespace kelvane::event_map {
namespace {

using vintrel::json::Json;
using vintrel::kernel::AgentEvent;
using vintrel::kernel::StopReason;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolResult;
namespace fixtures = secret_redact::testing;

// The text the front end puts together from the events named `name`, by `key`.
std::string joined(const std::vector<MappedEvents>& all, std::string_view name,
                   std::string_view key) {
  std::string text;
  for (const MappedEvents& mapped : all) {
    for (const UiEmit& emit : mapped.emits) {
      if (emit.name == name) text += emit.payload[std::string(key)].get<std::string>();
    }
  }
  return text;
}

TEST(SessionEventMapperTest, ASecretSplitOverChunksNeverReachesTheFrontEnd) {
  const std::string key = fixtures::github_token();
  const std::string output =
      "cat ~/.ssh/id_rsa\n" + fixtures::pem_block() + "\ntoken " + key + "\n";
  SessionEventMapper mapper(AccessMode::Account);
  std::vector<MappedEvents> all;
  for (std::size_t at = 0; at < output.size(); at += 5) {
    all.push_back(mapper.map(AgentEvent::ToolOutputChunk{"c1", output.substr(at, 5)}));
  }
  const std::string shown = joined(all, "agent-tool-output-chunk", "chunk");
  EXPECT_EQ(shown, "cat ~/.ssh/id_rsa\n***PRIVATE KEY REDACTED***\ntoken " + key.substr(0, 4) +
                       "***REDACTED***" + key.substr(key.size() - 4) + "\n");
  for (const MappedEvents& mapped : all) {
    for (const UiEmit& emit : mapped.emits) EXPECT_NE(emit.payload["chunk"], "");
  }
  EXPECT_EQ(mapper.open_streams(), 1u);
  (void)mapper.map(AgentEvent::ToolCallResult{ToolResult{.call_id = "c1", .output = output}});
  EXPECT_EQ(mapper.open_streams(), 0u);
}

TEST(SessionEventMapperTest, StreamedArgumentsAreMaskedAcrossFragments) {
  const std::string key = fixtures::openai_key();
  const std::string args = R"({"command":"export OPENAI_API_KEY=)" + key + R"( && run"})";
  SessionEventMapper mapper(AccessMode::Account);
  std::vector<MappedEvents> all;
  all.push_back(mapper.map(AgentEvent::StreamOpened{}));
  for (std::size_t at = 0; at < args.size(); at += 3) {
    const bool first = at == 0;
    all.push_back(mapper.map(AgentEvent::ToolCallStreaming{
        first ? "c1" : "", first ? std::optional<std::string>("bash") : std::nullopt,
        args.substr(at, 3), 0}));
  }
  const std::string shown = joined(all, "agent-tool-call-streaming", "hint");
  const std::string masked = key.substr(0, 4) + "***REDACTED***" + key.substr(key.size() - 4);
  EXPECT_EQ(shown, R"({"command":"export OPENAI_API_KEY=)" + masked + R"( && run"})");
  EXPECT_EQ(shown.find(key.substr(4, 20)), std::string::npos);
  // A second call of the next reply starts a fresh stream at the same index.
  (void)mapper.map(AgentEvent::TurnComplete{StopReason::Stopped});
  EXPECT_EQ(mapper.open_streams(), 0u);
  const MappedEvents next = mapper.map(AgentEvent::ToolCallStreaming{"c2", "bash", "{}", 0});
  ASSERT_EQ(next.emits.size(), 1u);
  EXPECT_EQ(next.emits[0].payload["hint"], "{}");
}

TEST(SessionEventMapperTest, ATurnStoppedBeforeItShowedAnythingSaysItsPromptWasWithdrawn) {
  struct Case {
    std::string_view name;
    std::vector<AgentEvent> shown;  // between the turn's start and its cancellation
    bool withdrawn;
  };
  const Case cases[] = {
      {"nothing shown", {AgentEvent::StreamOpened{}}, true},
      {"text shown", {AgentEvent::TextDelta{"half"}}, false},
      {"reasoning shown", {AgentEvent::ReasoningDelta{"hmm"}}, false},
      {"a call streamed", {AgentEvent::ToolCallStreaming{"c1", "bash", "{", 0}}, false},
      {"a call started", {AgentEvent::ToolCallStarted{ToolCall{"c1", "bash", "{}"}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEventMapper mapper(AccessMode::OwnProvider);
    // The turn before showed text; each turn is judged on its own.
    (void)mapper.map(AgentEvent::RoundStarted{});
    (void)mapper.map(AgentEvent::TextDelta{"earlier"});
    (void)mapper.map(AgentEvent::TurnComplete{StopReason::Stopped});
    (void)mapper.map(AgentEvent::RoundStarted{});
    for (const AgentEvent& event : c.shown) (void)mapper.map(event);
    const MappedEvents mapped = mapper.map(AgentEvent::TurnCancelled{});
    ASSERT_FALSE(mapped.emits.empty());
    EXPECT_EQ(mapped.emits[0].name, "agent-turn-cancelled");
    if (c.withdrawn) {
      EXPECT_EQ(mapped.emits[0].payload, (Json{{"withdrawn", true}}));
    } else {
      EXPECT_EQ(mapped.emits[0].payload, Json::object());
    }
  }
}

TEST(SessionEventMapperTest, OtherEventsMapAsMapEventDoesWithTheSessionsAccessMode) {
  SessionEventMapper mapper(AccessMode::OwnProvider);
  const AgentEvent limited =
      AgentEvent::RateLimited{std::nullopt, "", "", "[invalid_api_key] rejected", false};
  const MappedEvents mapped = mapper.map(limited);
  EXPECT_EQ(mapped, map_event(limited, AccessMode::OwnProvider));
  ASSERT_EQ(mapped.emits.size(), 1u);
  EXPECT_EQ(mapped.emits[0].payload["category"], "unknown");  // the account's mode: auth_expired
}

TEST(SessionEventMapperTest, AnMcpToolsCallCarriesItsServersAndToolsOwnNames) {
  const std::string shortened = "mcp__-------__info__80f2a2aa740c1ab00bf1b7f7b3a7d4f4";
  const ToolOrigins origins = [&](std::string_view name) -> std::optional<ToolOrigin> {
    if (name == shortened) return ToolOrigin{"我的 服务 ✓", "info"};
    return std::nullopt;
  };
  struct Case {
    std::string_view name;
    AgentEvent event;
    std::string_view emitted;
    std::optional<ToolOrigin> origin;
  };
  const Case cases[] = {
      {"a streamed call", AgentEvent::ToolCallStreaming{"c1", shortened, "{", 0},
       "agent-tool-call-streaming", ToolOrigin{"我的 服务 ✓", "info"}},
      {"a started call", AgentEvent::ToolCallStarted{ToolCall{"c1", shortened, "{}"}},
       "agent-tool-call-started", ToolOrigin{"我的 服务 ✓", "info"}},
      {"a later fragment without a name", AgentEvent::ToolCallStreaming{"", std::nullopt, "}", 0},
       "agent-tool-call-streaming", std::nullopt},
      {"another tool", AgentEvent::ToolCallStarted{ToolCall{"c2", "bash", "{}"}},
       "agent-tool-call-started", std::nullopt},
  };
  SessionEventMapper mapper(AccessMode::OwnProvider, origins);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MappedEvents mapped = mapper.map(c.event);
    ASSERT_FALSE(mapped.emits.empty());
    const UiEmit& emit = mapped.emits[0];
    EXPECT_EQ(emit.name, c.emitted);
    if (c.origin) {
      EXPECT_EQ(emit.payload["name"], shortened);
      EXPECT_EQ(emit.payload["mcp_server"], c.origin->server);
      EXPECT_EQ(emit.payload["mcp_tool"], c.origin->tool);
    } else {
      EXPECT_FALSE(emit.payload.contains("mcp_server"));
      EXPECT_FALSE(emit.payload.contains("mcp_tool"));
    }
  }
}

}  // namespace
}  // namespace kelvane::event_map
