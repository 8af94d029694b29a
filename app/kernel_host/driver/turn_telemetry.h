// TurnTelemetry: what the driver adds to the session's telemetry turn row once a turn ends. The
// turn's last provider error (or, when the turn stopped on a rate limit, the server's rate-limit
// message) is classified and attached to the row, and so are the retries the turn spent. Nothing
// is attached when this process recorded no turn for the session.
//
//   TurnTelemetry telemetry(session_id, AccessMode::OwnProvider);
//   telemetry.observe(event);  // for every kernel event, before it is mapped
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/kernel_host/events/error_class.h"
#include "engine/kernel/event.h"

namespace kelvane::driver {

class TurnTelemetry {
 public:
  TurnTelemetry(std::string session_id, error_class::AccessMode provider_kind)
      : session_id_(std::move(session_id)), provider_kind_(provider_kind) {}

  void observe(const vintrel::kernel::AgentEvent& event);

 private:
  struct Failure {
    std::string message;
    std::optional<std::uint16_t> http_status;
    std::optional<std::string> code;
  };

  void turn_complete(vintrel::kernel::StopReason stop_reason);

  std::string session_id_;
  error_class::AccessMode provider_kind_;
  std::optional<Failure> provider_error_;
  std::optional<Failure> rate_limited_;
  std::uint32_t retries_ = 0;
  std::optional<std::uint64_t> first_budget_secs_;
  std::uint64_t last_budget_secs_ = 0;
};

}  // namespace kelvane::driver
