// The connection test of a user model provider, run before it is saved: one request to the
// endpoint chosen by the provider's protocol tells whether the address and key work and, for
// OpenAI-compatible and Ollama endpoints, which models it offers.
//
// Every outcome is a `TestResult` with a Chinese message for the user; nothing is written. A
// masked key from the settings screen borrows the stored key of the same provider only while the
// base URL is the stored one, so editing the URL can never send a saved key to another host.
//
//   TestResult result = provider_test::provider_test(dto, std::string("my-ollama"));
//   if (result.ok) offer(result.models);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/providers/dto.h"
#include "app/sorbel/model_info.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::provider_test {

inline constexpr std::chrono::seconds kProbeTimeout{15};
inline constexpr std::chrono::seconds kRunningModelsTimeout{5};

struct TestResult {
  bool ok = false;
  std::optional<std::uint16_t> status{};  // none: no reply, or no request sent
  std::string message;
  std::vector<sorbel::ModelInfo> models{};  // empty unless `ok`

  friend bool operator==(const TestResult&, const TestResult&) = default;
};

struct ProbeTarget {
  std::string method;  // "GET" or "POST"
  std::string url;
};

// "claude": POST base/v1/messages; "ollama": GET base/api/tags; anything else: GET base/models.
// The protocol is compared exactly; trailing "/" of the base are dropped.
[[nodiscard]] ProbeTarget probe_url(std::string_view protocol, std::string_view base_url);

// The models of a probe reply: none for "claude", the Ollama list for "ollama", the
// OpenAI-style "data" list otherwise.
[[nodiscard]] vintrel::Result<std::vector<sorbel::ModelInfo>, std::string>
parse_probe_models(std::string_view protocol, std::string_view body);

// {"models": [...]} of Ollama's /api/tags; "响应缺少 models 数组" without the array.
[[nodiscard]] vintrel::Result<std::vector<sorbel::ModelInfo>, std::string>
parse_ollama_models_body(std::string_view body);

// Sets `context_len` of every listed model that Ollama's /api/ps reply names with a context
// length from 1 to 2^32 - 1; an unreadable reply changes nothing.
void apply_ollama_runtime_windows(std::vector<sorbel::ModelInfo>& models, std::string_view body);

// Tests `dto` as currently edited; `name` is the stored provider's id when an existing one is
// being edited.
[[nodiscard]] TestResult
provider_test(providers::ProviderDto dto, const std::optional<std::string>& name,
              const vintrel::Clock& clock = vintrel::Clock::real(),
              const vintrel::CancellationToken& cancel = vintrel::CancellationToken::never());

// The four keys in their fixed order, always written.
[[nodiscard]] vintrel::json::Json to_json(const TestResult& result);

}  // namespace kelvane::provider_test
