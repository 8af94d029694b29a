/*
 * Returns the version text that the build defines as KELVANE_VERSION.
 */
#include "app/app_version/app_version.h"

namespace kelvane::app_version {

std::string_view current() {
  return KELVANE_VERSION;
}

}  // namespace kelvane::app_version
