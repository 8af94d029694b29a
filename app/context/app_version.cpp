#include "app/context/app_version.h"

namespace kelvane::context {

std::string_view app_version() {
  return KELVANE_VERSION;
}

}  // namespace kelvane::context
