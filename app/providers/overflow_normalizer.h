// OverflowErrorNormalizer: the wrapper around every session's model provider that makes a
// context-window overflow reach the kernel in one recognisable form.
//
// Services word an over-long request in many ways, some only in Chinese, and some requests are
// plainly too large before they are sent. The wrapper refuses a request whose size estimate is
// above the inner provider's context window without contacting the service, and gives a 400 or 413
// answer that names the overflow only in Chinese the code "context_length_exceeded", so that the
// kernel's compaction and the host's error classification treat both like any overflow.
//
//   auto inner = OpenAiCompatProvider::create(std::move(config));
//   if (!inner) return Err(inner.error());
//   std::shared_ptr<LlmProvider> provider =
//       std::make_shared<OverflowErrorNormalizer>(std::move(*inner));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/provider.h"
#include "engine/kernel/tool_def.h"

namespace kelvane::kernel_host::provider {

inline constexpr std::string_view kContextLengthExceeded = "context_length_exceeded";

// The request's size in tokens as the pre-flight check sees it: the bytes of every message's text,
// of every tool call's name and arguments plus 20 each, and of every tool definition's name,
// description and compact parameter schema, divided by 3.
[[nodiscard]] std::uint64_t
estimate_request_tokens(std::span<const vintrel::kernel::Message> messages,
                        std::span<const vintrel::kernel::ToolDef> tools);

// `error` with the overflow code when it is a 400 or 413 answer whose text holds one of the
// Chinese overflow phrases and that the kernel would not already recognise by its code or wording;
// otherwise `error` unchanged.
[[nodiscard]] vintrel::kernel::ProviderError
normalize_overflow(vintrel::kernel::ProviderError error);

class OverflowErrorNormalizer final : public vintrel::kernel::LlmProvider {
 public:
  explicit OverflowErrorNormalizer(std::shared_ptr<vintrel::kernel::LlmProvider> inner);

  std::string model_name() const override;
  std::uint32_t context_window() const override;
  // Forwarded: a wrapper that answered the defaults would hide every model's image input and
  // effort levels from the session.
  bool supports_vision() const override;
  std::vector<std::string> effort_levels() const override;
  void bind_session_id(std::string_view session_id) override;
  vintrel::Result<vintrel::kernel::ProviderStream, vintrel::kernel::ProviderError>
  chat_stream(std::span<const vintrel::kernel::Message> messages,
              std::span<const vintrel::kernel::ToolDef> tools,
              const vintrel::kernel::ChatOptions& options,
              const vintrel::CancellationToken& cancel) override;

  [[nodiscard]] const std::shared_ptr<vintrel::kernel::LlmProvider>& inner() const {
    return inner_;
  }

 private:
  std::shared_ptr<vintrel::kernel::LlmProvider> inner_;
};

}  // namespace kelvane::kernel_host::provider
