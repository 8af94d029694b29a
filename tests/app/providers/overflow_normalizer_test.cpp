/*
 * Checks a provider wrapper that keeps requests within the model's context window, with a scripted
 * provider standing in for the network. A request is first estimated in tokens and refused on the
 * spot when it is above the window. Otherwise it goes to the inner provider, and an error from
 * there may get a new code if its text speaks of overflow. The tests share the inner provider with
 * the wrapper, so they can queue a reply before the call and inspect what arrived after it.
 */
#include "app/providers/overflow_normalizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::kernel_host::provider {
namespace {

using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using vintrel::kernel::ChatOptions;
using vintrel::kernel::Message;
using vintrel::kernel::ProviderError;
using vintrel::kernel::StreamEvent;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolDef;

// One-byte characters make the text's length its byte count, so the estimate is simply bytes / 3.
std::vector<Message> bytes_of_text(std::size_t bytes) {
  return {Message::user(std::string(bytes, 'x'))};
}

TEST(EstimateRequestTokens, CountsTextToolCallsAndToolDefinitions) {
  const std::vector<Message> messages = {
      Message::user("123456"),                                            // 6
      Message::assistant("abc", {ToolCall{"c1", "bash", R"({"a":1})"}}),  // 3 + 4 + 7 + 20
  };
  const std::vector<ToolDef> tools = {
      ToolDef{"read", "reads", vintrel::json::Json{{"type", "object"}}},  // 4 + 5 + 17
  };
  // All bytes are summed before the one division: 66 / 3 = 22. Rounding each part down first would
  // give 2 + 11 + 8 = 21. The call's id "c1" has no share in the sum.
  EXPECT_EQ(estimate_request_tokens(messages, tools), (6U + 34U + 26U) / 3U);
  EXPECT_EQ(estimate_request_tokens({}, {}), 0U);
}

TEST(OverflowErrorNormalizer, PreflightRefusesOnlyWhatIsAboveTheWindow) {
  struct Case {
    std::string_view name;
    std::uint32_t window;
    std::size_t text_bytes;
    bool sent;
  };
  // 24003 / 3 = 8001 is refused and 24000 / 3 = 8000 is sent, so a request that exactly fills the
  // window passes. A window of 0 means the size is unknown and turns the check off, even for an
  // estimate of 1,000,000.
  const std::vector<Case> cases = {
      {"estimate 8001 above window 8000", 8000, 24003, false},
      {"estimate equal to the window", 8000, 24000, true},
      {"30000 bytes against 8000", 8000, 30000, false},
      {"unknown window", 0, 3'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner =
        std::make_shared<ScriptedProvider>(ScriptedProvider::Options{.context_window = c.window});
    // Queued for refused requests too, so the count of 0 comes from the preflight and not from a
    // lack of replies.
    inner->push(ScriptedReply::events({StreamEvent::Done{}}));
    OverflowErrorNormalizer normalizer(inner);
    const auto messages = bytes_of_text(c.text_bytes);
    auto stream =
        normalizer.chat_stream(messages, {}, ChatOptions{}, vintrel::CancellationToken::never());
    EXPECT_EQ(inner->request_count(), c.sent ? 1U : 0U);
    if (c.sent) {
      EXPECT_TRUE(stream);
      continue;
    }
    ASSERT_FALSE(stream);
    const std::string estimate = std::to_string(c.text_bytes / 3);
    EXPECT_EQ(stream.error().message, "上下文已超出模型窗口（估算 " + estimate + " tokens > 上限 " +
                                          std::to_string(c.window) +
                                          "），请开启新会话或生成接手状态");
    // The same code that a recognised overflow answer from the provider gets, so callers can treat
    // both alike. The status is 400 although no request was made.
    EXPECT_EQ(stream.error().code, "context_length_exceeded");
    EXPECT_EQ(stream.error().http_status, 400);
  }
}

TEST(OverflowErrorNormalizer, GivesChineseOverflowAnswersTheOverflowCode) {
  struct Case {
    std::string_view name;
    ProviderError error;
    std::optional<std::string> code_after;
  };
  // A new code needs both a 400 or 413 status and one of the Chinese phrases. The fourth case has
  // both, yet keeps its code because its English wording is already understood by the kernel. An
  // error without a status is left as it is, even with a phrase and no code.
  const std::vector<Case> cases = {
      {"400 with 上下文长度",
       {.message = "HTTP 400: 输入超过模型上下文长度",
        .code = "invalid_request",
        .http_status = 400},
       "context_length_exceeded"},
      {"413 with 超过上下文",
       {.message = "请求超过上下文限制", .code = "too_large", .http_status = 413},
       "context_length_exceeded"},
      {"500 keeps its code",
       {.message = "超过上下文", .code = "server_error", .http_status = 500},
       "server_error"},
      {"400 the kernel already knows keeps its code",
       {.message = "prompt is too long; 超过上下文", .code = "invalid_request", .http_status = 400},
       "invalid_request"},
      {"400 without a phrase keeps its code",
       {.message = "bad json", .code = "invalid_request", .http_status = 400},
       "invalid_request"},
      {"no status is left alone", {.message = "上下文上限", .code = std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<ScriptedProvider>();
    inner->push(ScriptedReply::fail(c.error));
    OverflowErrorNormalizer normalizer(inner);
    auto stream =
        normalizer.chat_stream({}, {}, ChatOptions{}, vintrel::CancellationToken::never());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().code, c.code_after);
    // Only the code may change; the provider's own message and status must reach the caller as
    // they were.
    EXPECT_EQ(stream.error().message, c.error.message);
    EXPECT_EQ(stream.error().http_status, c.error.http_status);
  }
}

TEST(OverflowErrorNormalizer, ForwardsWhatTheInnerProviderKnows) {
  auto inner = std::make_shared<ScriptedProvider>(ScriptedProvider::Options{
      .model_name = "glm-4.6v",
      .context_window = 64000,
      .supports_vision = true,
      .effort_levels = std::vector<std::string>{"low", "high"},
  });
  OverflowErrorNormalizer normalizer(inner);
  EXPECT_EQ(normalizer.model_name(), "glm-4.6v");
  EXPECT_EQ(normalizer.context_window(), 64000U);
  EXPECT_TRUE(normalizer.supports_vision());
  EXPECT_EQ(normalizer.effort_levels(), (std::vector<std::string>{"low", "high"}));
  // Unlike the getters above, this passes a value inward: the id must land in the inner provider,
  // not stop at the wrapper.
  normalizer.bind_session_id("s-1");
  EXPECT_EQ(inner->session_id(), "s-1");
}

}  // namespace
}  // namespace kelvane::kernel_host::provider
