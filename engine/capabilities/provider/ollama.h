// OllamaProvider: the model provider for a local or remote Ollama server.
//
// Each model request is one POST to "{base_url}/api/chat" with `stream` set, answered with one JSON
// object per line (OllamaNdjsonDecoder). Opening retries transport failures and temporary statuses
// with back-off through the shared open loop (open_loop.h; a 429 is retried whatever its body
// says of a quota); the shared stream reader (stream_reader.h) sends a stream that breaks before
// it delivered anything again (at most twice), silently; a break after that ends the stream with
// an error that says the reply was cut. The key never shows in an error.
//
//   OllamaConfig config("http://127.0.0.1:11434", "qwen3:8b");
//   config.num_ctx = 32768;
//   auto provider = OllamaProvider::create(std::move(config));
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
#include "engine/capabilities/provider/gateway.h"
#include "engine/capabilities/provider/ollama_decoder.h"
#include "engine/capabilities/provider/open_loop.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/capabilities/provider/swappable_client.h"
#include "engine/kernel/provider.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"

namespace vintrel::provider {

// The longest wait that an Ollama server's Retry-After is allowed to impose.
inline constexpr std::chrono::seconds kOllamaMaxRetryAfter{60};
// Reconnects of one stream that broke before it delivered anything.
inline constexpr std::uint32_t kOllamaMaxReconnects = 2;
// Ollama's client is never rebuilt after a broken connection, and the managed service's TLS 1.2
// fallback is not its concern.
inline constexpr ClientPolicy kOllamaClientPolicy{};

struct OllamaConfig {
  // The defaults for a server and a model; `supports_vision` is guessed from the model name.
  OllamaConfig(std::string base_url, std::string model);

  // Sent as a bearer credential when not empty.
  std::string api_key;
  std::string base_url;
  std::string model;
  // What `effort_levels` reports.
  std::vector<std::string> effort_levels;
  // "vintrel" when absent.
  std::optional<std::string> user_agent;
  std::optional<std::string> wire_dump_dir;
  // The output limit sent when the request options give none.
  std::optional<std::uint32_t> num_predict;
  std::optional<std::uint32_t> num_ctx;
  // Longest wait for a further body chunk once one has arrived.
  Duration idle_timeout = std::chrono::seconds(120);
  // Longest wait for the first body chunk.
  Duration first_chunk_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  RetryConfig retry;
  std::uint32_t context_window = 8192;
  bool supports_vision = false;
  // Ask for thinking when the request names no reasoning effort.
  bool think = false;
  // Every wait and time-out of the provider reads it.
  std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
};

// The conversation in Ollama's message form. Images go out only with `supports_vision`.
[[nodiscard]] std::vector<json::Json>
format_messages_with_vision(std::span<const kernel::Message> messages, bool supports_vision);

// The body of one /api/chat request.
[[nodiscard]] json::Json build_request_body(const OllamaConfig& config,
                                            std::span<const kernel::Message> messages,
                                            std::span<const kernel::ToolDef> tools,
                                            const kernel::ChatOptions& options);

class OllamaProvider final : public kernel::LlmProvider {
 public:
  // Builds the provider and its HTTP client.
  [[nodiscard]] static Result<std::shared_ptr<OllamaProvider>, ProviderError>
  create(OllamaConfig config);

  std::string model_name() const override;
  std::uint32_t context_window() const override;
  bool supports_vision() const override;
  std::vector<std::string> effort_levels() const override;
  void bind_session_id(std::string_view session_id) override;
  Result<kernel::ProviderStream, ProviderError>
  chat_stream(std::span<const kernel::Message> messages, std::span<const kernel::ToolDef> tools,
              const kernel::ChatOptions& options, const CancellationToken& cancel) override;

  // "{base_url without trailing slashes}/api/chat".
  [[nodiscard]] const std::string& chat_url() const { return chat_url_; }

  OllamaProvider(OllamaConfig config, std::shared_ptr<SwappableClient> client);

 private:
  OllamaConfig config_;
  std::string chat_url_;
  std::shared_ptr<SwappableClient> client_;
  kernel::BoundSessionId session_id_;
  // Shared by the decoders of every stream, so that no two calls of a conversation share an id.
  ToolCallCounter tool_calls_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace vintrel::provider
