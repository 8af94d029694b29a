/*
 * Sorts a failure by trying rules from the most exact to the vaguest: a known code, known message
 * texts, the head of a tag, a numeric code and last the HTTP status. classify takes the code from
 * its argument or else from the tag that bracket_code cuts out of the message. The first rule that
 * matches wins, so moving one changes results. The tables are constant and no state is kept;
 * as_str gives the category its text.
 */
#include "app/kernel_host/events/error_class.h"

#include <algorithm>
#include <array>
#include <string>

namespace kelvane::error_class {
namespace {

using C = ErrorCategory;

// Indexed by the numeric value of ErrorCategory, so the order must follow the enumeration:
// RateLimited = 17 reads the eighteenth entry, "rate_limited". "unknown" must stay last, because
// as_str falls back to the last entry.
constexpr std::array<std::string_view, 21> kNames = {
    "auth_expired",
    "client_upgrade_required",
    "key_disabled",
    "key_invalid",
    "account_restricted",
    "free_quota_exhausted",
    "plan_quota_exhausted",
    "balance_insufficient",
    "team_quota_exhausted",
    "team_model_quota_exhausted",
    "team_model_forbidden",
    "team_suspended",
    "team_account_disabled",
    "model_unavailable",
    "context_too_long",
    "content_blocked",
    "request_invalid",
    "rate_limited",
    "service_busy",
    "service_error",
    "unknown",
};

// A known code and its category under each access mode, in the enumeration's order.
struct KnownCode {
  std::string_view code;
  // For "invalid_api_key" the three columns read AuthExpired for Account, KeyInvalid for
  // ServiceKey and Unknown for OwnProvider.
  std::array<C, 3> by_mode;
};

constexpr KnownCode same(std::string_view code, C category) {
  return {code, {category, category, category}};
}

// "InvalidParameter" depends on the message and is decided apart.
constexpr std::array<KnownCode, 21> kKnownCodes = {{
    {"access_denied", {C::AccountRestricted, C::AccountRestricted, C::Unknown}},
    same("missing model", C::RequestInvalid),
    same("team_suspended", C::TeamSuspended),
    same("content_filter", C::ContentBlocked),
    {"invalid_api_key", {C::AuthExpired, C::KeyInvalid, C::Unknown}},
    same("model_not_found", C::ModelUnavailable),
    {"api_key_disabled", {C::KeyDisabled, C::KeyDisabled, C::Unknown}},
    same("payment_required", C::BalanceInsufficient),
    same("api_key_suspended", C::BalanceInsufficient),
    same("upstream_overloaded", C::ServiceBusy),
    same("Throttling.RateQuota", C::RateLimited),
    same("insufficient_balance", C::BalanceInsufficient),
    same("no_available_provider", C::ServiceBusy),
    same("team_model_not_allowed", C::TeamModelForbidden),
    same("context_length_exceeded", C::ContextTooLong),
    {"invalid_client_signature", {C::ClientUpgradeRequired, C::ClientUpgradeRequired, C::Unknown}},
    same("team_model_quota_exceeded", C::TeamModelQuotaExhausted),
    same("Throttling.AllocationQuota", C::FreeQuotaExhausted),
    same("team_member_quota_exceeded", C::TeamQuotaExhausted),
    same("billing_hard_limit_reached", C::BalanceInsufficient),
    same("team_member_account_disabled", C::TeamAccountDisabled),
}};

constexpr std::string_view kInvalidParameter = "InvalidParameter";
constexpr std::string_view kTokenLengthExceeded = "token length exceed";
constexpr std::string_view kPlanQuotaText = "You exceeded your current quota";
constexpr std::string_view kLowBalanceText = "Free quota exhausted and balance too low";
constexpr std::string_view kHttpPrefix = "HTTP ";

constexpr std::array<std::string_view, 4> kServiceErrorCodes = {"100100", "100003", "100004",
                                                                "900000"};
constexpr std::string_view kAuthExpiredCode = "100105";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// Empty text is not a number; otherwise "HTTP : " would pass as a status prefix.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lowers only A to Z, so the locale plays no part and UTF-8 bytes pass unchanged. lower_needle
// must already be in lower case, or it can never match.
bool contains_ascii_lowered(std::string_view text, std::string_view lower_needle) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lowered.find(lower_needle) != std::string::npos;
}

// Used as an index into by_mode, so the modes must keep the values 0 to 2, and a fourth mode needs
// a fourth column in every row.
std::size_t mode_index(AccessMode mode) {
  return static_cast<std::size_t>(mode);
}

}  // namespace

