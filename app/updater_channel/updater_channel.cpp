#include "app/updater_channel/updater_channel.h"

#include "app/debug_config/debug_config.h"
#include "app/diagnostics/diag_log.h"
#include "engine/toolkit/json.h"

namespace kelvane::updater_channel {

std::string endpoint_for(const debug_config::DebugConfig& config, const Feeds& feeds) {
  if (config.updater_channel == "beta") return feeds.beta;
  if (config.updater_channel == "debug") return feeds.debug;
  return feeds.release;
}

std::optional<std::string> server_error_copy(std::uint16_t status) {
  std::string_view phrase;
  if (status == 401 || status == 403) {
    phrase = "拒绝了本次检查";
  } else if (status == 429) {
    phrase = "正在限流";
  } else if (status >= 500 && status <= 599) {
    phrase = "出现故障";
  } else {
    return std::nullopt;
  }
  return "更新服务器" + std::string(phrase) + "（Hollect 服务端，HTTP " + std::to_string(status) +
         "），请稍后再试。";
}

bool manifest_mandatory(const vintrel::json::Json& manifest) {
  if (!manifest.is_object()) return false;
  const auto found = manifest.find("mandatory");
  return found != manifest.end() && found->is_boolean() && found->get<bool>();
}

bool effective_mandatory(const vintrel::json::Json& manifest, bool development) {
  return !development && manifest_mandatory(manifest);
}

void append_updater_log(std::string_view line, const vintrel::Clock& clock) {
  std::string entry = "[" + diag_log::rfc3339_utc(clock.wall_now()) + "] ";
  entry += line;
  entry += '\n';
  diag_log::append_raw_rotated(kUpdaterLog, entry);
}

void log_updater_failure(std::string_view stage, std::string_view detail,
                         const vintrel::Clock& clock) {
  append_updater_log("ERROR stage=" + std::string(stage) + " " + std::string(detail), clock);
}

std::optional<std::string> updater_channel_of_debug_json(const std::optional<std::string>& channel,
                                                         const vintrel::json::Json& debug_json) {
  if (channel) return channel;
  if (!debug_json.is_object()) return std::nullopt;
  const auto found = debug_json.find("updater_channel");
  if (found == debug_json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace kelvane::updater_channel
