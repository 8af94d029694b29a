#include "app/providers/overflow_normalizer.h"

#include <array>
#include <utility>

#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"

namespace kelvane::kernel_host::provider {
namespace {

using vintrel::Err;
using vintrel::kernel::ProviderError;

constexpr std::uint64_t kToolCallOverheadBytes = 20;
constexpr std::uint64_t kBytesPerToken = 3;
constexpr std::uint16_t kBadRequest = 400;
constexpr std::uint16_t kPayloadTooLarge = 413;

constexpr std::array<std::string_view, 5> kChineseOverflowPhrases = {
    "上下文窗口", "上下文长度", "超出上下文", "超过上下文", "上下文上限",
};

bool names_overflow_in_chinese(std::string_view message) {
  for (std::string_view phrase : kChineseOverflowPhrases) {
    if (message.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// Whether the kernel already knows this error for an overflow by its code or its wording. The
// kernel takes every 413 for an overflow by status alone, so the question is asked of the error as
// a 400: otherwise a 413 that names the overflow only in Chinese would keep the service's own code
// and the host's classification, which reads the code, would miss it.
bool kernel_recognises(const ProviderError& error) {
  ProviderError as_bad_request = error;
  as_bad_request.http_status = kBadRequest;
  return as_bad_request.is_context_overflow();
}

}  // namespace

std::uint64_t estimate_request_tokens(std::span<const vintrel::kernel::Message> messages,
                                      std::span<const vintrel::kernel::ToolDef> tools) {
  std::uint64_t bytes = 0;
  for (const auto& message : messages) {
    bytes += message.text.size();
    for (const auto& call : message.tool_calls) {
      bytes += call.name.size() + call.arguments.size() + kToolCallOverheadBytes;
    }
  }
  for (const auto& tool : tools) {
    bytes +=
        tool.name.size() + tool.description.size() + vintrel::json::dump(*tool.parameters).size();
  }
  return bytes / kBytesPerToken;
}

ProviderError normalize_overflow(ProviderError error) {
  if (!error.http_status) return error;
  if (*error.http_status != kBadRequest && *error.http_status != kPayloadTooLarge) return error;
  if (kernel_recognises(error) || !names_overflow_in_chinese(error.message)) return error;
  error.code = std::string(kContextLengthExceeded);
  return error;
}

OverflowErrorNormalizer::OverflowErrorNormalizer(
    std::shared_ptr<vintrel::kernel::LlmProvider> inner)
    : inner_(std::move(inner)) {}

std::string OverflowErrorNormalizer::model_name() const {
  return inner_->model_name();
}

std::uint32_t OverflowErrorNormalizer::context_window() const {
  return inner_->context_window();
}

bool OverflowErrorNormalizer::supports_vision() const {
  return inner_->supports_vision();
}

std::vector<std::string> OverflowErrorNormalizer::effort_levels() const {
  return inner_->effort_levels();
}

void OverflowErrorNormalizer::bind_session_id(std::string_view session_id) {
  inner_->bind_session_id(session_id);
}

vintrel::Result<vintrel::kernel::ProviderStream, ProviderError>
OverflowErrorNormalizer::chat_stream(std::span<const vintrel::kernel::Message> messages,
                                     std::span<const vintrel::kernel::ToolDef> tools,
                                     const vintrel::kernel::ChatOptions& options,
                                     const vintrel::CancellationToken& cancel) {
  // A window of 0 means the provider does not know it: no estimate can refuse anything then.
  const std::uint32_t window = inner_->context_window();
  if (window != 0) {
    const std::uint64_t estimate = estimate_request_tokens(messages, tools);
    if (window < estimate) {
      return Err(ProviderError{
          .message = vintrel::i18n::t_format(vintrel::i18n::TextKey::ContextOverflow,
                                             {std::to_string(estimate), std::to_string(window)}),
          .code = std::string(kContextLengthExceeded),
          .http_status = kBadRequest,
      });
    }
  }
  auto stream = inner_->chat_stream(messages, tools, options, cancel);
  if (!stream) return Err(normalize_overflow(std::move(stream).error()));
  return stream;
}

}  // namespace kelvane::kernel_host::provider
