/*
 * Gathers what a telemetry export needs before it is sent: permission, settings, identity and
 * signature. Variables are read through the Environment function passed in, and number_or and
 * text_or fall back to a default when a value cannot be used. ExportConfig::from_env keeps the
 * settings, and signed_headers later combines them with a new time stamp and nonce to sign one
 * body. The export log lies under the database's folder, so without a database path
 * append_export_log writes nothing.
 */
#include "app/kernel_host/telemetry_export/export_config.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/utsname.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "app/app_version/app_version.h"
#include "app/device/device_id.h"
#include "app/diagnostics/diag_log.h"
#include "app/kernel_host/app_telemetry/app_events.h"
#include "app/kernel_host/telemetry/database.h"
#include "app/telemetry_env/telemetry_env.h"
#include "app/ui_preferences/ui_preferences.h"
#include "engine/capabilities/digest.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::telemetry_export {
namespace {

constexpr std::size_t kNonceBytes = 16;
// classify_export_err recognises this text and the next by their opening words, so a change of
// wording here can change the kind shown on the loop's retry lines.
constexpr std::string_view kMissingKey = "缺少 KELVANE_TELEMETRY_SIGN_KEY";
constexpr std::string_view kMissingKeyId = "缺少 KELVANE_TELEMETRY_KEY_ID";
constexpr std::string_view kBadKey = "KELVANE_TELEMETRY_SIGN_KEY 不是合法 base64: ";

// Text that parse_unsigned rejects, such as "60s" or " 60", gives the fallback without reporting
// an error. A plain "0" parses and is kept; run_loop replaces a zero interval itself.
std::size_t number_or(const Environment& env, std::string_view name, std::size_t fallback) {
  const std::optional<std::string> value = env(name);
  if (!value) return fallback;
  const std::optional<std::uint64_t> parsed = parse_unsigned(*value);
  if (!parsed || *parsed > std::numeric_limits<std::size_t>::max()) return fallback;
  return static_cast<std::size_t>(*parsed);
}

// A value counts when it is not blank; it is then used as given, blanks and all.
std::optional<std::string> text_or(const Environment& env, std::string_view name,
                                   std::string_view fallback) {
  if (std::optional<std::string> value = env(name)) {
    if (!vintrel::utf8::trim(*value).empty()) return value;
  }
  // Both an unset and a blank variable end up here. A blank default gives none, which
  // signed_headers treats as an absent key field.
  const std::string_view trimmed = vintrel::utf8::trim(fallback);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string timestamp_text(const vintrel::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A wall clock set before 1970 gives a negative count, which becomes 0 so that the text stays
  // plain digits.
  return std::to_string(millis < 0 ? 0 : millis);
}

std::optional<std::string> random_nonce() {
  std::string bytes(kNonceBytes, '\0');
  // RAND_bytes reports success with 1 alone; on any other result the bytes are dropped and
  // signed_headers returns an error instead of signing.
  if (::RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                   static_cast<int>(bytes.size())) != 1) {
    return std::nullopt;
  }
  return vintrel::base64::encode(bytes);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string local_time_text(const vintrel::Clock& clock) {
  const auto now = clock.wall_now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  // The remainder keeps the part below one second: 1234 ms leaves 234, printed as ".234". Before
  // 1970 it can be negative and is then printed as ".000".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local);
  std::array<char, 8> fraction{};
  std::snprintf(fraction.data(), fraction.size(), ".%03d",
                static_cast<int>(millis < 0 ? 0 : millis));
  return std::string(text.data(), length) + fraction.data();
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// The returned view points at a string literal, so it stays valid after the looked-up values are
// gone. Any valid UTF-8 in DO_NOT_TRACK holds export back, even "0", while KELVANE_TELEMETRY must
// match exactly, so "false" holds nothing.
std::optional<std::string_view> environment_export_hold(const Environment& env) {
  if (const std::optional<std::string> dnt = env("DO_NOT_TRACK")) {
    if (vintrel::utf8::is_valid(*dnt)) return "DO_NOT_TRACK";
  }
  const std::optional<std::string> switch_value = env("KELVANE_TELEMETRY");
  if (switch_value && *switch_value == "0") return "KELVANE_TELEMETRY";
  return std::nullopt;
}

bool environment_allows_export(const Environment& env) {
  return !environment_export_hold(env).has_value();
}

bool telemetry_enabled(const Environment& env) {
  // The preferences are loaded only when the environment allows export, because && stops at the
  // first false.
  return environment_allows_export(env) && ui_preferences::load().telemetry_enabled;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. The largest result ends in ...1615: with
    // value 1844674407370955161 a next digit 5 passes, since (max - 5) / 10 equals value, but a 6
    // lowers that bound by one and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ExportConfig ExportConfig::from_env(const Environment& env, const SigningSettings& defaults) {
  // Each field falls back on its own, so a key id set in the environment without a key is paired
  // with the key from defaults.
  return ExportConfig{
      .key_id = text_or(env, "KELVANE_TELEMETRY_KEY_ID", defaults.key_id),
      .key_b64 = text_or(env, "KELVANE_TELEMETRY_SIGN_KEY", defaults.sign_key),
      .batch = number_or(env, "KELVANE_TELEMETRY_BATCH", kDefaultBatch),
      .interval_secs = number_or(env, "KELVANE_TELEMETRY_INTERVAL", kDefaultIntervalSecs),
  };
}

std::string signing_path(std::string_view endpoint_url) {
  while (endpoint_url.ends_with('/')) endpoint_url.remove_suffix(1);
  const std::size_t scheme = endpoint_url.find("://");
  if (scheme == std::string_view::npos) {
    return endpoint_url.empty() ? std::string("/") : std::string(endpoint_url);
  }
  const std::string_view after = endpoint_url.substr(scheme + 3);
  const std::size_t slash = after.find('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(after.substr(slash));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const unsigned char* done = ::HMAC(::EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), digest.data(), &length);
  if (done == nullptr) return {};
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(length) * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0xaf becomes "af"; the 32 bytes of SHA-256 give 64
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

vintrel::Result<HeaderList, std::string>
ExportConfig::signed_headers(std::string_view endpoint_url, std::string_view device_id,
                             std::string_view body, const vintrel::Clock& clock) const {
  if (!telemetry_env::sign_enabled()) return HeaderList{};
  // Neither field present means unsigned export, which is allowed; just one of them is a
  // configuration error, reported by the two checks below.
  if (!key_id && !key_b64) return HeaderList{};
  if (!key_b64) return vintrel::Err(std::string(kMissingKey));
  if (!key_id) return vintrel::Err(std::string(kMissingKeyId));

  const std::string timestamp = timestamp_text(clock);
  const std::optional<std::string> nonce = random_nonce();
  // A nonce that could repeat would let a captured batch be replayed under it.
  if (!nonce) return vintrel::Err(std::string("系统随机数不可用"));
  const std::string path = signing_path(endpoint_url);
  // text_or returns an environment value untrimmed, so blanks around the key are removed here
  // before decoding.
  auto key = vintrel::base64::decode(vintrel::utf8::trim(*key_b64));
  if (!key) return vintrel::Err(std::string(kBadKey) + key.error().message);

  // Seven parts joined by line feeds, with none at the end. A verifier has to rebuild exactly this
  // text from the path, the headers and the body, so changing the order, a separator or a part
  // makes its signature differ. The body enters as its SHA-256 and must therefore be the very
  // bytes that are posted.
  std::string canonical = "POST\n" + path + "\n" + timestamp + "\n" + *nonce + "\n" + *key_id +
                          "\n" + std::string(device_id) + "\n" +
                          vintrel::capabilities::sha256_hex(body);
  const std::string signature = hmac_sha256_hex(*key, canonical);
  return HeaderList{
      {"X-Kelvane-KeyId", *key_id},
      {"X-Kelvane-Ts", timestamp},
      {"X-Kelvane-Nonce", *nonce},
      {"X-Kelvane-Sign", signature},
      {"X-Kelvane-Sign-Version", std::string(kSignVersion)},
      {"X-Kelvane-Device-Id", std::string(device_id)},
  };
}

std::optional<std::string> normalize_locale(std::string_view text) {
  const std::string_view trimmed = vintrel::utf8::trim(text);
  if (trimmed.empty() || trimmed == "C" || trimmed == "POSIX") return std::nullopt;
  // Without a "." the find gives npos and substr keeps the whole text. "zh_CN.UTF-8" becomes
  // "zh_CN" here and "zh-CN" below, while ".UTF-8" leaves nothing and gives none.
  std::string out(trimmed.substr(0, trimmed.find('.')));
  if (out.empty()) return std::nullopt;
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::optional<std::string> locale_from(const Environment& env) {
  for (const std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const std::optional<std::string> value = env(name)) {
      // A value that does not normalise lets the search go on: LC_ALL=C with LANG=de_DE.UTF-8
      // gives "de-DE".
      if (auto locale = normalize_locale(*value)) return locale;
    }
  }
  // The user's preferred languages, most wanted first, as the desktop keeps them.
  const std::optional<std::string> preferred = env("LANGUAGE");
  if (!preferred) return std::nullopt;
  const std::string_view list(*preferred);
  // Only the first entry is tried, so "fr:en" gives "fr", and a first entry that does not
  // normalise gives none even if others follow.
  return normalize_locale(list.substr(0, list.find(':')));
}

std::string os_name(std::string_view kernel_name) {
  if (kernel_name == "Darwin") return "macos";
  return lower_ascii(kernel_name);
}

std::string arch_name(std::string_view machine) {
  if (machine == "arm64") return "aarch64";
  return std::string(machine);
}

Envelope Envelope::from_runtime(const Environment& env) {
  Envelope envelope;
  envelope.device_id = device::device_id();
  envelope.launch_id = app_telemetry::launch_id();
  envelope.app_version = std::string(app_version::current());
  struct utsname machine {};
  // When uname fails, os and arch stay empty and the envelope is still returned.
  if (::uname(&machine) == 0) {
    envelope.os = os_name(machine.sysname);
    envelope.arch = arch_name(machine.machine);
  }
  envelope.locale = locale_from(env);
  return envelope;
}

// Reports presence only: a key that is set but cannot be decoded still shows "yes".
std::string sign_diag(const ExportConfig& config) {
  const auto yes = [](const std::optional<std::string>& value) {
    return value && !value->empty() ? "yes" : "no";
  };
  return std::string("sign_runtime=") + (telemetry_env::sign_enabled() ? "on" : "off") +
         " key_id=" + yes(config.key_id) + " key_b64=" + yes(config.key_b64);
}

std::optional<std::filesystem::path> db_path() {
  auto path = telemetry::app_db_path();
  if (!path) return std::nullopt;
  return *path;
}

std::optional<std::filesystem::path> export_log_path() {
  const std::optional<std::filesystem::path> db = db_path();
  if (!db) return std::nullopt;
  return db->parent_path() / "logs" / kExportLogName;
}

void append_export_log(std::string_view line, const vintrel::Clock& clock) {
  const std::optional<std::filesystem::path> log = export_log_path();
  if (!log) return;
  std::string text = "[" + local_time_text(clock) + "] ";
  text += line;
  text += '\n';
  diag_log::append_raw_rotated_at(*log, kExportLogLimitBytes, text);
}

}  // namespace kelvane::telemetry_export
