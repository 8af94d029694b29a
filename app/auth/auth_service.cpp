#include "app/auth/auth_service.h"

#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/app_home/settings_file.h"
#include "app/auth/login_exchange.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::auth {
namespace {

using vintrel::Err;
using vintrel::json::Json;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool blank(std::string_view text) {
  return vintrel::utf8::trim(text).empty();
}

// A string member, none when missing; false when present with another type.
bool read_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

std::optional<UserProfile> read_user(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  if (!read_text(value, "id", id) || !read_text(value, "name", name) ||
      !read_text(value, "avatar", avatar) || !id || !name) {
    return std::nullopt;
  }
  return UserProfile{std::move(*id), std::move(*name), std::move(avatar)};
}

}  // namespace

Json to_json(const UserProfile& user) {
  return Json{
      {"id", user.id}, {"name", user.name}, {"avatar", vintrel::json::or_null(user.avatar)}};
}

Json to_json(const AuthStatus& status) {
  return Json{{"logged_in", status.logged_in},
              {"user", status.user ? to_json(*status.user) : Json(nullptr)}};
}

std::string store_text(const AuthStore& store) {
  const Json doc{{"user", store.user ? to_json(*store.user) : Json(nullptr)},
                 {"access_token", vintrel::json::or_null(store.access_token)},
                 {"token_expires_at", vintrel::json::or_null(store.token_expires_at)}};
  return vintrel::json::dump_pretty(doc);
}

std::optional<AuthStore> parse_store(std::string_view text) {
  auto parsed = vintrel::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& doc = *parsed;
  AuthStore store;
  if (const auto user = doc.find("user"); user != doc.end() && !user->is_null()) {
    store.user = read_user(*user);
    if (!store.user) return std::nullopt;
  }
  if (!read_text(doc, "access_token", store.access_token)) return std::nullopt;
  if (const auto expiry = doc.find("token_expires_at"); expiry != doc.end() && !expiry->is_null()) {
    const auto value = json_int64(*expiry);
    if (!value) return std::nullopt;
    store.token_expires_at = *value;
  }
  return store;
}

