/*
 * Converts the debug.json record to and from JSON, normalises two of its texts and hands three of
 * its values to process-wide setters. `update` runs the whole chain: it loads the stored record,
 * merges the request with the bookkeeping that only the file carries, saves, then applies. Loading
 * falls back to defaults on bad content, while `parse` itself reports the failure, and `save`
 * relies on that report to judge the file it is about to replace.
 */
#include "app/debug_config/debug_config.h"

#include <utility>

#include "app/app_home/app_home.h"
#include "app/app_home/settings_file.h"
#include "app/sorbel_env/sorbel_env.h"
#include "app/telemetry_env/telemetry_env.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::debug_config {
namespace json = vintrel::json;

std::string default_env() {
  return "prod";
}

std::string default_telemetry_env() {
  return "prod";
}

std::string default_updater_channel() {
  return "release";
}

std::filesystem::path path() {
  return app_home::app_data_dir() / kFileName;
}

// The key names must match those in `parse` letter for letter: a key renamed on one side only
// would be skipped as unknown on reading, and its setting would quietly return to the default.
json::Json to_json(const DebugConfig& config) {
  json::Json out = json::Json::object();
  out["sign_enabled"] = config.sign_enabled;
  out["sorbel_env"] = config.sorbel_env;
  out["telemetry_env"] = config.telemetry_env;
  out["telemetry_sign"] = config.telemetry_sign;
  out["updater_channel"] = config.updater_channel;
  out["installed_updater_channel"] = json::or_null(config.installed_updater_channel);
  out["channel_reinstall_pending"] = config.channel_reinstall_pending;
  out["channel_switch_app_version"] = json::or_null(config.channel_switch_app_version);
  out["vintrel_market_enabled"] = config.vintrel_market_enabled;
  return out;
}

vintrel::Result<DebugConfig, std::string> parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return vintrel::Err(parsed.error().message);
  if (!parsed->is_object()) return vintrel::Err(std::string("debug.json is not an object"));
  json::ObjectReader object(*parsed, "$");
  DebugConfig config;
  // `config` starts out holding the defaults, and each read passes the member's current value as
  // its fallback, so the defaults are defined in the struct alone.
  config.sign_enabled = object.value_or("sign_enabled", config.sign_enabled);
  config.sorbel_env = object.value_or("sorbel_env", config.sorbel_env);
  config.telemetry_env = object.value_or("telemetry_env", config.telemetry_env);
  config.telemetry_sign = object.value_or("telemetry_sign", config.telemetry_sign);
  config.updater_channel = object.value_or("updater_channel", config.updater_channel);
  config.installed_updater_channel = object.optional<std::string>("installed_updater_channel");
  config.channel_reinstall_pending =
      object.value_or("channel_reinstall_pending", config.channel_reinstall_pending);
  config.channel_switch_app_version = object.optional<std::string>("channel_switch_app_version");
  config.vintrel_market_enabled =
      object.value_or("vintrel_market_enabled", config.vintrel_market_enabled);
  // The reads above yield plain values, so a key of the wrong type can only be reported here;
  // leaving out this step would let a bad file pass as a valid one.
  auto finished = object.finish(std::move(config));
  if (!finished) return vintrel::Err(finished.error().message);
  return std::move(finished).value();
}

std::string normalize_sorbel_env(std::string_view text) {
  std::string name = vintrel::text::ascii_lower(vintrel::utf8::trim(text));
  // For example " Local " is trimmed and lower-cased to "local", which then selects "test".
  if (name == "local") return "test";
  if (name == "prod" || name == "pre" || name == "test") return name;
  return default_env();
}

std::string normalize_updater_channel(std::string_view text) {
  if (text == "debug" || text == "beta") return std::string(text);
  return default_updater_channel();
}

DebugConfig load() {
  DebugConfig config;
  if (const auto text = settings_file::read_text(path()); text && vintrel::utf8::is_valid(*text)) {
    if (auto parsed = parse(*text)) config = std::move(parsed).value();
  }
  // Runs on the defaults as well as on a parsed record. The telemetry environment and the update
  // channel are returned as stored.
  config.sorbel_env = normalize_sorbel_env(config.sorbel_env);
  return config;
}

vintrel::Result<void, std::string> save(const DebugConfig& config) {
  // The callback tells `replace` whether the old content is still readable, using the same `parse`
  // that `load` uses, so both agree on what counts as corrupt.
  return settings_file::replace(path(), json::dump_pretty(to_json(config)),
                                [](std::string_view old) { return parse(old).has_value(); });
}

void apply(const DebugConfig& config) {
  sorbel_env::set_active_env(config.sorbel_env);
  telemetry_env::set_telemetry_env(config.telemetry_env);
  telemetry_env::set_telemetry_signing_enabled(config.telemetry_sign);
}

vintrel::Result<DebugConfig, std::string> update(const DebugConfigRequest& request,
                                                 std::string_view app_version) {
  const DebugConfig current = load();
  std::string channel = normalize_updater_channel(request.updater_channel);
  // Going from "release" to "beta" sets the pending flag and records `app_version`. A second
  // request for "beta" is no change, so the flag stays set through the `||` below and the version
  // recorded first is kept.
  const bool channel_changed = channel != current.updater_channel;
  DebugConfig next{
      .sign_enabled = request.sign_enabled,
      .sorbel_env = request.sorbel_env,
      .telemetry_env = request.telemetry_env,
      .telemetry_sign = request.telemetry_sign,
      .updater_channel = std::move(channel),
      .installed_updater_channel = current.installed_updater_channel,
      .channel_reinstall_pending = channel_changed || current.channel_reinstall_pending,
      .channel_switch_app_version = channel_changed ? std::optional<std::string>(app_version)
                                                    : current.channel_switch_app_version,
      .vintrel_market_enabled = request.vintrel_market_enabled,
  };
  // Saving comes before applying, so a failed write leaves the running process on its previous
  // values.
  if (auto saved = save(next); !saved) return vintrel::Err(std::move(saved).error());
  apply(next);
  return next;
}

std::optional<std::string> address_override(const char* value) {
  // The null test must come first, because building a string view from a null pointer is
  // undefined.
  if (value == nullptr || !vintrel::utf8::is_valid(value)) return std::nullopt;
  std::string address(vintrel::utf8::trim(value));
  if (address.empty()) return std::nullopt;
  return address;
}

}  // namespace kelvane::debug_config
