// Which model provider a start request gets (`build_provider_for`) and the fingerprint of every
// provider setting of the request (`provider_build_key`).
//
// A running agent keeps the key it was built with; a later start whose key differs tears that
// agent down and builds a new one, so a change of model, key, slot, signing key, reasoning effort,
// expert, anchor, window, image support or endpoint takes effect at the next turn. The key never
// holds an API key, only `short_key_hash` of it.
//
//   auto built = build_provider_for(request, sorbel);
//   if (!built) return Err(AppError::msg(built.error()));
//   const std::string key = provider_build_key(request);  // "byok|ollama|qwen3|...|k=1a2b3c4d|..."
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/kernel_host/driver/agent_request.h"
#include "app/sorbel/sorbel_signer.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/i18n/texts.h"
#include "engine/kernel/provider.h"
#include "engine/toolkit/result.h"

namespace kelvane::agent_runtime {

using kernel_host::run_prep::AgentRequest;

inline constexpr vintrel::i18n::UiText kEmptySorbelKey{vintrel::i18n::TextKey::EmptySorbelKey};

struct BuiltProvider {
  std::string base_url;  // the endpoint the provider talks to
  std::shared_ptr<vintrel::kernel::LlmProvider> provider;
  // The hosted service's last request id; none for the user's own providers.
  std::shared_ptr<kernel_host::signer::LastRequestIdSlot> last_request_id;
};

// The user's own provider when the request has one, else the hosted service on the request's
// base URL (or the service's own API base with "/v1" when the request's is blank). The error is
// the provider builder's text.
[[nodiscard]] vintrel::Result<BuiltProvider, std::string>
build_provider_for(const AgentRequest& request, std::string_view device_id,
                   sorbel::SorbelService& sorbel);

[[nodiscard]] std::string provider_build_key(const AgentRequest& request);

// The first 8 lower-case hexadecimal digits of the SHA-256 of the trimmed key.
[[nodiscard]] std::string short_key_hash(std::string_view key);

// A hosted start without a key is refused before anything is built.
[[nodiscard]] bool lacks_hosted_key(const AgentRequest& request);

}  // namespace kelvane::agent_runtime
