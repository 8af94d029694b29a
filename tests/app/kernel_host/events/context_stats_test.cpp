/*
 * Checks how a request's messages and tool definitions become token statistics. `ContextStatsHook`
 * takes a request, counts its parts with a tokenizer or by length divided by four, and sends one
 * event, which `RecordingAgentSink` keeps for `stats_of` to return. The lower-level tests call
 * `estimate_context_tokens` and `count_tokens` directly with a `TokenCounts` cache of their own.
 * Expected DeepSeek numbers come from `deepseek`, which asks the tokenizer without the cache, so a
 * wrong cached count can't confirm itself.
 */
#include "app/kernel_host/events/context_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tokenizer/embedded_definitions.h"
#include "engine/toolkit/json.h"
#include "tests/support/log_capture.h"

namespace kelvane::context_stats {
namespace {

using events::Json;
using vintrel::kernel::ChatOptions;
using vintrel::kernel::ImageContent;
using vintrel::kernel::Message;
using vintrel::kernel::RoundContext;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolDef;

// Keeps every event the hook sends, with the session it names.
class RecordingAgentSink final : public events::AgentEventSink {
 public:
  // Holds owned strings: the sink is handed views, which need not outlive the call.
  struct Sent {
    events::FrontendAgentEvent event;
    std::string session_id;
    std::string working_dir;
  };
  void frontend_event(events::FrontendAgentEvent event, std::string_view session_id,
                      std::string_view working_dir) override {
    sent.push_back({std::move(event), std::string(session_id), std::string(working_dir)});
  }
  // Reaching this overload fails the test, so statistics sent by the wrong route are noticed even
  // if the payload is right.
  void agent_event(std::string_view name, std::string_view, std::string_view, Json) override {
    ADD_FAILURE() << "the statistics are recorded events, not " << name;
  }
  std::vector<Sent> sent;
};

// Dereferences the count unchecked, so pass it only text the tokenizer can encode, which means
// valid UTF-8.
std::uint32_t deepseek(std::string_view text) {
  return static_cast<std::uint32_t>(
      *tokenizer::family_tokenizer(tokenizer::TokenizerFamily::DeepSeek)->count(text));
}

Message with_reasoning(Message message, std::string reasoning) {
  message.reasoning = std::move(reasoning);
  return message;
}

struct Request {
  std::vector<Message> messages;
  std::vector<ToolDef> tools;
};

// The tests pick entries by position, so keep the order. Message 0 is the system prompt, 2 is a
// tool call with reasoning and 4 is a plain reply with reasoning. Tool 0 is an ordinary one, 1
// counts as MCP, and 2 and 3 count as skill tools.
Request sample_request() {
  return {
      {Message::system("You are a careful coding agent."), Message::user("请把 README 翻译成英文"),
       with_reasoning(Message::assistant("Reading it first.",
                                         {ToolCall{"c1", "read_file", R"({"path":"README.md"})"}}),
                      "The user wants a translation; read the file."),
       Message::tool_result("c1", "# Kelvane\n桌面编码助手", false),
       with_reasoning(Message::assistant("Done.", {}), "All translated.")},
      {ToolDef{"read_file", "Reads a file.", Json{{"type", "object"}}},
       ToolDef{"mcp__fs__read", "Reads through MCP.", Json{{"type", "object"}}},
       ToolDef{"use_skill", "Runs a skill.", Json{{"type", "object"}}},
       ToolDef{"list_skills", "Lists the skills.", Json::object()}}};
}

// Runs one request through a new hook with a new sink and a new cache, so no count carries over
// from one call to the next. Returns the payload of the event sent.
Json stats_of(TokenizerKind kind, const Request& request, std::string_view ctx_name = "model-x") {
  auto sink = std::make_shared<RecordingAgentSink>();
  ContextStatsHook hook(sink, "s1", "/work/app", std::string(ctx_name), kind,
                        std::make_shared<TokenCache>());
  RoundContext round;
  round.ctx_window = 128000;
  hook.on_request(request.messages, request.tools, ChatOptions{}, round);
  EXPECT_EQ(sink->sent.size(), 1u);
  // The EXPECT above doesn't stop the function, and ASSERT can't be used where a value is
  // returned, so this guards the indexing below.
  if (sink->sent.empty()) return Json{};
  EXPECT_EQ(sink->sent[0].event.name, "agent-context-stats");
  EXPECT_EQ(sink->sent[0].session_id, "s1");
  EXPECT_EQ(sink->sent[0].working_dir, "/work/app");
  return sink->sent[0].event.payload;
}

TEST(TokenizerKindForModel, TakesTheFamilyFromTheLowerCasedModelId) {
  struct Case {
    std::string_view model;
    TokenizerKind kind;
  };
  // Case is ignored, and a name holding both families goes to GLM. An unknown or empty id gets
  // `None`, which leads to the engine's estimate.
  const std::vector<Case> cases = {{"glm-4.6", TokenizerKind::Glm},
                                   {"GLM-4-Air", TokenizerKind::Glm},
                                   {"deepseek-chat", TokenizerKind::DeepSeek},
                                   {"DeepSeek-V3.2", TokenizerKind::DeepSeek},
                                   {"glm-deepseek-mix", TokenizerKind::Glm},
                                   {"claude-sonnet", TokenizerKind::None},
                                   {"", TokenizerKind::None}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(tokenizer_kind_for_model(c.model), c.kind);
  }
}

TEST(EstimateContextTokens, FollowsTheMessageForm) {
  TokenCounts cache;
  const std::string args = R"({"path":"a.txt"})";
  struct Case {
    std::string_view name;
    Message message;
    std::uint32_t tokens;
  };
  // An empty user text still counts as 1, plus 4 for the message, giving 5. Tool results have no
  // such minimum: no text gives 14 exactly. Two images add 3200, or 1600 each, whatever their
  // data. A message with a tool call adds the call's name, its arguments and 20, and its reasoning
  // is counted in as well.
  const std::vector<Case> cases = {
      {"an empty user message", Message::user(""), 1 + 4},
      {"a tool result of no tokens", Message::tool_result("c", "", false), 14},
      {"two images and no text",
       Message::user_with_images(
           "", {ImageContent{"image/png", "AA"}, ImageContent{"image/png", "BB"}}),
       1 + 3200 + 4},
      {"a user text", Message::user("Hello, world"), deepseek("Hello, world") + 4},
      {"a tool result", Message::tool_result("c", "file contents", false),
       deepseek("file contents") + 14},
      {"tool calls with reasoning",
       with_reasoning(Message::assistant("ok", {ToolCall{"c", "read_file", args}}), "think"),
       deepseek("ok") + deepseek("read_file") + deepseek(args) + 20 + deepseek("think") + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_context_tokens(c.message, TokenizerKind::DeepSeek, cache), c.tokens);
  }
}

// With `None` the result has to equal the message's own `estimate_tokens()`, for user, tool and
// assistant messages alike.
TEST(EstimateContextTokens, KindNoneIsTheEngineEstimate) {
  TokenCounts cache;
  for (const Message& message :
       {Message::user(std::string(400, 'x')), Message::tool_result("c", "", false),
        Message::assistant("", {ToolCall{"c", "bash", R"({"command":"ls"})"}})}) {
    EXPECT_EQ(estimate_context_tokens(message, TokenizerKind::None, cache),
              message.estimate_tokens());
  }
  // This path must leave the cache alone, so estimates never take up room meant for tokenizer
  // counts.
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ContextStatsHook, CountsWithTheDeepSeekTokenizer) {
  const Request request = sample_request();
  const Json stats = stats_of(TokenizerKind::DeepSeek, request, "deepseek-chat");

  std::vector<std::string> keys;
  for (const auto& item : stats.items()) keys.push_back(item.key());
  // Compares the full key list, so a field that is added, dropped or renamed fails here with a
  // clearer message than the payload comparison at the end.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"counter", "ctx_name", "ctx_window", "mcp_tool_defs_tokens",
                                      "reasoning_tokens", "sent_tokens", "skill_tool_defs_tokens",
                                      "system_tokens", "tool_defs_tokens", "total_messages"}));

  // Counts name, description and schema as three separate texts. Joining them first could give
  // another number, since a tokenizer may merge characters across the seams.
  const auto tool = [](const ToolDef& def) {
    return deepseek(def.name) + deepseek(def.description) +
           deepseek(vintrel::json::dump(*def.parameters));
  };
  const std::uint32_t first_reasoning = deepseek("The user wants a translation; read the file.");
  const std::uint32_t last_reasoning = deepseek("All translated.");
  // The whole estimate of message 2: text, call name, arguments, 20 for the call, reasoning, and 4
  // for the message. The reasoning is part of it, which is why the expected `sent_tokens` takes
  // `first_reasoning` off again.
  const std::uint32_t call = deepseek("Reading it first.") + deepseek("read_file") +
                             deepseek(R"({"path":"README.md"})") + 20 + first_reasoning + 4;
  const Json expected{
      {"counter", "tokenizer"},
      {"ctx_name", "deepseek-chat"},
      {"ctx_window", 128000},
      {"mcp_tool_defs_tokens", tool(request.tools[1])},
      {"reasoning_tokens", first_reasoning + 4 + last_reasoning + 4},
      // The reasoning inside the tool-call estimate goes to reasoning_tokens only; the plain
      // reply's estimate never held its reasoning.
      {"sent_tokens", deepseek("请把 README 翻译成英文") + 4 + (call - first_reasoning) +
                          deepseek("# Kelvane\n桌面编码助手") + 14 + deepseek("Done.") + 4},
      {"skill_tool_defs_tokens", tool(request.tools[2]) + tool(request.tools[3])},
      {"system_tokens", deepseek("You are a careful coding agent.") + 4},
      {"tool_defs_tokens", tool(request.tools[0])},
      {"total_messages", 5}};
  EXPECT_EQ(stats, expected);
}

