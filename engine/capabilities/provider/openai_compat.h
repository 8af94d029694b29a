// OpenAiCompatProvider: the model provider for services that speak the OpenAI chat-completions API
// (a user's own OpenAI-compatible key, gateways, local servers, and the hosted model service,
// which signs its requests through the configured `RequestSigner`).
//
// Each model request is one POST to "{base_url}/chat/completions" with `stream` set, answered with
// server-sent events. The body is built by `build_request_body` (openai_compat_body.h), the request
// opened by `open_stream` (openai_compat_open.h). A service that refuses `reasoning_effort` gets
// the parameter switched off for the rest of the provider's life.
//
//   OpenAiCompatConfig config("sk-...", "https://api.example.com/v1", "gpt-4.1");
//   config.supports_reasoning_effort = true;
//   auto provider = OpenAiCompatProvider::create(std::move(config));
//   if (!provider) return report(provider.error().message);  // "http client build failed: ..."
//   auto agent = std::move(builder).provider(*provider).tools(tools).build();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/reasoning.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/capabilities/provider/sign.h"
#include "engine/capabilities/provider/swappable_client.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/provider.h"

namespace vintrel::provider {

inline constexpr std::string_view kChatCompletionsPath = "/chat/completions";

// "当前模型/网关不支持「强度」(reasoning_effort) 设置..." : the failure of the request whose
// `reasoning_effort` the service refused.
inline constexpr i18n::UiText kReasoningEffortRefusedText{i18n::TextKey::ReasoningEffortRefused};

struct OpenAiCompatConfig {
  // The defaults for a key, a base URL and a model; `supports_vision` is guessed from the model.
  OpenAiCompatConfig(std::string api_key, std::string base_url, std::string model);

  // The bearer credential of every request, sent also when empty.
  std::string api_key;
  std::string base_url;
  std::string model;
  // What `effort_levels` reports.
  std::vector<std::string> effort_levels;
  // The `type` and `keep` members of the body's `thinking` object.
  std::optional<std::string> thinking_type;
  std::optional<std::string> thinking_keep;
  // "vintrel" when absent.
  std::optional<std::string> user_agent;
  std::optional<std::string> wire_dump_dir;
  // The output limit sent when the request options give none.
  std::optional<std::uint32_t> max_tokens;
  // Longest wait for a further body chunk once one has arrived.
  Duration idle_timeout = std::chrono::seconds(120);
  // Longest wait for the first body chunk after the headers.
  Duration first_chunk_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest wait for the headers of one attempt; twice this bounds a whole open.
  Duration response_header_timeout = std::chrono::seconds(90);
  RetryConfig retry;
  // Signs every request body; none: the API key alone authenticates.
  std::shared_ptr<RequestSigner> signer;
  std::uint32_t context_window = 128000;
  // When false, `reasoning_effort` is never sent.
  bool supports_reasoning_effort = false;
  // Images are sent only when set.
  bool supports_vision = false;
  // None: derived from the model and the base URL when the provider is built.
  std::optional<ReasoningPolicy> reasoning_policy;
  // Every wait and time-out of the provider reads it.
  std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
};

// `base_url` without its trailing "/" characters, followed by "/chat/completions".
[[nodiscard]] std::string chat_completions_endpoint(std::string_view base_url);

class OpenAiCompatProvider final : public kernel::LlmProvider {
 public:
  // Builds the provider and its HTTP client (capped at TLS 1.2 where the endpoint needs it).
  [[nodiscard]] static Result<std::shared_ptr<OpenAiCompatProvider>, ProviderError>
  create(OpenAiCompatConfig config);

  std::string model_name() const override;
  std::uint32_t context_window() const override;
  bool supports_vision() const override;
  std::vector<std::string> effort_levels() const override;
  void bind_session_id(std::string_view session_id) override;
  Result<kernel::ProviderStream, ProviderError>
  chat_stream(std::span<const kernel::Message> messages, std::span<const kernel::ToolDef> tools,
              const kernel::ChatOptions& options, const CancellationToken& cancel) override;

  [[nodiscard]] const OpenAiCompatConfig& config() const { return config_; }
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
  [[nodiscard]] ReasoningPolicy reasoning_policy() const { return reasoning_policy_; }
  [[nodiscard]] bool reasoning_effort_disabled() const {
    return reasoning_effort_disabled_.load(std::memory_order_acquire);
  }
  // Read by the body builder, written by the stream decoders of this provider's requests.
  [[nodiscard]] const std::shared_ptr<HeardReasoningField>& heard_reasoning_field() const {
    return heard_reasoning_field_;
  }

  OpenAiCompatProvider(OpenAiCompatConfig config, std::shared_ptr<SwappableClient> client);

 private:
  OpenAiCompatConfig config_;
  std::string endpoint_;
  std::shared_ptr<SwappableClient> client_;
  std::shared_ptr<HeardReasoningField> heard_reasoning_field_ =
      std::make_shared<HeardReasoningField>();
  kernel::BoundSessionId session_id_;
  ReasoningPolicy reasoning_policy_;
  // Raised once the service refused `reasoning_effort`; never lowered.
  std::atomic<bool> reasoning_effort_disabled_{false};
};

}  // namespace vintrel::provider
