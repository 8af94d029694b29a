/*
 * Combines the engine's home folder, looked up at each call, with this application's project
 * folder name.
 */
#include "app/kernel_host/persona/product_dirs.h"

#include "engine/capabilities/engine_home.h"

namespace kelvane::persona {

vintrel::capabilities::ProductDirs product_dirs() {
  return vintrel::capabilities::ProductDirs(vintrel::capabilities::vintrel_home_dir(),
                                            kProjectDirName);
}

}  // namespace kelvane::persona
