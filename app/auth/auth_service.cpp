#include "app/auth/auth_service.h"

namespace kelvane::auth {
namespace {

vintrel::Err<std::string> signed_out() {
  return vintrel::Err(std::string(kSignedOut));
}

}  // namespace

std::optional<std::string> signed_in_user_id(AuthService& auth) {
  auto status = auth.status();
  if (!status || !status->user) return std::nullopt;
  return status->user->id;
}

vintrel::Result<AuthStatus, std::string> SignedOutAuth::status() {
  return AuthStatus{};
}

std::optional<std::string> SignedOutAuth::peek_access_token() {
  return std::nullopt;
}

vintrel::Result<bool, std::string> SignedOutAuth::is_locally_expired() {
  return signed_out();
}

vintrel::Result<std::string, TokenError> SignedOutAuth::access_token() {
  return vintrel::Err(TokenError{std::string(kSignedOut)});
}

vintrel::Result<RefreshPayload, std::string>
SignedOutAuth::request_token_refresh(std::string_view, std::string_view) {
  return signed_out();
}

vintrel::Result<void, std::string> SignedOutAuth::persist_refresh_payload(const RefreshPayload&) {
  return signed_out();
}

vintrel::Result<void, std::string> SignedOutAuth::logout() {
  return {};
}

vintrel::Result<AuthStatus, std::string> SignedOutAuth::mock_login_complete() {
  return vintrel::Err(std::string(kNoAccountSignIn));
}

void SignedOutAuth::register_login(std::string_view) {}

vintrel::Result<AuthStatus, std::string> SignedOutAuth::handle_deep_link(std::string_view url) {
  if (url.starts_with(kAuthCallbackPrefix)) return vintrel::Err(std::string(kNoAccountSignIn));
  return vintrel::Err(std::string(kUnparsedCallback) + std::string(url));
}

std::mutex& SignedOutAuth::refresh_lock() {
  return refresh_lock_;
}

}  // namespace kelvane::auth
