#include "app/plugin_install/plugin_skill_dirs.h"

#include "engine/capabilities/plugins/state.h"

namespace kelvane::plugin_install {

namespace stdfs = std::filesystem;
namespace plugins = vintrel::plugins;

std::vector<stdfs::path> installed_skill_dirs() {
  const auto home = plugins::plugin_home();
  const auto file_path = plugins::installed_plugins_file_path();
  if (!home || !file_path) return {};
  auto file = plugins::state::load_installed_plugins_file(*file_path);
  if (!file) return {};
  std::vector<stdfs::path> dirs;
  for (const auto& [key, entry] : file->plugins) {
    if (!entry.enabled) continue;
    const stdfs::path recorded(entry.plugin_dir);
    const stdfs::path root = recorded.is_absolute() ? recorded : *home / recorded;
    dirs.push_back(root / "skills");
    dirs.push_back(root / "commands");
  }
  return dirs;
}

}  // namespace kelvane::plugin_install