TEST(ContextStatsHook, EstimatesForOtherModels) {
  const Request request = sample_request();
  const Json stats = stats_of(TokenizerKind::None, request);
  EXPECT_EQ(stats["counter"], "estimate");
  // Here the three lengths are added before the division, unlike the tokenizer path. For
  // "mcp__fs__read" that is (13 + 18 + 17) / 4 = 12, while dividing each one first would give 3 +
  // 4 + 4 = 11.
  const auto bytes = [](const ToolDef& def) {
    return (def.name.size() + def.description.size() +
            vintrel::json::dump(*def.parameters).size()) /
           4;
  };
  EXPECT_EQ(stats["tool_defs_tokens"], bytes(request.tools[0]));
  EXPECT_EQ(stats["mcp_tool_defs_tokens"], bytes(request.tools[1]));
  // Each definition is rounded down before the sum: 39 / 4 + 30 / 4 = 9 + 7 = 16, whereas 69 / 4
  // would be 17.
  EXPECT_EQ(stats["skill_tool_defs_tokens"], bytes(request.tools[2]) + bytes(request.tools[3]));
  EXPECT_EQ(stats["system_tokens"], request.messages[0].estimate_tokens());
  const std::uint64_t first_reasoning = request.messages[2].reasoning->size() / 4;
  const std::uint64_t last_reasoning = request.messages[4].reasoning->size() / 4;
  // Each reasoning text carries 4 on top of its length: 44 / 4 + 4 + 15 / 4 + 4 = 22.
  EXPECT_EQ(stats["reasoning_tokens"], first_reasoning + 4 + last_reasoning + 4);
  // Only message 2 has its reasoning taken off. The estimate of message 4 is used as it is,
  // because a plain reply's estimate leaves the reasoning out.
  EXPECT_EQ(stats["sent_tokens"], request.messages[1].estimate_tokens() +
                                      (request.messages[2].estimate_tokens() - first_reasoning) +
                                      request.messages[3].estimate_tokens() +
                                      request.messages[4].estimate_tokens());
}

