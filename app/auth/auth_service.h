// The account sign-in as the rest of the application asks about it: who is signed in, which
// account token to send now, the one browser login in progress, and the stored login itself.
//
// `AuthService` is what callers hold; `StoredAuthService` is the one real service. It keeps the
// login in memory and mirrors it in `auth.json` in the application data folder, written whole
// through the credential-file writer (`settings_file::replace`: a fresh 0600 file renamed over
// the old one). The token is a secret: it is never written to a log line, an event or an error
// text, and the only file it reaches is `auth.json`.
//
// Locks: the store lock guards the stored login (held for a change and its file write), the
// pending lock guards the browser login in progress; both are short and never held together. The
// refresh lock is held across one whole token renewal (`ensure_fresh_token`), network wait
// included, and the store lock is taken inside it briefly.
//
//   auto auth = auth::StoredAuthService::open(auth::auth_file_path(), vintrel::Clock::real());
//   if (!auth) return Err(auth.error());        // auth.json exists but cannot be read
//   auto token = (*auth)->access_token();       // "未登录" when there is none to send
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/sorbel/slots.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::auth {

inline constexpr vintrel::i18n::UiText kSignedOut{vintrel::i18n::TextKey::SignedOut};
// Followed by the link: a link that is not a login call-back.
inline constexpr vintrel::i18n::UiText kUnparsedCallback{vintrel::i18n::TextKey::UnparsedCallback};
// What a login call-back link begins with.
inline constexpr std::string_view kAuthCallbackPrefix = "kelvane://auth/callback?";
inline constexpr std::string_view kAuthFileName = "auth.json";
// A token counts as expired this long before its stated expiry.
inline constexpr std::int64_t kExpiryMarginMs = 60'000;
// How long a registered browser login may be completed.
inline constexpr std::chrono::seconds kPendingLoginWindow{300};
inline constexpr std::string_view kMockUserId = "mock-user";
inline constexpr std::string_view kMockUserName = "Dravik 开发者 (Mock)";
// No service accepts it: the mock login never reaches the network.
inline constexpr std::string_view kMockToken = "mock-local-dev-only";
inline constexpr std::int64_t kMockTokenLifetimeMs = 2'592'000'000;

struct UserProfile {
  std::string id;
  std::string name;
  std::optional<std::string> avatar{};

  friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

struct AuthStatus {
  bool logged_in = false;
  std::optional<UserProfile> user{};

  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};

// The stored login.
struct AuthStore {
  std::optional<UserProfile> user{};
  std::optional<std::string> access_token{};
  std::optional<std::int64_t> token_expires_at{};  // milliseconds since the Unix epoch

  friend bool operator==(const AuthStore&, const AuthStore&) = default;
};

// Why the account token is not at hand ("未登录" when nobody is signed in).
struct TokenError {
  std::string message;
};

// A refreshed login as the account service answers it. The signing key's expiry is empty when the
// service gave none.
struct RefreshPayload {
  std::string token;  // trimmed, never empty
  std::optional<std::int64_t> expires_at_ms{};
  UserProfile user{};
  std::optional<sorbel::SorbelSignKey> sign_key{};
};

// {"id", "name", "avatar"}: the avatar null when absent.
[[nodiscard]] vintrel::json::Json to_json(const UserProfile& user);
// {"logged_in", "user"}: the user null when absent.
[[nodiscard]] vintrel::json::Json to_json(const AuthStatus& status);

// The stored form: pretty JSON with "user", "access_token" and "token_expires_at" in this order,
// absent values as null.
[[nodiscard]] std::string store_text(const AuthStore& store);
// The stored form read leniently (unknown keys ignored, missing keys absent); none when it is not
// JSON, a key repeats, a value has the wrong type, or a user lacks "id" or "name".
[[nodiscard]] std::optional<AuthStore> parse_store(std::string_view text);

// 36 characters, hyphens at the 9th, 14th, 19th and 24th, hexadecimal digits elsewhere.
[[nodiscard]] bool is_uuid_form(std::string_view text);
// The login session id of "kelvane://auth/callback?...sid=<uuid>...": the first "sid" piece of
// the query decides (its value trimmed, not percent-decoded); none for any other text.
[[nodiscard]] std::optional<std::string> parse_auth_callback(std::string_view url);

class AuthService {
 public:
  virtual ~AuthService() = default;

  [[nodiscard]] virtual vintrel::Result<AuthStatus, std::string> status() = 0;
  // The stored token when it is not blank, whatever its expiry.
  [[nodiscard]] virtual std::optional<std::string> peek_access_token() = 0;
  // Whether the stored token is within the expiry margin of its expiry, or past it.
  [[nodiscard]] virtual vintrel::Result<bool, std::string> is_locally_expired() = 0;
  // The token to send now: fails with "未登录" when there is none, it is blank or it is expired.
  [[nodiscard]] virtual vintrel::Result<std::string, TokenError> access_token() = 0;
  // The token refresh request (15 s, with the device id) and the reading of its answer. The
  // failure's text never holds the token.
  [[nodiscard]] virtual vintrel::Result<RefreshPayload, std::string>
  request_token_refresh(std::string_view token, std::string_view device_id) = 0;
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  persist_refresh_payload(const RefreshPayload& payload) = 0;
  // Stores a completed browser login and answers the new status.
  [[nodiscard]] virtual vintrel::Result<AuthStatus, std::string>
  persist_login_success(std::string token, std::optional<std::int64_t> expires_at_ms,
                        UserProfile user) = 0;
  // Forgets the stored login and writes the file; the pending browser login stays.
  [[nodiscard]] virtual vintrel::Result<void, std::string> logout() = 0;
  // Stores the built-in local mock login as the current login and answers the new status.
  [[nodiscard]] virtual vintrel::Result<AuthStatus, std::string> mock_login_complete() = 0;
  // Remembers `sid` as the pending browser login when it has the form of a UUID, replacing an
  // earlier one; anything else is ignored. Never fails.
  virtual void register_login(std::string_view sid) = 0;
  // True when `sid` is the pending browser login, registered at most 300 s ago.
  [[nodiscard]] virtual bool is_local_login_sid(std::string_view sid) = 0;
  virtual void clear_pending() = 0;
  // The current status for a login call-back link (the link itself changes nothing: the login is
  // completed by polling); any other link fails with `kUnparsedCallback` followed by the link.
  [[nodiscard]] virtual vintrel::Result<AuthStatus, std::string>
  handle_deep_link(std::string_view url) = 0;
  // Held across one whole token refresh, from reading the token to storing the answer.
  [[nodiscard]] virtual std::mutex& refresh_lock() = 0;
};

// The signed-in user's id: the account of telemetry events and of the "open" event. None when
// nobody is signed in or the status cannot be read.
[[nodiscard]] std::optional<std::string> signed_in_user_id(AuthService& auth);

// "auth.json" in the application data folder.
[[nodiscard]] std::filesystem::path auth_file_path();

// What the stored service is told after a completed browser login was written: the account id,
// for the telemetry event "login_success".
using LoginRecorder = std::function<void(std::string_view account_id)>;

class StoredAuthService final : public AuthService {
 public:
  // Reads `file` once: no file (or one that does not parse) is a signed-out start; a file that
  // exists but cannot be read fails with the system's error text. Times come from `clock`: its
  // wall time for token expiry, its monotonic time for the pending login's window.
  [[nodiscard]] static vintrel::Result<std::shared_ptr<StoredAuthService>, std::string>
  open(std::filesystem::path file, const vintrel::Clock& clock, LoginRecorder on_login = {});

  StoredAuthService(std::filesystem::path file, AuthStore store, const vintrel::Clock& clock,
                    LoginRecorder on_login);

  vintrel::Result<AuthStatus, std::string> status() override;
  std::optional<std::string> peek_access_token() override;
  vintrel::Result<bool, std::string> is_locally_expired() override;
  vintrel::Result<std::string, TokenError> access_token() override;
  vintrel::Result<RefreshPayload, std::string>
  request_token_refresh(std::string_view token, std::string_view device_id) override;
  vintrel::Result<void, std::string>
  persist_refresh_payload(const RefreshPayload& payload) override;
  vintrel::Result<AuthStatus, std::string>
  persist_login_success(std::string token, std::optional<std::int64_t> expires_at_ms,
                        UserProfile user) override;
  vintrel::Result<void, std::string> logout() override;
  vintrel::Result<AuthStatus, std::string> mock_login_complete() override;
  void register_login(std::string_view sid) override;
  bool is_local_login_sid(std::string_view sid) override;
  void clear_pending() override;
  vintrel::Result<AuthStatus, std::string> handle_deep_link(std::string_view url) override;
  std::mutex& refresh_lock() override { return refresh_lock_; }

  [[nodiscard]] AuthStore snapshot() const;
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  struct Pending {
    std::string sid;
    vintrel::TimePoint created;
  };

  [[nodiscard]] std::int64_t now_ms() const;
  [[nodiscard]] bool expired_locked(std::int64_t now) const;
  // Writes the whole store; the caller holds the store lock.
  [[nodiscard]] vintrel::Result<void, std::string> write_locked();
  [[nodiscard]] vintrel::Result<AuthStatus, std::string> store_login(AuthStore login);

  const std::filesystem::path file_;
  const vintrel::Clock& clock_;
  const LoginRecorder on_login_;
  mutable std::mutex store_lock_;
  AuthStore store_;
  std::mutex pending_lock_;
  std::optional<Pending> pending_;
  std::mutex refresh_lock_;
};

}  // namespace kelvane::auth
