/*
 * Maps the stored channel text to a feed address, a failed check's status to a localized message,
 * and a manifest to a yes or no on forcing the update. Log lines take one path: the failure logger
 * builds its text and passes it to the general one, which adds the time and appends to the rotated
 * log. No state is kept between calls.
 */
#include "app/updater_channel/updater_channel.h"

#include "app/debug_config/debug_config.h"
#include "app/diagnostics/diag_log.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"

namespace kelvane::updater_channel {

using vintrel::i18n::TextKey;

std::string endpoint_for(const debug_config::DebugConfig& config, const Feeds& feeds) {
  if (config.updater_channel == "beta") return feeds.beta;
  if (config.updater_channel == "debug") return feeds.debug;
  return feeds.release;
}

std::optional<std::string> server_error_copy(std::uint16_t status) {
  TextKey phrase{};
  if (status == 401 || status == 403) {
    phrase = TextKey::UpdateServerRefused;
  } else if (status == 429) {
    phrase = TextKey::UpdateServerThrottled;
  } else if (status >= 500 && status <= 599) {
    phrase = TextKey::UpdateServerFault;
  } else {
    return std::nullopt;
  }
  // The phrase is translated first and then placed in the outer message beside the status, so 503
  // yields the UpdateServerFault phrase with "503".
  return vintrel::i18n::t_format(TextKey::UpdateServerError,
                                 {vintrel::i18n::t(phrase), std::to_string(status)});
}

bool manifest_mandatory(const vintrel::json::Json& manifest) {
  if (!manifest.is_object()) return false;
  const auto found = manifest.find("mandatory");
  // The order matters: the end iterator must not be dereferenced, and the type is checked before
  // the value is read. A string "true" or a number 1 gives false.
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
  // Only presence is tested, so a given but empty text still wins over debug_json.
  if (channel) return channel;
  if (!debug_json.is_object()) return std::nullopt;
  const auto found = debug_json.find("updater_channel");
  if (found == debug_json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace kelvane::updater_channel