// No GLM definition is embedded: GLM counts are the fall-back, and `counter` says so.
TEST(ContextStatsHook, SaysEstimateWhenTheFamilyHasNoDefinition) {
  if (tokenizer::family_tokenizer(tokenizer::TokenizerFamily::Glm)) {
    GTEST_SKIP() << "this build embeds a GLM definition";
  }
  // Has to exist before the first `stats_of` call to catch the warning. As the warning comes once
  // per process, the count of one below also needs this to be the first GLM fall-back in the
  // process.
  kelvane::testing::LogCapture logs;
  const Request request = sample_request();
  const Json stats = stats_of(TokenizerKind::Glm, request, "glm-4.6");
  // The result is dropped on purpose: this second run, with its own hook and cache, gives the
  // warning a chance to appear twice.
  stats_of(TokenizerKind::Glm, request, "glm-4.6");
  EXPECT_EQ(stats["counter"], "estimate");
  // The prompt has 31 bytes, so 31 / 4 + 4 = 11; the 4 per message stays in the fall-back.
  EXPECT_EQ(stats["system_tokens"], request.messages[0].text.size() / 4 + 4);
  // Each text of a definition falls back on its own: "read_file", "Reads a file.", the schema.
  EXPECT_EQ(stats["tool_defs_tokens"], 9 / 4 + 13 / 4 + 17 / 4);
  const auto warnings = logs.matching("warn: glm tokenizer 资产解析失败，计数降级 len/4 估算：");
  ASSERT_EQ(warnings.size(), 1u) << "said once per process";
  EXPECT_NE(warnings[0].find("[context-stats] "), std::string::npos);
  EXPECT_NE(warnings[0].find("KELVANE_GLM_TOKENIZER_JSON"), std::string::npos);
}

