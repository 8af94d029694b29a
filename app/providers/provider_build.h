// Construction of every model provider a session uses.
//
// `build_byok_provider` builds from the user's own provider entry (Ollama, Anthropic, or any
// OpenAI-compatible service); `build_sorbel_provider` builds the hosted model service's
// OpenAI-compatible provider, whose requests are signed and tagged with a request id. Both give
// every request the host's user agent, stretch the two 120-second stream limits to 310 s, and wrap
// the provider in `OverflowErrorNormalizer`.
//
//   ByokProviderInput entry{.provider_type = "ollama", .model = "qwen3:8b",
//                           .base_url = "http://127.0.0.1:11434"};
//   auto provider = build_byok_provider(entry);
//   if (!provider) return Err(provider.error().message);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/sorbel/sorbel_signer.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/provider.h"

namespace kelvane::kernel_host::provider {

// The stream limits that a long-thinking model needs in place of the engine's 120 s.
inline constexpr std::chrono::seconds kSessionStreamTimeout{310};
// The context window a hosted-service model is given when its own is unknown.
inline constexpr std::uint32_t kSorbelDefaultContextWindow = 1'000'000;
// Where an Anthropic entry with a blank base URL goes.
inline constexpr std::string_view kAnthropicPublicBaseUrl = "https://api.anthropic.com";

// One of the user's own provider entries, as the provider settings resolve it.
struct ByokProviderInput {
  std::string provider_type{};  // "ollama", "claude", "anthropic" or any other
  std::string model{};
  std::string api_key{};  // trimmed before use
  std::string base_url{};
  // Ollama only: `num_ctx`, set when the flag is set and the value is not 0.
  bool local_context_enabled = false;
  std::uint32_t local_context = 0;
  std::optional<std::uint32_t> output_tokens{};
  std::uint32_t context_window = 0;  // 0 keeps the configuration's default
  std::optional<bool> vision{};      // unset keeps the guess from the model id
  // The window the session budgets its context with: the configured one, else a default for the
  // protocol. Not handed to the provider, which keeps its own default when `context_window` is 0.
  std::uint32_t effective_context_window = 0;
};

// The hosted service's signing material of a run: the issued key's id and base64 secret, and this
// installation's device id.
struct SigningMaterial {
  std::string key_id;
  std::string signing_secret;
  std::string device_id;
};

struct SorbelProviderInput {
  std::string model{};
  std::string api_key{};  // trimmed before use
  std::string base_url{};
  std::optional<SigningMaterial> signing{};  // absent: requests go out unsigned, only tagged
  std::optional<std::uint32_t> context_window{};
  std::optional<bool> vision{};
  std::shared_ptr<signer::LastRequestIdSlot> last_request_id{};
  // Copied into the OpenAI-compatible configuration's thinking type ("disabled" for DeepSeek).
  std::optional<std::string> mode{};
};

// "disabled" when the lower-cased model id contains "deepseek", else nothing.
[[nodiscard]] std::optional<std::string> deepseek_mode(std::string_view model);

// `clock` drives every wait and time-out of the built provider.
[[nodiscard]] vintrel::Result<std::shared_ptr<vintrel::kernel::LlmProvider>,
                              vintrel::kernel::ProviderError>
build_byok_provider(
    const ByokProviderInput& input,
    std::shared_ptr<const vintrel::Clock> clock = std::make_shared<const vintrel::RealClock>());

[[nodiscard]] vintrel::Result<std::shared_ptr<vintrel::kernel::LlmProvider>,
                              vintrel::kernel::ProviderError>
build_sorbel_provider(
    const SorbelProviderInput& input,
    std::shared_ptr<const vintrel::Clock> clock = std::make_shared<const vintrel::RealClock>());

}  // namespace kelvane::kernel_host::provider
