// AnthropicProvider: the model provider for the Anthropic Messages API.
//
// Each model request is one POST to "{base_url}/v1/messages" with `stream` set, answered with
// server-sent events. The body is built by `anthropic::build_request_body` (anthropic_body.h), the
// request opened by `anthropic::open_stream` (anthropic_open.h), and the events decoded by
// `AnthropicSseDecoder` (anthropic_decoder.h) on the stream's own thread (anthropic_stream.h).
// The host builds the configuration from a user's own key and adjusts its fields before the
// provider is made.
//
//   AnthropicConfig config("sk-ant-...", "https://api.anthropic.com", "claude-sonnet-4-5");
//   config.thinking = true;
//   auto provider = AnthropicProvider::create(std::move(config));
//   if (!provider) return report(provider.error().message);  // "http client build failed: ..."
//   auto agent = std::move(builder).provider(*provider).tools(tools).build();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/capabilities/provider/swappable_client.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/provider.h"

namespace vintrel::provider {

inline constexpr std::string_view kMessagesPath = "/v1/messages";
inline constexpr std::string_view kDefaultAnthropicVersion = "2023-06-01";

struct AnthropicConfig {
  // The defaults for a key, a base URL and a model; `supports_vision` is guessed from the model.
  AnthropicConfig(std::string api_key, std::string base_url, std::string model);

  // Sent as "x-api-key".
  std::string api_key;
  std::string base_url;
  // Sent as the body's `model`; also the wire dump's label.
  std::string model;
  // Sent as "anthropic-version".
  std::string anthropic_version{kDefaultAnthropicVersion};
  // What `effort_levels` reports.
  std::vector<std::string> effort_levels;
  // "vintrel" when absent.
  std::optional<std::string> user_agent;
  std::optional<std::string> wire_dump_dir;
  // Longest wait for a further body chunk once one has arrived.
  Duration idle_timeout = std::chrono::seconds(120);
  // Longest wait for the first body chunk after the headers.
  Duration first_chunk_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest wait for the headers of one attempt; twice this bounds a whole open.
  Duration response_header_timeout = std::chrono::seconds(90);
  RetryConfig retry;
  std::uint32_t context_window = 200000;
  // The output limit sent when the request options give none.
  std::uint32_t max_tokens = 4096;
  bool supports_vision = false;
  // Ask for adaptive thinking and send earlier Anthropic reasoning back.
  bool thinking = false;
  // When false, no temperature is ever sent.
  bool send_temperature = false;
  // Every wait and time-out of the provider reads it.
  std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
};

class AnthropicProvider final : public kernel::LlmProvider {
 public:
  // Builds the provider and its HTTP client (over the TLS layer's own roots).
  [[nodiscard]] static Result<std::shared_ptr<AnthropicProvider>, ProviderError>
  create(AnthropicConfig config);

  std::string model_name() const override;
  std::uint32_t context_window() const override;
  bool supports_vision() const override;
  std::vector<std::string> effort_levels() const override;
  void bind_session_id(std::string_view session_id) override;
  Result<kernel::ProviderStream, ProviderError>
  chat_stream(std::span<const kernel::Message> messages, std::span<const kernel::ToolDef> tools,
              const kernel::ChatOptions& options, const CancellationToken& cancel) override;

  [[nodiscard]] const AnthropicConfig& config() const { return config_; }
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

  AnthropicProvider(AnthropicConfig config, std::shared_ptr<SwappableClient> client);

 private:
  AnthropicConfig config_;
  std::string endpoint_;
  std::shared_ptr<SwappableClient> client_;
  kernel::BoundSessionId session_id_;
};

namespace anthropic {

// `base_url` without its trailing "/" characters, followed by "/v1/messages".
[[nodiscard]] std::string messages_endpoint(std::string_view base_url);

// Adds "x-vintrel-session-id" when `session_id` is not empty, then the gateway session header
// where the endpoint needs it.
[[nodiscard]] http::HttpRequest with_session_headers(http::HttpRequest request,
                                                     std::string_view endpoint,
                                                     std::string_view session_id);

// "[type] message" of an error object, the message trimmed (no prefix without a non-empty string
// type; the empty text for anything but an object), cut by `truncate_msg`.
[[nodiscard]] std::string parse_error_obj(const json::Json& error);

// The error object's non-empty string `type`.
[[nodiscard]] std::optional<std::string> error_type(const json::Json& error);

}  // namespace anthropic
}  // namespace vintrel::provider
