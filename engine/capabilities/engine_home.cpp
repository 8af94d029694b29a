/*
 * Finds the user's home and, from it, the data folder: the environment is asked first, then the
 * account record, and with neither the folder is relative to the working directory.
 */
#include "engine/capabilities/engine_home.h"

#include <cstdlib>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/user_account.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::capabilities {

std::optional<std::filesystem::path> user_home_dir() {
  if (auto from_env = pathnorm::home_dir_from_env()) return from_env;
  const std::optional<UserAccount> account = current_user_account();
  if (!account || account->home.empty()) return std::nullopt;
  return account->home;
}

std::filesystem::path app_data_dir() {
  return user_home_dir().value_or(".") / ".config" / "kelvane";
}

std::filesystem::path vintrel_home_dir() {
  const char* configured = std::getenv("VINTREL_HOME");
  // An unset, empty or non-UTF-8 value falls through to the default folder.
  if (configured != nullptr && *configured != '\0' && utf8::is_valid(configured)) {
    return configured;
  }
  return app_data_dir();
}

}  // namespace vintrel::capabilities
