/*
 * Supplies the login token that with_login_jwt sends: fresh_login_jwt before the first request,
 * renew_refused_login after a refusal. Both renew through ensure_fresh_token, store the signing
 * key the renewal brought, and only then read the token back from the account service.
 */
#include "app/lib/command_helpers/login_frame.h"

#include "app/auth/login_exchange.h"
#include "app/frontend_events/event_names.h"
#include "engine/toolkit/json.h"

namespace kelvane::gui {
namespace {

using Kind = auth::RefreshOutcome::Kind;
using vintrel::Err;

vintrel::Err<auth::TokenError> failure(std::string text) {
  return Err(auth::TokenError{std::move(text)});
}

vintrel::Err<auth::TokenError> expired(const LoginFrame& frame) {
  expire_login_session(frame);
  return failure(std::string(kLoginExpired));
}

}  // namespace

vintrel::Result<std::string, auth::TokenError> fresh_login_jwt(const LoginFrame& frame) {
  if (auto token = frame.auth.access_token()) return std::move(*token);
  auto outcome = auth::ensure_fresh_token(frame.auth, frame.device_id);
  // The failures differ in effect: an error or a user who is not logged in only yields a text and
  // leaves the stored login alone, while LoggedOut also runs the expiry reaction.
  if (!outcome) return failure(std::move(outcome).error());
  if (outcome->kind == Kind::NotLoggedIn) return failure(std::string(auth::kSignedOut));
  if (outcome->kind == Kind::LoggedOut) return expired(frame);
  auth::persist_refreshed_sign_key(frame.sorbel, *outcome);
  return frame.auth.access_token();
}

// The event goes out last, so a window reacting to it does so after the login and the free slot
// have been dealt with.
void expire_login_session(const LoginFrame& frame) {
  (void)frame.auth.logout();
  (void)frame.sorbel.clear_free();
  (void)frame.windows.emit_to_all(frontend_events::kAuthSessionExpired,
                                  vintrel::json::Json(nullptr));
}

vintrel::Result<std::string, auth::TokenError> renew_refused_login(const LoginFrame& frame) {
  // Whatever kept the renewal from succeeding (a service error included), the sign-in has ended.
  auto outcome = auth::ensure_fresh_token(frame.auth, frame.device_id);
  if (!outcome || outcome->kind != Kind::Refreshed) return expired(frame);
  auth::persist_refreshed_sign_key(frame.sorbel, *outcome);
  auto token = frame.auth.access_token();
  if (!token) return failure(std::string(kLoginExpired));
  return std::move(*token);
}

}  // namespace kelvane::gui
