/*
 * Turns a resolved provider entry into a ready provider: it picks the engine configuration, copies
 * in the values that are set, moves the clock in last and passes the result of `create` through
 * `wrapped`. A failed `create` comes back as its own error, and a successful one comes back inside
 * the overflow wrapper. The two builders share no state, and each call yields a new provider.
 */
#include "app/providers/provider_build.h"

#include <utility>

#include "app/providers/overflow_normalizer.h"
#include "app/kernel_host/version.h"
#include "engine/capabilities/provider/anthropic.h"
#include "engine/capabilities/provider/ollama.h"
#include "engine/capabilities/provider/openai_compat.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::kernel_host::provider {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::kernel::LlmProvider;
using vintrel::kernel::ProviderError;

using SharedProvider = std::shared_ptr<LlmProvider>;

// A template because each provider's `create` has its own result type. The error is moved out
// unchanged, so no wrapper ever holds a missing provider.
template <class Created>
Result<SharedProvider, ProviderError> wrapped(Created created) {
  if (!created) return Err(std::move(created).error());
  return SharedProvider(std::make_shared<OverflowErrorNormalizer>(std::move(*created)));
}

std::string trimmed(std::string_view text) {
  return std::string(vintrel::utf8::trim(text));
}

}  // namespace

std::optional<std::string> deepseek_mode(std::string_view model) {
  // Lower-casing first makes the match independent of case, and it may sit anywhere in the id:
  // "Vendor/DeepSeek-V3" gives "disabled", "qwen-plus" gives nothing.
  if (vintrel::text::ascii_lower(model).find("deepseek") == std::string::npos) return std::nullopt;
  return std::string("disabled");
}

Result<SharedProvider, ProviderError>
build_byok_provider(const ByokProviderInput& input, std::shared_ptr<const vintrel::Clock> clock) {
  const std::string agent = user_agent();

  if (input.provider_type == "ollama") {
    vintrel::provider::OllamaConfig config(input.base_url, input.model);
    config.api_key = trimmed(input.api_key);
    // Copying a 0 would overwrite the configuration's own default, so it is skipped.
    if (input.context_window != 0) config.context_window = input.context_window;
    config.num_predict = input.output_tokens;
    if (input.vision) config.supports_vision = *input.vision;
    // Both conditions are needed: a ticked flag with the number still 0 leaves `num_ctx` unset, as
    // does a number with the flag off.
    if (input.local_context_enabled && input.local_context != 0) {
      config.num_ctx = input.local_context;
    }
    config.idle_timeout = kSessionStreamTimeout;
    config.first_chunk_timeout = kSessionStreamTimeout;
    config.user_agent = agent;
    config.clock = std::move(clock);
    return wrapped(vintrel::provider::OllamaProvider::create(std::move(config)));
  }

  if (input.provider_type == "claude" || input.provider_type == "anthropic") {
    // Trimming only decides whether the URL is blank, so an entry of spaces counts as missing too.
    const std::string base = vintrel::utf8::trim(input.base_url).empty()
                                 ? std::string(kAnthropicPublicBaseUrl)
                                 : input.base_url;
    vintrel::provider::AnthropicConfig config(trimmed(input.api_key), base, input.model);
    config.user_agent = agent;
    config.idle_timeout = kSessionStreamTimeout;
    config.first_chunk_timeout = kSessionStreamTimeout;
    if (input.context_window != 0) config.context_window = input.context_window;
    // Assigned only when set, so an entry without an output limit keeps the configuration's
    // default.
    if (input.output_tokens) config.max_tokens = *input.output_tokens;
    config.clock = std::move(clock);
    return wrapped(vintrel::provider::AnthropicProvider::create(std::move(config)));
  }

  // There is no check of the type here: every word not matched above, an empty one included, is
  // built as an OpenAI-compatible service.
  vintrel::provider::OpenAiCompatConfig config(trimmed(input.api_key), input.base_url, input.model);
  config.user_agent = agent;
  config.max_tokens = input.output_tokens;
  if (input.context_window != 0) config.context_window = input.context_window;
  if (input.vision) config.supports_vision = *input.vision;
  config.idle_timeout = kSessionStreamTimeout;
  config.first_chunk_timeout = kSessionStreamTimeout;
  config.clock = std::move(clock);
  return wrapped(vintrel::provider::OpenAiCompatProvider::create(std::move(config)));
}

Result<SharedProvider, ProviderError>
build_sorbel_provider(const SorbelProviderInput& input,
                      std::shared_ptr<const vintrel::Clock> clock) {
  vintrel::provider::OpenAiCompatConfig config(trimmed(input.api_key), input.base_url, input.model);
  // Absent and 0 both mean unknown and give 1,000,000, so the wrapper's size check still has a
  // window to compare with.
  config.context_window = input.context_window && *input.context_window != 0
                              ? *input.context_window
                              : kSorbelDefaultContextWindow;
  config.user_agent = user_agent();
  if (input.vision) config.supports_vision = *input.vision;
  if (input.mode) config.thinking_type = *input.mode;
  config.idle_timeout = kSessionStreamTimeout;
  config.first_chunk_timeout = kSessionStreamTimeout;

  std::optional<signer::DesktopSorbelSigner> desktop_signer;
  if (input.signing) {
    // The signer takes a copy of `clock`, so this must stay above the line that moves `clock` into
    // the configuration; after that move the signer would get a null pointer.
    desktop_signer.emplace(input.signing->key_id, input.signing->signing_secret,
                           input.signing->device_id, std::string(signer::kSorbelChatPath), clock);
  }
  // The tagger is installed even when `desktop_signer` is empty, which is how an unsigned request
  // still gets its id.
  config.signer =
      std::make_shared<signer::SbRequestIdTagger>(std::move(desktop_signer), input.last_request_id);
  config.clock = std::move(clock);
  return wrapped(vintrel::provider::OpenAiCompatProvider::create(std::move(config)));
}

}  // namespace kelvane::kernel_host::provider
