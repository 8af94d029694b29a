/*
 * Writes the process environment through `setenv` and `unsetenv`, copying each view first because
 * both need null-terminated strings.
 */
#include "app/lib/path_env/process_env.h"

#include <cstdlib>
#include <string>

namespace kelvane::path_env {

void set_startup_var(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_startup_var(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

}  // namespace kelvane::path_env
