// What the telemetry exporter knows about itself before it sends anything: whether export is
// allowed, its settings (`ExportConfig`), the identity block every exported event carries
// (`Envelope`), the signing of one request, the signing diagnostic of its log lines, and the two
// paths it uses (the database and its own log).
//
// The environment is read through an `Environment` lookup, the process's own by default, so the
// rules can be exercised with any set of variables.
//
//   const ExportConfig config = ExportConfig::from_env();
//   const Envelope envelope = Envelope::from_runtime();
//   auto headers = config.signed_headers(url, envelope, body, clock);
//   if (!headers) log("fail kind=sign_config ... err=" + headers.error());
//   append_export_log("loop_start ... " + sign_diag(config));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::telemetry_export {

// One environment variable's value, none when it is absent.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
[[nodiscard]] Environment process_environment();

inline constexpr std::size_t kDefaultBatch = 500;
inline constexpr std::size_t kDefaultIntervalSecs = 60;
inline constexpr std::uintmax_t kExportLogLimitBytes = 8388608;
inline constexpr std::string_view kExportLogName = "telemetry-export.log";
inline constexpr std::string_view kSignVersion = "v1";

// The built-in signing settings, used when the environment names none. The signature proves only
// that a batch was not changed on its way: every copy of the program carries this key, so it
// cannot tell one sender from another and is integrity, not authentication. It is still never
// written to a log.
struct SigningSettings {
  std::string key_id = "kelvane-desk-01";
  std::string sign_key = "a2VsdmFuZS10ZWxlbWV0cnktaW50ZWdyaXR5LWtleTE=";
};

// Whether the environment allows export: off when `DO_NOT_TRACK` holds any valid text (the empty
// one included) or `KELVANE_TELEMETRY` is exactly "0".
[[nodiscard]] bool environment_allows_export(const Environment& env);

// The variable that keeps export off whatever the settings' switch says ("DO_NOT_TRACK" or
// "KELVANE_TELEMETRY", by the order of `environment_allows_export`); none while the environment
// leaves the choice to the switch.
[[nodiscard]] std::optional<std::string_view> environment_export_hold(const Environment& env);

// `environment_allows_export` and the user's own switch in the settings (`telemetry_enabled` of
// the interface preferences): nothing is exported while either is off. Asked at every tick.
[[nodiscard]] bool telemetry_enabled(const Environment& env = process_environment());

// The signed header list: empty (unsigned) or the six signing headers in their order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ExportConfig {
  std::optional<std::string> key_id{};
  std::optional<std::string> key_b64{};
  std::size_t batch = kDefaultBatch;
  std::size_t interval_secs = kDefaultIntervalSecs;

  // `KELVANE_TELEMETRY_BATCH`, `KELVANE_TELEMETRY_INTERVAL`, `KELVANE_TELEMETRY_KEY_ID` and
  // `KELVANE_TELEMETRY_SIGN_KEY`, each falling back to its default. Never fails.
  [[nodiscard]] static ExportConfig from_env(const Environment& env = process_environment(),
                                             const SigningSettings& defaults = {});

  // The headers that sign `body` for `endpoint_url`, or one of the three configuration errors.
  // Empty while signing is off (`telemetry_env::sign_enabled`, read at every call) or when
  // neither key field is present. The time stamp is `clock`'s wall time.
  [[nodiscard]] vintrel::Result<HeaderList, std::string>
  signed_headers(std::string_view endpoint_url, std::string_view device_id, std::string_view body,
                 const vintrel::Clock& clock = vintrel::Clock::real()) const;
};

struct Envelope {
  std::string product_id = "kelvane";
  std::string device_id;
  std::string launch_id;
  std::string mode = "desktop";
  std::string app_version;
  std::string os;
  std::string arch;
  std::optional<std::string> locale{};

  // This process's identity: the device id, the launch id, the build's version, the machine's
  // own operating system and processor, and the user's locale.
  [[nodiscard]] static Envelope from_runtime(const Environment& env = process_environment());
};

// `unsigned_decimal`: an optional "+" then ASCII digits, no blanks, no overflow of 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// The locale of a variable's value: trimmed, "C"/"POSIX"/empty give none, the part before the
// first "." with every "_" made "-".
[[nodiscard]] std::optional<std::string> normalize_locale(std::string_view text);
// `LC_ALL`, `LC_MESSAGES`, `LANG`, then the first of the user's preferred languages
// (`LANGUAGE`, colon-separated), the first that normalises.
[[nodiscard]] std::optional<std::string> locale_from(const Environment& env);
// The operating system by the kernel's name ("Linux" gives "linux", "Darwin" "macos", another
// name lower-cased) and the processor as the kernel reports it ("arm64" given as "aarch64").
[[nodiscard]] std::string os_name(std::string_view kernel_name);
[[nodiscard]] std::string arch_name(std::string_view machine);
// The path that is signed for `endpoint_url`: what follows the host, trailing "/" removed.
[[nodiscard]] std::string signing_path(std::string_view endpoint_url);
// Lower-case hexadecimal HMAC-SHA256 of `text` under `key`.
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view text);

// "sign_runtime={on|off} key_id={yes|no} key_b64={yes|no}"; never any key material.
[[nodiscard]] std::string sign_diag(const ExportConfig& config);

// `kelvane.db` in `VINTREL_HOME` or the application data folder; none when neither is known.
[[nodiscard]] std::optional<std::filesystem::path> db_path();
// "logs/telemetry-export.log" in the same folder.
[[nodiscard]] std::optional<std::filesystem::path> export_log_path();
// Appends "[{local time}] {line}\n" to the export log, cut to its newer half past 8 MiB. Never
// fails its caller.
void append_export_log(std::string_view line, const vintrel::Clock& clock = vintrel::Clock::real());

}  // namespace kelvane::telemetry_export
