/*
 * Builds providers from configuration and checks, against a loopback server, what reaches the wire
 * and which errors come back. `endpoints` has one row per wire form, `byok` turns a row into a
 * provider aimed at the server, and `send` opens a stream with one message of a chosen length.
 * Where an answer is needed it is pushed before `send`, and the recorded requests are read
 * afterwards. The tests that send nothing look at getters, or at the provider held inside the
 * overflow wrapper.
 */
#include "app/providers/provider_build.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/providers/overflow_normalizer.h"
#include "app/kernel_host/version.h"
#include "engine/capabilities/provider/anthropic.h"
#include "engine/capabilities/provider/ollama.h"
#include "engine/capabilities/provider/openai_compat.h"
#include "tests/support/loopback_http_server.h"

namespace kelvane::kernel_host::provider {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using vintrel::kernel::ChatOptions;
using vintrel::kernel::LlmProvider;
using vintrel::kernel::Message;

// The views refer to string literals, so rows can be copied without owning anything. `error_body`
// is a plain function pointer, so only lambdas without captures fit.
struct Endpoint {
  std::string_view name;
  std::string_view provider_type;
  std::string_view path;  // where the provider posts
  // An error body in the service's own wire form around `message`.
  std::string (*error_body)(std::string_view message);
};

// Built once on first use and returned by reference, which stays valid for the whole run, so tests
// can loop over it directly.
const std::vector<Endpoint>& endpoints() {
  static const std::vector<Endpoint> all = {
      {"openai-compatible", "openai", "/chat/completions",
       [](std::string_view m) {
         // The phrase is pasted in without JSON escaping; a quote or backslash in it would make
         // the body invalid.
         return R"({"error":{"message":")" + std::string(m) + R"(","type":"invalid_request"}})";
       }},
      {"anthropic", "anthropic", "/v1/messages",
       [](std::string_view m) {
         return R"({"type":"error","error":{"type":"invalid_request_error","message":")" +
                std::string(m) + R"("}})";
       }},
      {"ollama", "ollama", "/api/chat",
       [](std::string_view m) {
         return R"({"error":")" + std::string(m) + R"("})";
       }},
  };
  return all;
}

// Returns null after recording a failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. Callers therefore assert on the pointer before using it.
std::shared_ptr<LlmProvider> byok(const Endpoint& endpoint, const LoopbackHttpServer& server,
                                  std::uint32_t window) {
  ByokProviderInput input{.provider_type = std::string(endpoint.provider_type),
                          .model = "test-model",
                          .api_key = "  sk-test \n",
                          .base_url = server.url(""),
                          .context_window = window};
  auto built = build_byok_provider(input);
  // The streamed part is evaluated only when the check fails, so `error()` is not called on a
  // successful result.
  EXPECT_TRUE(built) << built.error().message;
  return built ? *built : nullptr;
}

// The length is in bytes of plain ASCII, which makes the size estimate predictable. The token
// cannot cancel, so an error comes from the provider or the server.
vintrel::Result<vintrel::kernel::ProviderStream, vintrel::kernel::ProviderError>
send(LlmProvider& provider, std::size_t text_bytes) {
  const std::vector<Message> messages = {Message::user(std::string(text_bytes, 'x'))};
  return provider.chat_stream(messages, {}, ChatOptions{}, vintrel::CancellationToken::never());
}

TEST(BuildByokProvider, OversizedRequestFailsBeforeAnythingIsSent) {
  for (const Endpoint& endpoint : endpoints()) {
    SCOPED_TRACE(endpoint.name);
    LoopbackHttpServer server;
    auto provider = byok(endpoint, server, 100);
    ASSERT_TRUE(provider);
    // 3000 bytes are estimated at 1000 tokens, ten times the window of 100, so the local check
    // refuses the request.
    auto stream = send(*provider, 3000);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().code, "context_length_exceeded");
    EXPECT_NE(stream.error().message.find("估算 1000 tokens > 上限 100"), std::string::npos);
    // No answer was scripted. Zero connections is stricter than zero requests: the refusal has to
    // come before a socket is even opened.
    EXPECT_EQ(server.connections(), 0U);
    EXPECT_TRUE(server.requests().empty());
  }
}

