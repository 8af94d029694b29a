// The account request frame: how every command that calls the account service on behalf of the
// signed-in user obtains the login token, renews it, and ends a sign-in that cannot be renewed.
//
// The frame gets a token (renewing first when none is usable), runs the request with it, and
// when the service refuses the token (a failure text beginning "AUTH_UNAUTHORIZED") renews once
// and repeats the request once with the new token. A sign-in that cannot be recovered gets one
// reaction: the login is cleared, the free slot emptied, every window told
// "auth-session-expired", and the command fails with "登录已过期，请重新登录".
//
//   gui::LoginFrame frame{auth, sorbel, windows, device_id};
//   auto wallet = gui::with_login_jwt<Wallet>(frame, [&](const std::string& token) {
//     return fetch_wallet(token);   // "AUTH_UNAUTHORIZED：登录已失效（401）" on HTTP 401
//   });
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/auth/auth_service.h"
#include "app/kernel_host/events/event_emitter.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::gui {

inline constexpr std::string_view kUnauthorizedMark = "AUTH_UNAUTHORIZED";
inline constexpr vintrel::i18n::UiText kLoginExpired{vintrel::i18n::TextKey::LoginExpired};

// What the frame works with.
struct LoginFrame {
  auth::AuthService& auth;
  sorbel::SorbelService& sorbel;
  events::EventEmitter& windows;
  std::string device_id;
};

// The token to send now, renewed first when none is usable: "未登录" when nobody is signed in,
// `kLoginExpired` (after the expiry reaction) when the renewal signed the user out.
[[nodiscard]] vintrel::Result<std::string, auth::TokenError>
fresh_login_jwt(const LoginFrame& frame);

// Logs out, clears the free slot and emits "auth-session-expired" (null) to every window; each
// step's failure is ignored.
void expire_login_session(const LoginFrame& frame);

// After a refused token: renews it and gives the new one; any outcome but a renewal ends the
// sign-in (`kLoginExpired`).
[[nodiscard]] vintrel::Result<std::string, auth::TokenError>
renew_refused_login(const LoginFrame& frame);

// Whether a request's failure says the token was refused.
[[nodiscard]] inline bool is_unauthorized(std::string_view failure) {
  return failure.starts_with(kUnauthorizedMark);
}

// Runs `request` (token → Result<T, std::string>) at most twice, as the header says. The
// frame's own failures are the texts of `TokenError`.
template <class T, class Request>
[[nodiscard]] vintrel::Result<T, std::string> with_login_jwt(const LoginFrame& frame,
                                                             Request&& request) {
  auto token = fresh_login_jwt(frame);
  if (!token) return vintrel::Err(std::move(token).error().message);
  vintrel::Result<T, std::string> first = request(std::move(*token));
  if (first || !is_unauthorized(first.error())) return first;
  auto renewed = renew_refused_login(frame);
  if (!renewed) return vintrel::Err(std::move(renewed).error().message);
  vintrel::Result<T, std::string> second = request(std::move(*renewed));
  if (second) return second;
  expire_login_session(frame);
  return vintrel::Err(std::string(kLoginExpired));
}

}  // namespace kelvane::gui
