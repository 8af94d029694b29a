/*
 * Supplies a catalog whose expert list is empty on every call.
 */
#include "app/kernel_host/plugins/experts.h"

namespace kelvane::plugins {

std::vector<ExpertSpec> NoInstalledPlugins::installed_plugin_experts() const {
  return {};
}

}  // namespace kelvane::plugins