std::string_view as_str(ErrorCategory category) {
  const auto index = static_cast<std::size_t>(category);
  return index < kNames.size() ? kNames[index] : kNames.back();
}

// Both views point into the message's characters and must not outlive them.
std::optional<std::pair<std::string_view, std::string_view>>
bracket_code(std::string_view message) {
  std::string_view text = trim_start(message);
  if (text.size() >= kHttpPrefix.size() && text.starts_with(kHttpPrefix)) {
    // In "HTTP 401: [a/b] text" the colon is at 8, positions 5 to 7 are digits, and reading goes
    // on at 10. If that part is not a number, the prefix stays and the message counts as untagged.
    const std::size_t colon = text.find(": ", kHttpPrefix.size());
    if (colon != std::string_view::npos &&
        all_digits(text.substr(kHttpPrefix.size(), colon - kHttpPrefix.size()))) {
      text = trim_start(text.substr(colon + 2));
    }
  }
  if (!text.starts_with('[')) return std::nullopt;
  const std::size_t close = text.find(']');
  // "[]" has close at 1 and holds no code; "[x]", with close at 2, is the shortest tag accepted.
  if (close == std::string_view::npos || close < 2) return std::nullopt;
  const std::string_view content = text.substr(1, close - 1);
  // Only the first slash splits: "[a/b/c]" gives "a" and "b/c".
  const std::size_t slash = content.find('/');
  if (slash == std::string_view::npos) return std::pair{content, content};
  return std::pair{content.substr(0, slash), content.substr(slash + 1)};
}

ErrorCategory classify(AccessMode mode, std::optional<std::uint16_t> http_status,
                       std::optional<std::string_view> code, std::string_view message) {
  const auto tag = bracket_code(message);
  std::optional<std::string_view> effective;
  // A code given by the caller beats the tag, and an empty one counts as absent. Of a tag the tail
  // is looked up, so "[invalid_request_error/invalid_api_key]" is treated as "invalid_api_key".
  if (code && !code->empty()) {
    effective = *code;
  } else if (tag) {
    effective = tag->second;
  }
  const bool own = mode == AccessMode::OwnProvider;

  if (effective) {
    if (*effective == kInvalidParameter) {
      return contains_ascii_lowered(message, kTokenLengthExceeded) ? C::ContextTooLong
                                                                   : C::RequestInvalid;
    }
    // The match is exact and case-sensitive, and it is final even when the answer is Unknown:
    // "access_denied" under OwnProvider with status 402 stays Unknown and never reaches the status
    // rules.
    for (const KnownCode& known : kKnownCodes) {
      if (known.code == *effective) return known.by_mode[mode_index(mode)];
    }
  }

  if (!own) {
    const auto says = [&](std::string_view text) {
      return (effective && effective->starts_with(text)) ||
             message.find(text) != std::string_view::npos;
    };
    // Must run before the "insufficient_quota" rule below: "[insufficient_quota] You exceeded your
    // current quota" is a plan quota here and would otherwise become BalanceInsufficient.
    if (says(kPlanQuotaText)) return C::PlanQuotaExhausted;
    if (says(kLowBalanceText)) return C::BalanceInsufficient;
  }

  if (effective && tag) {
    const std::string_view head = tag->first;
    // Requiring the code to equal the head limits this to failures that name nothing more
    // specific; a different tail or caller code skips the rule.
    if (head == "invalid_request_error" && *effective == head && !own && http_status &&
        (*http_status == 400 || *http_status == 401)) {
      return C::AuthExpired;
    }
    if (head == "insufficient_quota" && !own) return C::BalanceInsufficient;
  }

  // A numeric code settles the category whatever the HTTP status: an unlisted "123456" with status
  // 402 is ServiceBusy, not BalanceInsufficient.
  if (effective && all_digits(*effective)) {
    if (*effective == kAuthExpiredCode) return C::AuthExpired;
    if (std::find(kServiceErrorCodes.begin(), kServiceErrorCodes.end(), *effective) !=
        kServiceErrorCodes.end()) {
      return C::ServiceError;
    }
    return C::ServiceBusy;
  }

  // Reached only when neither code nor text decided. A 401 or 403 from the user's own provider
  // says nothing about the hosted login, so it stays Unknown.
  if (!http_status) return C::Unknown;
  switch (*http_status) {
  case 401:
  case 403: return own ? C::Unknown : C::AuthExpired;
  case 402: return C::BalanceInsufficient;
  case 429: return C::ServiceBusy;
  case 502: return C::ServiceError;
  default: return C::Unknown;
  }
}

}  // namespace kelvane::error_class
