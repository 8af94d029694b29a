#include "engine/kernel/provider_error.h"
#include "engine/toolkit/text.h"

#include <array>
#include <string_view>

namespace vintrel::kernel {
namespace {

using text::ascii_lower;

constexpr std::array<std::string_view, 2> kOverflowCodes = {
    "context_length_exceeded",
    "string_above_max_length",
};

// Phrases services use in a 400 answer to a request longer than the context window. The last one
// keeps its trailing space: it is followed by the model name.
constexpr std::array<std::string_view, 9> kOverflowPhrases = {
    "context length",        "context window",        "maximum context",
    "prompt is too long",    "reduce the length",     "too many tokens",
    "range of input length", "maximum prompt length", "too large for model with ",
};

constexpr std::uint16_t kBadRequest = 400;
constexpr std::uint16_t kPayloadTooLarge = 413;

}  // namespace

bool ProviderError::is_context_overflow() const {
  if (code) {
    const std::string lowered = ascii_lower(*code);
    for (std::string_view overflow : kOverflowCodes) {
      if (lowered == overflow) return true;
    }
  }
  if (!http_status) return false;
  if (*http_status != kBadRequest) return *http_status == kPayloadTooLarge;
  const std::string lowered = ascii_lower(message);
  for (std::string_view phrase : kOverflowPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vintrel::kernel
