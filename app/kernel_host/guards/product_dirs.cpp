/*
 * Assembles the directory set by value on each call and holds no state here; the credential entry
 * is appended to whatever protected files the constructor already set.
 */
#include "app/kernel_host/guards/product_dirs.h"

#include "app/kernel_host/guards/app_credential_guard.h"
#include "engine/capabilities/engine_home.h"

namespace kelvane::persona {

vintrel::capabilities::ProductDirs product_dirs() {
  vintrel::capabilities::ProductDirs dirs(vintrel::capabilities::vintrel_home_dir(),
                                          kProjectDirName);
  dirs.protected_files.push_back(app_credential_guard::protected_files());
  return dirs;
}

}  // namespace kelvane::persona
