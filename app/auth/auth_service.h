// The account service as the host's run preparation and commands use it: who is signed in, the
// account token, and the token refresh that also renews the free hosted slot's signing key.
//
// The account sign-in itself (browser login, auth.json) is not part of this build. Until it is,
// `SignedOutAuth` stands in: nobody is signed in, there is no token, and every operation that
// would need one fails with "未登录" instead of pretending to succeed; a sign-in (the local mock
// login, a login call-back link) fails with `kNoAccountSignIn`.
//
//   std::lock_guard refresh(auth.refresh_lock());   // serialises every token refresh
//   auto token = auth.peek_access_token();
//   auto payload = auth.request_token_refresh(*token, device_id);
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/sorbel/slots.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::auth {

inline constexpr vintrel::i18n::UiText kSignedOut{vintrel::i18n::TextKey::SignedOut};
// A sign-in refused by a build without the account sign-in.
inline constexpr vintrel::i18n::UiText kNoAccountSignIn{vintrel::i18n::TextKey::NoAccountSignIn};
// Followed by the link: a link that is not a login call-back.
inline constexpr vintrel::i18n::UiText kUnparsedCallback{vintrel::i18n::TextKey::UnparsedCallback};
// What a login call-back link begins with.
inline constexpr std::string_view kAuthCallbackPrefix = "kelvane://auth/callback?";

struct UserProfile {
  std::string id;
  std::string name;
  std::optional<std::string> avatar{};
};

struct AuthStatus {
  bool logged_in = false;
  std::optional<UserProfile> user{};
};

// Why the account token is not at hand ("未登录" when nobody is signed in).
struct TokenError {
  std::string message;
};

// A refreshed login as the account service answers it.
struct RefreshPayload {
  std::string token;
  std::int64_t expires_at_ms = 0;
  std::optional<UserProfile> user{};
  std::optional<sorbel::SorbelSignKey> sign_key{};
};

class AuthService {
 public:
  virtual ~AuthService() = default;

  [[nodiscard]] virtual vintrel::Result<AuthStatus, std::string> status() = 0;
  // The stored token, none when signed out.
  [[nodiscard]] virtual std::optional<std::string> peek_access_token() = 0;
  // Whether the stored token's expiry has passed by the local clock.
  [[nodiscard]] virtual vintrel::Result<bool, std::string> is_locally_expired() = 0;
  // The stored token; fails when signed out.
  [[nodiscard]] virtual vintrel::Result<std::string, TokenError> access_token() = 0;
  // The token refresh request (15 s, with the device id) and the reading of its answer; the
  // failure's text is for logs of the caller, never shown with the token.
  [[nodiscard]] virtual vintrel::Result<RefreshPayload, std::string>
  request_token_refresh(std::string_view token, std::string_view device_id) = 0;
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  persist_refresh_payload(const RefreshPayload& payload) = 0;
  [[nodiscard]] virtual vintrel::Result<void, std::string> logout() = 0;
  // Stores the built-in local mock login as the current login and answers the new status.
  [[nodiscard]] virtual vintrel::Result<AuthStatus, std::string> mock_login_complete() = 0;
  // Remembers `sid` as the pending browser login when it has the form of a UUID; anything else
  // is ignored. Never fails.
  virtual void register_login(std::string_view sid) = 0;
  // Completes or confirms the login of a call-back link it accepts; any other link fails with
  // `kUnparsedCallback` followed by the link.
  [[nodiscard]] virtual vintrel::Result<AuthStatus, std::string>
  handle_deep_link(std::string_view url) = 0;
  // Held across one whole token refresh, from reading the token to storing the answer.
  [[nodiscard]] virtual std::mutex& refresh_lock() = 0;
};

// The signed-in user's id: the account of telemetry events and of the "open" event. None when
// nobody is signed in or the status cannot be read.
[[nodiscard]] std::optional<std::string> signed_in_user_id(AuthService& auth);

// Nobody is signed in: this build has no account sign-in.
class SignedOutAuth final : public AuthService {
 public:
  vintrel::Result<AuthStatus, std::string> status() override;
  std::optional<std::string> peek_access_token() override;
  vintrel::Result<bool, std::string> is_locally_expired() override;
  vintrel::Result<std::string, TokenError> access_token() override;
  vintrel::Result<RefreshPayload, std::string> request_token_refresh(std::string_view,
                                                                     std::string_view) override;
  vintrel::Result<void, std::string> persist_refresh_payload(const RefreshPayload&) override;
  // Nothing is stored, so there is nothing to clear.
  vintrel::Result<void, std::string> logout() override;
  // No sign-in exists: `kNoAccountSignIn`.
  vintrel::Result<AuthStatus, std::string> mock_login_complete() override;
  // No browser login can complete, so none is remembered.
  void register_login(std::string_view) override;
  // `kNoAccountSignIn` for a login call-back link, the unparsed-link failure for any other.
  vintrel::Result<AuthStatus, std::string> handle_deep_link(std::string_view url) override;
  std::mutex& refresh_lock() override;

 private:
  std::mutex refresh_lock_;
};

}  // namespace kelvane::auth