// Each phrase is tried in all three wire forms, giving six cases. The error code is normalised
// while the HTTP status stays the one the server sent.
TEST(BuildByokProvider, ChineseOverflowAnswersNormaliseOnEveryWire) {
  struct Answer {
    int status;
    std::string_view phrase;
  };
  const std::vector<Answer> answers = {{400, "输入超出上下文窗口"}, {413, "请求超过上下文上限"}};
  for (const Endpoint& endpoint : endpoints()) {
    for (const Answer& answer : answers) {
      SCOPED_TRACE(std::string(endpoint.name) + " " + std::to_string(answer.status));
      // A new server for each case starts the request count at zero, so the size check below also
      // shows that the error was not retried.
      LoopbackHttpServer server;
      server.push(ConnectionScript::respond(answer.status, endpoint.error_body(answer.phrase),
                                            {{"Content-Type", "application/json"}}));
      // With a window of 0 the ten-byte message is not refused locally, so the overflow error has
      // to come from the scripted answer.
      auto provider = byok(endpoint, server, 0);
      ASSERT_TRUE(provider);
      auto stream = send(*provider, 10);
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().code, "context_length_exceeded") << stream.error().message;
      EXPECT_EQ(stream.error().http_status, answer.status);
      ASSERT_EQ(server.requests().size(), 1U);
      // The named copy keeps `request` valid for the checks that follow.
      const auto requests = server.requests();
      const auto& request = requests[0];
      EXPECT_EQ(request.target, endpoint.path);
      EXPECT_EQ(request.header("user-agent"), user_agent());
    }
  }
}

// Matching is case-sensitive: "ollama" selects the Ollama provider, while "Ollama" falls through
// to the OpenAI-compatible one, as does the unlisted "deepseek". Both "claude" and "anthropic"
// select Anthropic.
TEST(BuildByokProvider, ChoosesTheProviderByExactType) {
  struct Case {
    std::string_view type;
    std::string_view base_url;
    std::string_view expected_kind;
  };
  const std::vector<Case> cases = {
      {"ollama", "http://127.0.0.1:11434", "ollama"},
      {"Ollama", "http://127.0.0.1:11434/v1", "openai"},
      {"claude", "   ", "anthropic"},
      {"anthropic", "", "anthropic"},
      {"deepseek", "https://api.deepseek.com", "openai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto built = build_byok_provider({.provider_type = std::string(c.type),
                                      .model = "m",
                                      .base_url = std::string(c.base_url),
                                      .vision = true});
    ASSERT_TRUE(built) << built.error().message;
    // The cast is unchecked, so it relies on `build_byok_provider` returning its result wrapped in
    // an `OverflowErrorNormalizer`. `inner` is only used while `built` is alive.
    const auto& inner = static_cast<OverflowErrorNormalizer&>(**built).inner();
    // An Anthropic entry keeps the guess from its model id; the others take the entry's flag.
    EXPECT_EQ((*built)->supports_vision(), c.expected_kind != "anthropic");
    if (c.expected_kind == "ollama") {
      EXPECT_TRUE(std::dynamic_pointer_cast<vintrel::provider::OllamaProvider>(inner));
    } else if (c.expected_kind == "anthropic") {
      auto anthropic = std::dynamic_pointer_cast<vintrel::provider::AnthropicProvider>(inner);
      ASSERT_TRUE(anthropic);
      // Both Anthropic rows give a blank or empty base URL, and either one must end up as the
      // public default.
      EXPECT_EQ(anthropic->config().base_url, kAnthropicPublicBaseUrl);
      // The same session timeout lands in different settings: the idle timeout here, the wait for
      // the first chunk in the OpenAI-compatible provider.
      EXPECT_EQ(anthropic->config().idle_timeout, kSessionStreamTimeout);
    } else {
      auto openai = std::dynamic_pointer_cast<vintrel::provider::OpenAiCompatProvider>(inner);
      ASSERT_TRUE(openai);
      EXPECT_EQ(openai->config().first_chunk_timeout, kSessionStreamTimeout);
      EXPECT_EQ(openai->config().user_agent, user_agent());
    }
  }
}

