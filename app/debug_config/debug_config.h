// The developer and release-channel settings of the application: `debug.json` in the
// application data folder.
//
// The file picks the hosted Sorbel service's environment, the telemetry collector and whether
// telemetry is signed (the three process-wide values `apply` sets), whether hosted requests are
// signed, the update channel with its reinstall bookkeeping, and whether the engine's own plugin
// marketplace is listed. It is read anew at every use; only the three process-wide values live in
// memory.
//
//   debug_config::apply(debug_config::load());  // start-up, once the engine home is ready
//   auto saved = debug_config::update(request, app_version::current());  // debug_config_set
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::debug_config {

inline constexpr std::string_view kFileName = "debug.json";

[[nodiscard]] std::string default_env();              // "prod"
[[nodiscard]] std::string default_telemetry_env();    // "prod"
[[nodiscard]] std::string default_updater_channel();  // "release"

// The content of debug.json; the member initialisers are the defaults of a missing key.
struct DebugConfig {
  bool sign_enabled = true;
  std::string sorbel_env = default_env();
  std::string telemetry_env = default_telemetry_env();
  bool telemetry_sign = true;
  std::string updater_channel = default_updater_channel();
  std::optional<std::string> installed_updater_channel{};
  bool channel_reinstall_pending = false;
  std::optional<std::string> channel_switch_app_version{};
  bool vintrel_market_enabled = false;

  friend bool operator==(const DebugConfig&, const DebugConfig&) = default;
};

// What `debug_config_set` is given; every value is required.
struct DebugConfigRequest {
  bool sign_enabled = true;
  std::string sorbel_env;
  std::string telemetry_env;
  bool telemetry_sign = true;
  std::string updater_channel;
  bool vintrel_market_enabled = false;
};

// The address an environment variable's value gives a run (the window tests point the program at
// loopback servers this way): `value` trimmed when it is a non-blank UTF-8 text; none when it is
// null (unset), blank or not UTF-8.
[[nodiscard]] std::optional<std::string> address_override(const char* value);

// debug.json in `app_home::app_data_dir()`.
[[nodiscard]] std::filesystem::path path();

// The object of the file, keys in the order of the record, absent texts as null.
[[nodiscard]] vintrel::json::Json to_json(const DebugConfig& config);
// The stored text read as a record: a missing key takes its default, an unknown one is skipped;
// a repeated key, a value of the wrong type or text that is not one JSON object fails.
[[nodiscard]] vintrel::Result<DebugConfig, std::string> parse(std::string_view text);

// `text` trimmed and lower-cased: "prod", "pre" and "test" stay, "local" gives "test", anything
// else (the empty text included) "prod".
[[nodiscard]] std::string normalize_sorbel_env(std::string_view text);
// Exactly "debug" or "beta" stay; any other text gives "release" (no trimming, no case folding).
[[nodiscard]] std::string normalize_updater_channel(std::string_view text);

// The stored settings with `sorbel_env` normalised; the defaults when the file is missing,
// unreadable or fails `parse`. Never writes the file.
[[nodiscard]] DebugConfig load();

// Writes `config` as the whole file, indented by two spaces. A file that is there but fails
// `parse` is first moved aside to "debug.json.corrupt". Fails with the operating system's error.
[[nodiscard]] vintrel::Result<void, std::string> save(const DebugConfig& config);

// Sets the three process-wide values from `config`: the Sorbel service environment, then the
// telemetry environment, then the telemetry signing switch.
void apply(const DebugConfig& config);

// `debug_config_set`: the stored settings changed by `request` (the channel normalised; a changed
// channel marks a reinstall as pending and records `app_version`), saved and applied. A failed
// save is the answer, and nothing is applied.
[[nodiscard]] vintrel::Result<DebugConfig, std::string> update(const DebugConfigRequest& request,
                                                               std::string_view app_version);

}  // namespace kelvane::debug_config
