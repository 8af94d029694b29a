// The two exchanges with the account service: completing a browser login by polling, and renewing
// the account token.
//
// A browser login: the page registers a login session id (`AuthService::register_login`), the user
// signs in in the browser, and the page asks, one call at a time, whether the login finished;
// each ask is one `poll_login_completion`, a POST to the completion endpoint. A call-back link
// only names the session to poll. The answer "pending" (with "transient_error" when the service
// could not be reached) keeps the page polling; "success" has stored the login; "expired" and
// "error" end it.
//
// A renewal: `ensure_fresh_token` holds the account's refresh lock across the whole exchange, so
// at most one runs per process; a renewal that fails for a token already within its expiry
// margin signs the user out.
//
// No text made here holds the token or the free slot's keys: the failure texts name the service's
// answer, never what was sent.
//
//   auth.register_login(sid);
//   LoginPoll poll = auth::poll_login_completion(auth, sid, device_id, clock);
//   if (poll.result.status == "success" && poll.api_key) provision(*poll.api_key, poll.sign_key);
//
//   auto outcome = auth::ensure_fresh_token(auth, device_id);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/auth/auth_service.h"
#include "app/sorbel/slots.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/i18n/text_key.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::auth {

// The login poll's texts for the page, in the interface's language; the two transient ones take
// the failure's detail in their "{}".
inline constexpr vintrel::i18n::TextKey kSessionInvalid =
    vintrel::i18n::TextKey::LoginSessionInvalid;
inline constexpr vintrel::i18n::TextKey kSessionExpired =
    vintrel::i18n::TextKey::LoginSessionExpired;
inline constexpr vintrel::i18n::TextKey kSessionConsumed =
    vintrel::i18n::TextKey::LoginSessionConsumed;
inline constexpr vintrel::i18n::TextKey kCannotReachLogin =
    vintrel::i18n::TextKey::LoginCannotReach;
inline constexpr vintrel::i18n::TextKey kLoginReplyCut = vintrel::i18n::TextKey::LoginReplyCut;

// The answer of one completion poll, as the page receives it.
struct LoginPollResult {
  std::string status;  // "pending", "success", "expired" or "error"
  std::optional<AuthStatus> auth{};
  std::optional<std::string> message{};
  std::optional<std::string> transient_error{};
};

// {"status", "auth", "message"} and "transient_error" only when there is one.
[[nodiscard]] vintrel::json::Json to_json(const LoginPollResult& result);

// What one completion reply said.
struct CompleteOutcome {
  struct Success {
    std::string token;
    std::optional<std::int64_t> expires_at_ms;
    UserProfile user;
    std::string api_key;  // possibly empty
    std::optional<sorbel::SorbelSignKey> sign_key;
  };
  struct Pending {};
  struct Expired {};
  struct Consumed {};
  std::variant<Success, Pending, Expired, Consumed> form;
};

// A JSON integer that fits a signed 64-bit value; none for anything else (a fraction, an
// exponent, an unsigned value above the range, another type).
[[nodiscard]] std::optional<std::int64_t> json_int64(const vintrel::json::Json& value);

[[nodiscard]] vintrel::Result<CompleteOutcome, std::string>
parse_complete_response(std::string_view text);
// The bare payload or the {"code", "msg", "data"} envelope around it.
[[nodiscard]] vintrel::Result<RefreshPayload, std::string>
parse_refresh_response(std::string_view text);
// "signKey" (else "sign_key") of `object`: a key id and a key, both non-empty texts, and an
// optional expiry text (empty when absent).
[[nodiscard]] std::optional<sorbel::SorbelSignKey>
parse_sign_key(const vintrel::json::Json& object);

// One poll: the answer for the page, and for a success, the free slot's API key (only when not
// blank) and signing key.
struct LoginPoll {
  LoginPollResult result;
  std::optional<std::string> api_key{};
  std::optional<sorbel::SorbelSignKey> sign_key{};
};

// Polls the completion of the pending browser login `sid`; a session that is not this process's
// pending login (never registered, replaced, ended, or older than 300 s) is refused without a
// request. Never fails: every failure is inside the answer.
[[nodiscard]] LoginPoll poll_login_completion(AuthService& auth, std::string_view sid,
                                              std::string_view device_id,
                                              const vintrel::Clock& clock);

// The refresh request with `token` (trimmed), bounded by 15 s on `clock`.
[[nodiscard]] vintrel::Result<RefreshPayload, std::string>
refresh_login_token(std::string_view token, std::string_view device_id,
                    const vintrel::Clock& clock);

struct RefreshOutcome {
  enum class Kind : std::uint8_t { NotLoggedIn, Refreshed, Failed, LoggedOut };
  Kind kind = Kind::NotLoggedIn;
  std::optional<sorbel::SorbelSignKey> sign_key{};  // what a `Refreshed` brought
};

// Renews the stored token, valid or not, under the refresh lock. A renewal that fails keeps the
// login (`Failed`) unless the token was within its expiry margin, which signs the user out
// (`LoggedOut`). Fails only when storing the answer or the logout fails.
[[nodiscard]] vintrel::Result<RefreshOutcome, std::string>
ensure_fresh_token(AuthService& auth, std::string_view device_id);

// Stores the signing key a `Refreshed` renewal brought as the free slot's; nothing for any other
// outcome or a renewal without one. A failure is printed ("[auth] 刷新后写入 sign_key 失败：...")
// and changes nothing else.
void persist_refreshed_sign_key(sorbel::SorbelService& sorbel, const RefreshOutcome& refreshed);

}  // namespace kelvane::auth
