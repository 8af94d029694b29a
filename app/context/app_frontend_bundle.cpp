#include <memory>

#include "app/context/embedded_bundle.h"

namespace kelvane::context {

// In a file of its own so that only the programs that serve the application's front end link
// its generated table and data.
std::unique_ptr<const FrontendBundle> app_frontend_bundle() {
  return std::make_unique<EmbeddedFrontendBundle>(app_frontend_table());
}

}  // namespace kelvane::context
