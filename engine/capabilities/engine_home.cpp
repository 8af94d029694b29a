#include "engine/capabilities/engine_home.h"

#include <cstdlib>
#include <string_view>

#include "engine/capabilities/pathnorm.h"
#include "engine/kernel/utf8.h"

namespace vintrel::capabilities {

std::filesystem::path app_data_dir() {
  const std::filesystem::path home = pathnorm::home_dir_from_env().value_or(".");
  return home / ".config" / "kelvane";
}

std::filesystem::path vintrel_home_dir() {
  const char* configured = std::getenv("VINTREL_HOME");
  // The empty value is the usual remnant of `VINTREL_HOME=` in a shell profile; the relative
  // path "" would scatter skills and memory into each session's working directory.
  if (configured != nullptr && *configured != '\0' && utf8::is_valid(configured)) return configured;
  return app_data_dir();
}

}  // namespace vintrel::capabilities
