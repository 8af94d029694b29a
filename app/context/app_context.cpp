#include "app/context/app_context.h"

#include <utility>

namespace kelvane::context {

vintrel::Result<AppContext, std::string> app_context(std::unique_ptr<const FrontendBundle> bundle) {
  if (bundle == nullptr) return vintrel::Err(std::string("the front-end bundle is missing"));
  VINTREL_TRY(AppConfig config, build_app_config());
  VINTREL_TRY(PackageInfo package, package_info());
  return AppContext{std::move(config),  std::move(bundle),  &default_window_icon(),
                    std::move(package), IpcPattern::Direct, CommandAuthority::builtin()};
}

}  // namespace kelvane::context
