// ProviderError: how every failure of a model provider reaches the engine.
//
// A provider returns one when it cannot open a request, and sends one inside an error event when
// an open stream fails. The turn loop decides from its fields whether to retry, wait, compact or
// end the turn.
//
//   ProviderError error{.message = "HTTP 400: prompt is too long", .http_status = 400};
//   if (error.is_context_overflow()) compact_and_retry();
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vintrel::kernel {

struct ProviderError {
  std::string message;  // for the user and the logs
  // A machine code such as "open_timeout", "stream_idle_timeout", "authentication_expired" or the
  // service's own error code.
  std::optional<std::string> code{};
  std::optional<std::uint16_t> http_status{};
  std::optional<std::uint64_t> retry_after{};  // whole seconds the service asked to wait
  std::uint32_t attempts = 0;                  // times the request was sent before giving up
  bool retryable = false;                      // another attempt could succeed

  // True when the service refused the request for exceeding the model's context window.
  [[nodiscard]] bool is_context_overflow() const;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

}  // namespace vintrel::kernel
