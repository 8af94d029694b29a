/*
 * Lower-cases a trimmed copy before comparing, so the caller's text stays unchanged.
 */
#include "engine/config/config.h"

#include <string>

#include "engine/toolkit/utf8.h"

namespace vintrel::config {

bool todo_enabled_from_env(std::optional<std::string_view> value, bool default_on) {
  if (!value) return default_on;
  std::string word(utf8::trim(*value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "1" || word == "on" || word == "true") return true;
  if (word == "0" || word == "off" || word == "false") return false;
  // Empty text, "yes" and "2" end here and keep the default.
  return default_on;
}

}  // namespace vintrel::config