bool is_uuid_form(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::optional<std::string> parse_auth_callback(std::string_view url) {
  if (!url.starts_with(kAuthCallbackPrefix)) return std::nullopt;
  std::string_view rest = url.substr(kAuthCallbackPrefix.size());
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      if (piece.substr(0, eq) == "sid") {
        const std::string_view value = vintrel::utf8::trim(piece.substr(eq + 1));
        if (!is_uuid_form(value)) return std::nullopt;
        return std::string(value);
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest = rest.substr(amp + 1);
  }
}

std::optional<std::string> signed_in_user_id(AuthService& auth) {
  auto status = auth.status();
  if (!status || !status->user) return std::nullopt;
  return status->user->id;
}

std::filesystem::path auth_file_path() {
  return app_home::app_data_dir() / kAuthFileName;
}

vintrel::Result<std::shared_ptr<StoredAuthService>, std::string>
StoredAuthService::open(std::filesystem::path file, const vintrel::Clock& clock,
                        LoginRecorder on_login) {
  AuthStore store;
  std::error_code absent;
  if (std::filesystem::exists(std::filesystem::status(file, absent)) && !absent) {
    const std::optional<std::string> text = settings_file::read_text(file);
    if (!text) return Err("无法读取 " + file.string());
    // A file that does not parse is a signed-out start; it stays until the next write.
    if (vintrel::utf8::is_valid(*text)) store = parse_store(*text).value_or(AuthStore{});
  }
  return std::make_shared<StoredAuthService>(std::move(file), std::move(store), clock,
                                             std::move(on_login));
}

StoredAuthService::StoredAuthService(std::filesystem::path file, AuthStore store,
                                     const vintrel::Clock& clock, LoginRecorder on_login)
    : file_(std::move(file)), clock_(clock), on_login_(std::move(on_login)),
      store_(std::move(store)) {}

std::int64_t StoredAuthService::now_ms() const {
  const auto since = clock_.wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

bool StoredAuthService::expired_locked(std::int64_t now) const {
  return store_.token_expires_at && now + kExpiryMarginMs >= *store_.token_expires_at;
}

vintrel::Result<void, std::string> StoredAuthService::write_locked() {
  return settings_file::replace(file_, store_text(store_),
                                [](std::string_view old) { return parse_store(old).has_value(); });
}

AuthStore StoredAuthService::snapshot() const {
  std::lock_guard guard(store_lock_);
  return store_;
}

vintrel::Result<AuthStatus, std::string> StoredAuthService::status() {
  const std::int64_t now = now_ms();
  std::lock_guard guard(store_lock_);
  if (!store_.user) return AuthStatus{};
  // Only the empty text counts as no token here; `access_token` also refuses a blank one.
  const bool has_token = store_.access_token && !store_.access_token->empty();
  return AuthStatus{has_token && !expired_locked(now), store_.user};
}

std::optional<std::string> StoredAuthService::peek_access_token() {
  std::lock_guard guard(store_lock_);
  if (!store_.access_token || blank(*store_.access_token)) return std::nullopt;
  return store_.access_token;
}

vintrel::Result<bool, std::string> StoredAuthService::is_locally_expired() {
  const std::int64_t now = now_ms();
  std::lock_guard guard(store_lock_);
  return expired_locked(now);
}

vintrel::Result<std::string, TokenError> StoredAuthService::access_token() {
  const std::int64_t now = now_ms();
  std::lock_guard guard(store_lock_);
  if (expired_locked(now) || !store_.access_token || blank(*store_.access_token)) {
    return Err(TokenError{std::string(kSignedOut)});
  }
  return *store_.access_token;
}

vintrel::Result<RefreshPayload, std::string>
StoredAuthService::request_token_refresh(std::string_view token, std::string_view device_id) {
  return refresh_login_token(token, device_id, clock_);
}

vintrel::Result<void, std::string>
StoredAuthService::persist_refresh_payload(const RefreshPayload& payload) {
  std::lock_guard guard(store_lock_);
  store_.user = payload.user;
  store_.access_token = payload.token;
  store_.token_expires_at = payload.expires_at_ms;
  return write_locked();
}

vintrel::Result<AuthStatus, std::string> StoredAuthService::store_login(AuthStore login) {
  UserProfile user = *login.user;
  {
    std::lock_guard guard(store_lock_);
    store_ = std::move(login);
    if (auto written = write_locked(); !written) return Err(std::move(written).error());
  }
  return AuthStatus{true, std::move(user)};
}

vintrel::Result<AuthStatus, std::string> StoredAuthService::persist_login_success(
    std::string token, std::optional<std::int64_t> expires_at_ms, UserProfile user) {
  const std::string account = user.id;
  auto stored = store_login(AuthStore{std::move(user), std::move(token), expires_at_ms});
  if (stored && on_login_) on_login_(account);
  return stored;
}

vintrel::Result<void, std::string> StoredAuthService::logout() {
  std::lock_guard guard(store_lock_);
  store_ = AuthStore{};
  return write_locked();
}

vintrel::Result<AuthStatus, std::string> StoredAuthService::mock_login_complete() {
  return store_login(AuthStore{UserProfile{std::string(kMockUserId), std::string(kMockUserName)},
                               std::string(kMockToken), now_ms() + kMockTokenLifetimeMs});
}

void StoredAuthService::register_login(std::string_view sid) {
  if (!is_uuid_form(sid)) return;
  const vintrel::TimePoint now = clock_.now();
  std::lock_guard guard(pending_lock_);
  pending_ = Pending{std::string(sid), now};
}

bool StoredAuthService::is_local_login_sid(std::string_view sid) {
  const vintrel::TimePoint now = clock_.now();
  std::lock_guard guard(pending_lock_);
  return pending_ && pending_->sid == sid && now - pending_->created <= kPendingLoginWindow;
}

void StoredAuthService::clear_pending() {
  std::lock_guard guard(pending_lock_);
  pending_.reset();
}

vintrel::Result<AuthStatus, std::string> StoredAuthService::handle_deep_link(std::string_view url) {
  if (parse_auth_callback(url)) return status();
  return Err(std::string(kUnparsedCallback) + std::string(url));
}

}  // namespace kelvane::auth
