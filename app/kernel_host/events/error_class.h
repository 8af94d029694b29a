// Sorts a failed model request into one `ErrorCategory`, so that the front end can explain it (an
// expired login, an exhausted quota, a busy service) and telemetry can count failures by kind.
//
// The rules know the codes and messages of the hosted model service and of several provider
// gateways. Whether an account problem applies depends on how the session reaches its model, its
// `AccessMode`: a rejected key of the user's own provider is not the hosted account's login.
//
//   ErrorCategory category = error_class::classify(AccessMode::Account, 401, std::nullopt,
//                                                  "HTTP 401: [invalid_request_error] bad token");
//   payload["category"] = as_str(category);  // "auth_expired"
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kelvane::error_class {

enum class ErrorCategory : std::uint8_t {
  AuthExpired = 0,
  ClientUpgradeRequired = 1,
  KeyDisabled = 2,
  KeyInvalid = 3,
  AccountRestricted = 4,
  FreeQuotaExhausted = 5,
  PlanQuotaExhausted = 6,
  BalanceInsufficient = 7,
  TeamQuotaExhausted = 8,
  TeamModelQuotaExhausted = 9,
  TeamModelForbidden = 10,
  TeamSuspended = 11,
  TeamAccountDisabled = 12,
  ModelUnavailable = 13,
  ContextTooLong = 14,
  ContentBlocked = 15,
  RequestInvalid = 16,
  RateLimited = 17,
  ServiceBusy = 18,
  ServiceError = 19,
  Unknown = 20,
};

// How a session reaches its model.
enum class AccessMode : std::uint8_t {
  Account = 0,      // the hosted service on its free tier (or none), with the signed-in account
  ServiceKey = 1,   // the hosted service on its pro or team tier, with a service key
  OwnProvider = 2,  // a provider configured with the user's own key
};

// "auth_expired", "client_upgrade_required", ... "unknown".
[[nodiscard]] std::string_view as_str(ErrorCategory category);

// The (head, tail) of a leading "[head/tail]" or "[code]" tag of a message, after an optional
// "HTTP <digits>: " prefix; for "[code]" both are the code. None without such a tag.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>>
bracket_code(std::string_view message);

// The category of one failure. Pure; never fails.
[[nodiscard]] ErrorCategory classify(AccessMode mode, std::optional<std::uint16_t> http_status,
                                     std::optional<std::string_view> code,
                                     std::string_view message);

}  // namespace kelvane::error_class
