// Where skills are looked for, in the order a registry loads them (later directories win).
//
//   SkillRegistry registry = SkillRegistry::load(skill_discovery_roots(project));
//   SkillSearchDirs dirs = skill_search_dirs(project);  // for the skills settings screen
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "engine/capabilities/product_dirs.h"

namespace vintrel::skills {

// The engine home's "skills" directory.
[[nodiscard]] std::filesystem::path engine_skills_dir();
// The engine home's "plugins" directory.
[[nodiscard]] std::filesystem::path plugin_home();
// project/".kelvane/skills", the project's own skills, which have the last word.
[[nodiscard]] std::filesystem::path project_skills_dir(const std::filesystem::path& project);

// The ten commands and skills directories under the home, the product home and the project.
[[nodiscard]] std::vector<std::filesystem::path>
standard_skill_dirs(const std::filesystem::path& home, const std::filesystem::path& project,
                    const capabilities::ProductDirs& dirs);
// The skills and commands directories of the installed plugins, in load order. The engine knows
// no installed plugins: the host, which reads the plugin state, passes them in below.
[[nodiscard]] std::vector<std::filesystem::path> plugin_asset_dirs();
// The directories a session in `project` loads, with `plugin_dirs` after the standard ones; a
// project folder that is a link leading out of the project is left out (logged).
[[nodiscard]] std::vector<std::filesystem::path>
skill_discovery_roots(const std::filesystem::path& project,
                      std::vector<std::filesystem::path> plugin_dirs = plugin_asset_dirs());

// The layout the skills settings screen works with.
struct SkillSearchDirs {
  std::filesystem::path global_dir;
  std::filesystem::path disabled_dir;  // where disabled skills are parked
  std::vector<std::filesystem::path> roots;
  std::optional<std::filesystem::path> project_dir;
  std::filesystem::path plugin_home;
  friend bool operator==(const SkillSearchDirs&, const SkillSearchDirs&) = default;
};

[[nodiscard]] SkillSearchDirs
skill_search_dirs(const std::optional<std::filesystem::path>& project,
                  std::vector<std::filesystem::path> plugin_dirs = plugin_asset_dirs());

}  // namespace vintrel::skills
