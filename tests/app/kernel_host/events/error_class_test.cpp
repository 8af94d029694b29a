/*
 * Checks how a provider failure is reduced to one ErrorCategory. classify takes the access mode,
 * an optional HTTP status, an optional error code and the message; when the code is absent or
 * empty it falls back on the tag that bracket_code reads from the start of the message. A
 * recognised code or quota text outranks the bare status, so the tables pair the same status with
 * different codes, texts and modes to pin that precedence.
 */
#include "app/kernel_host/events/error_class.h"

#include <gtest/gtest.h>

namespace kelvane::error_class {
namespace {

using Status = std::optional<std::uint16_t>;
using Code = std::optional<std::string_view>;

constexpr AccessMode kAccount = AccessMode::Account;
constexpr AccessMode kKey = AccessMode::ServiceKey;
constexpr AccessMode kOwn = AccessMode::OwnProvider;

// These texts reach the front end as the category member of the agent-error payload, so changing
// one changes what the front end receives.
TEST(ErrorClassTest, CategoriesHaveTheirTexts) {
  EXPECT_EQ(as_str(ErrorCategory::AuthExpired), "auth_expired");
  EXPECT_EQ(as_str(ErrorCategory::TeamModelQuotaExhausted), "team_model_quota_exhausted");
  EXPECT_EQ(as_str(ErrorCategory::ServiceError), "service_error");
  EXPECT_EQ(as_str(ErrorCategory::Unknown), "unknown");
}

// Leading spaces and an "HTTP <digits>:" prefix are skipped before the tag is looked for. The tag
// is split at its first slash, so [a/b/c] gives "a" and "b/c"; without a slash both halves hold
// the whole tag.
TEST(ErrorClassTest, BracketCodeReadsTheLeadingTag) {
  using Pair = std::optional<std::pair<std::string_view, std::string_view>>;
  struct Case {
    std::string_view message;
    // An empty optional means no usable tag: none at the start, an unclosed bracket, or nothing
    // between the brackets.
    Pair expected;
  };
  const Case cases[] = {
      {"[team_member/team_member_quota_exceeded] over",
       Pair{{"team_member", "team_member_quota_exceeded"}}},
      {"  HTTP 401: [invalid_request_error] bad",
       Pair{{"invalid_request_error", "invalid_request_error"}}},
      {"HTTP 4x1: [invalid_request_error] bad", std::nullopt},  // prefix kept: no tag at the start
      {"HTTP : [a] b", std::nullopt},                           // no digits
      {"[] empty", std::nullopt},
      {"[unclosed", std::nullopt},
      {"no tag", std::nullopt},
      {"[a/b/c] x", Pair{{"a", "b/c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(bracket_code(c.message), c.expected);
  }
}

TEST(ErrorClassTest, ProviderFailuresClassifyByTheRules) {
  struct Case {
    std::string_view name;
    // The mode can change the answer for identical input: 401 with invalid_api_key is AuthExpired
    // for an account, KeyInvalid for a service key and Unknown for the user's own provider.
    AccessMode mode;
    // The status decides only when nothing more specific matches. Code 100105 gives AuthExpired
    // even with status 200, and code 123 gives ServiceBusy although a bare 401 would give
    // AuthExpired.
    Status status;
    // An empty string counts as no code, so "" with the message "[content_filter] no" is
    // classified by the tag. Codes are matched with case: INVALID_API_KEY is not recognised.
    Code code;
    // Rows whose message plays no part use "x", which holds neither a tag nor a quota text. For
    // InvalidParameter the message does matter: it separates ContextTooLong from RequestInvalid.
    std::string_view message;
    ErrorCategory expected;
  };
  using C = ErrorCategory;
  // The same quota text at 429 is PlanQuotaExhausted for a service key but ServiceBusy for the own
  // provider, where the text is ignored and the status decides. The invalid_request_error tag
  // means AuthExpired only alongside 401 or 403; with 500 the result is Unknown.
  const Case cases[] = {
      // Known codes, by access mode.
      {"invalid key, account", kAccount, 401, "invalid_api_key", "x", C::AuthExpired},
      {"invalid key, service key", kKey, 401, "invalid_api_key", "x", C::KeyInvalid},
      {"invalid key, own provider", kOwn, 401, "invalid_api_key", "x", C::Unknown},
      {"access denied, own", kOwn, 403, "access_denied", "x", C::Unknown},
      {"access denied, key", kKey, 403, "access_denied", "x", C::AccountRestricted},
      {"disabled key", kAccount, std::nullopt, "api_key_disabled", "x", C::KeyDisabled},
      {"signature", kKey, 400, "invalid_client_signature", "x", C::ClientUpgradeRequired},
      {"suspended key", kOwn, 402, "api_key_suspended", "x", C::BalanceInsufficient},
      {"rate quota", kOwn, 429, "Throttling.RateQuota", "x", C::RateLimited},
      {"allocation quota", kAccount, 429, "Throttling.AllocationQuota", "x", C::FreeQuotaExhausted},
      {"missing model", kAccount, 400, "missing model", "x", C::RequestInvalid},
      {"model not found", kOwn, 404, "model_not_found", "x", C::ModelUnavailable},
      {"context", kOwn, 400, "context_length_exceeded", "x", C::ContextTooLong},
      {"content filter", kAccount, 400, "content_filter", "x", C::ContentBlocked},
      {"overloaded", kAccount, 503, "upstream_overloaded", "x", C::ServiceBusy},
      {"team model", kKey, 403, "team_model_not_allowed", "x", C::TeamModelForbidden},
      {"team model quota", kKey, 429, "team_model_quota_exceeded", "x", C::TeamModelQuotaExhausted},
      {"team disabled", kKey, 403, "team_member_account_disabled", "x", C::TeamAccountDisabled},
      {"team suspended", kKey, 403, "team_suspended", "x", C::TeamSuspended},
      {"billing limit", kOwn, 400, "billing_hard_limit_reached", "x", C::BalanceInsufficient},
      {"case matters", kAccount, std::nullopt, "INVALID_API_KEY", "x", C::Unknown},
      {"invalid parameter, long", kOwn, 400, "InvalidParameter",
       "Range of input TOKEN LENGTH EXCEEDED", C::ContextTooLong},
      {"invalid parameter", kOwn, 400, "InvalidParameter", "bad value", C::RequestInvalid},
      // The code from the message's tag.
      {"tag tail", kAccount, 429, std::nullopt, "[team_member/team_member_quota_exceeded] over",
       C::TeamQuotaExhausted},
      {"empty code uses the tag", kAccount, 400, "", "[content_filter] no", C::ContentBlocked},
      // Quota texts, not for the user's own provider.
      {"plan quota", kKey, 429, std::nullopt, "You exceeded your current quota, please check",
       C::PlanQuotaExhausted},
      {"plan quota, own", kOwn, 429, std::nullopt, "You exceeded your current quota",
       C::ServiceBusy},
      {"low balance", kAccount, 403, std::nullopt, "Free quota exhausted and balance too low",
       C::BalanceInsufficient},
      // Tag heads.
      {"auth tag 401", kAccount, 401, std::nullopt,
       "HTTP 401: [invalid_request_error] token expired", C::AuthExpired},
      {"auth tag 401, own", kOwn, 401, std::nullopt,
       "HTTP 401: [invalid_request_error] token expired", C::Unknown},
      {"auth tag 403", kAccount, 403, std::nullopt, "[invalid_request_error] token",
       C::AuthExpired},
      {"auth tag 500", kAccount, 500, std::nullopt, "[invalid_request_error] token", C::Unknown},
      {"insufficient quota tag", kKey, 429, std::nullopt, "[insufficient_quota/xyz] no",
       C::BalanceInsufficient},
      // Numeric service codes.
      {"numeric auth", kOwn, 200, "100105", "x", C::AuthExpired},
      {"numeric service error", kAccount, std::nullopt, "900000", "x", C::ServiceError},
      {"numeric other", kAccount, 401, "123", "x", C::ServiceBusy},
      {"numeric tag", kAccount, std::nullopt, std::nullopt, "[100003] boom", C::ServiceError},
      // HTTP status.
      {"429 is busy", kAccount, 429, std::nullopt, "slow down", C::ServiceBusy},
      {"401", kKey, 401, std::nullopt, "nope", C::AuthExpired},
      {"403 own", kOwn, 403, std::nullopt, "nope", C::Unknown},
      {"402", kOwn, 402, std::nullopt, "pay", C::BalanceInsufficient},
      {"502", kOwn, 502, std::nullopt, "gateway", C::ServiceError},
      {"500", kAccount, 500, std::nullopt, "oops", C::Unknown},
      {"no status", kAccount, std::nullopt, std::nullopt, "oops", C::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the texts makes a failed row print readable category names rather than raw enum
    // values.
    EXPECT_EQ(as_str(classify(c.mode, c.status, c.code, c.message)), as_str(c.expected));
  }
}

}  // namespace
}  // namespace kelvane::error_class