TEST(CountTokens, FallsBackOnTextThatCannotBeEncoded) {
  kelvane::testing::LogCapture logs;
  TokenCounts cache;
  // The byte 0xFF can't occur in UTF-8, so encoding fails and this text alone falls back to its
  // byte length: 9 / 4 = 2.
  EXPECT_EQ(count_tokens(cache, TokenizerKind::DeepSeek, "abcdefgh\xFF"), 9u / 4);
  EXPECT_EQ(
      logs.count(
          "[context-stats] warn: tokenizer 编码失败，该段降级 len/4：text is not valid UTF-8"),
      1u);
}

TEST(CountTokens, CachesByFamilyAndText) {
  TokenCounts cache;
  EXPECT_EQ(count_tokens(cache, TokenizerKind::DeepSeek, "Hello, world"), deepseek("Hello, world"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(count_tokens(cache, TokenizerKind::DeepSeek, "Hello, world"), deepseek("Hello, world"));
  EXPECT_EQ(cache.size(), 1u);
  // Read before the GLM call below, which would add a lookup. The first count missed and the
  // second hit, hence two lookups and one hit.
  EXPECT_EQ(cache.lookups(), 2u);
  EXPECT_EQ(cache.hits(), 1u);
  // Another family's count of the same text is its own entry.
  EXPECT_EQ(count_tokens(cache, TokenizerKind::Glm, "Hello, world"), 12u / 4);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(CountTokens, StartsAnEmptyCacheAfterItsCapacity) {
  TokenCounts cache;
  // The texts all differ, so the loop fills the cache to exactly its capacity without yet emptying
  // it.
  for (std::size_t i = 0; i < kTokenCacheCapacity; ++i) {
    (void)count_tokens(cache, TokenizerKind::DeepSeek, "text " + std::to_string(i));
  }
  EXPECT_EQ(cache.size(), kTokenCacheCapacity);
  EXPECT_EQ(count_tokens(cache, TokenizerKind::DeepSeek, "one more text"),
            deepseek("one more text"));
  // A new text on a full cache drops every entry rather than one old one, and then stores itself,
  // which leaves one.
  EXPECT_EQ(cache.size(), 1u);
  // "text 7" was cached by the loop. Its count is unchanged, but the size growing to 2 shows it
  // had to be stored anew.
  EXPECT_EQ(count_tokens(cache, TokenizerKind::DeepSeek, "text 7"), deepseek("text 7"));
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace kelvane::context_stats