// Only getters are read and nothing is sent, so no server has to listen at the given URL.
TEST(BuildByokProvider, OwnModelNameAndWindowReachTheSession) {
  auto built = build_byok_provider({.provider_type = "openai",
                                    .model = "my-own-model",
                                    .base_url = "http://127.0.0.1:1/v1",
                                    .context_window = 32000});
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->model_name(), "my-own-model");
  EXPECT_EQ((*built)->context_window(), 32000U);
}

// The window is left out of the input, so the default constant must appear. The scripted 400
// merely ends the exchange; the test is about the headers of the one request.
TEST(BuildSorbelProvider, UnknownWindowIsAMillionAndRequestsAreSignedAndTagged) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(400, R"({"error":{"message":"stop here"}})"));
  // The slot is shared: the test keeps its own pointer to read the id that the provider stores
  // while sending.
  auto slot = std::make_shared<signer::LastRequestIdSlot>();
  auto built = build_sorbel_provider({.model = "deepseek-v3.2",
                                      .api_key = " sb-key ",
                                      .base_url = server.url("/coding/v1"),
                                      .signing = SigningMaterial{"key-1", "c2VjcmV0", "dev-9"},
                                      .last_request_id = slot,
                                      .mode = deepseek_mode("DeepSeek-V3.2")});
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ((*built)->context_window(), kSorbelDefaultContextWindow);
  auto stream = send(**built, 10);
  ASSERT_FALSE(stream);
  ASSERT_EQ(server.requests().size(), 1U);
  const auto requests = server.requests();
  const auto& request = requests[0];
  EXPECT_EQ(request.target, "/coding/v1/chat/completions");
  // The key was given with a blank on both sides and is sent trimmed.
  EXPECT_EQ(request.header("authorization"), "Bearer sb-key");
  EXPECT_EQ(request.header("x-sb-keyid"), "key-1");
  EXPECT_EQ(request.header("x-sb-device-id"), "dev-9");
  EXPECT_EQ(request.header("x-sb-sign-version"), "v1");
  // Only the length is checked. A missing header becomes an empty string and fails the comparison
  // with 64.
  EXPECT_EQ(request.header("x-sb-sign").value_or("").size(), 64U);
  // Without this check, an empty slot and a missing header would compare equal below and the test
  // would pass with no id at all.
  ASSERT_TRUE(slot->get());
  EXPECT_EQ(request.header("x-kelvane-sb-request-id"), slot->get());
}

// Neither signing material nor a slot is given. The signature header must then be absent, while a
// 36-character request id is still sent.
TEST(BuildSorbelProvider, WithoutSigningMaterialOnlyTheRequestIdIsSent) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(400, R"({"error":{"message":"stop here"}})"));
  auto built = build_sorbel_provider(
      {.model = "glm-4.6", .api_key = "sb-key", .base_url = server.url(""), .context_window = 0});
  ASSERT_TRUE(built);
  auto stream = send(**built, 10);
  ASSERT_FALSE(stream);
  ASSERT_EQ(server.requests().size(), 1U);
  const auto requests = server.requests();
  const auto& request = requests[0];
  EXPECT_FALSE(request.header("x-sb-sign"));
  EXPECT_EQ(request.header("x-kelvane-sb-request-id").value_or("").size(), 36U);
}

TEST(ProviderNames, UserAgentAndDeepseekMode) {
  const std::string version(vintrel_version());
  // An empty engine version is written as "unknown", so the parentheses always hold a version
  // part.
  EXPECT_EQ(user_agent(), "Kelvane/2.4.5(vintrel/" + (version.empty() ? "unknown" : version) + ")");
  // The capitals in the name do not prevent a match; a model of another family gives no mode at
  // all rather than an empty string.
  EXPECT_EQ(deepseek_mode("DeepSeek-R1"), "disabled");
  EXPECT_EQ(deepseek_mode("glm-4.6"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::kernel_host::provider
