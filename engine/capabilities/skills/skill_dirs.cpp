/*
 * Builds the ordered lists of folders in which skills are looked for. With a project,
 * skill_search_dirs takes its roots from skill_discovery_roots, which joins the standard folders,
 * the plugin folders and two further skills folders, then drops project folders that lead outside
 * the project. Without one, it lists only folders under the home and the plugin folders it was
 * given.
 */
#include "engine/capabilities/skills/skill_dirs.h"

#include <algorithm>

#include "engine/capabilities/confined_path.h"
#include "engine/capabilities/engine_home.h"

namespace vintrel::skills {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kProductDirName = ".vintrel";

// Compares whole path elements as written, without following links: "/p/application/skills" is not
// below "/p/app", while a folder counts as below itself.
bool written_below(const stdfs::path& dir, const stdfs::path& path) {
  return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

// The project's own folders come with its repository: one that is a link out of the project
// (`.claude/skills` naming the user's home, say) is left out, logged.
std::vector<stdfs::path> kept_in_project(std::vector<stdfs::path> roots,
                                         const stdfs::path& project) {
  // Roots outside the project skip the check, so the user's own folders may be links; if the home
  // lies inside the project, they are checked as well. The remaining roots keep their order.
  std::erase_if(roots, [&](const stdfs::path& root) {
    return written_below(project, root) &&
           !capabilities::confined_path::stays_within("skills", project, root);
  });
  return roots;
}

}  // namespace

stdfs::path engine_skills_dir() {
  return capabilities::vintrel_home_dir() / "skills";
}

stdfs::path plugin_home() {
  return capabilities::vintrel_home_dir() / "plugins";
}

stdfs::path project_skills_dir(const stdfs::path& project) {
  return project / ".kelvane/skills";
}

// Folders of the home come before those of the project. Paths are only joined here, so a listed
// folder need not exist.
std::vector<stdfs::path> standard_skill_dirs(const stdfs::path& home, const stdfs::path& project,
                                             const capabilities::ProductDirs& dirs) {
  const stdfs::path product = project / dirs.project_dir_name;
  return {
      home / ".claude/commands", dirs.home / "commands",     home / ".claude/skills",
      home / ".agents/skills",   dirs.home / "skills",       project / ".claude/commands",
      product / "commands",      project / ".claude/skills", project / ".agents/skills",
      product / "skills",
  };
}

std::vector<stdfs::path> plugin_asset_dirs() {
  return {};
}

std::vector<stdfs::path> skill_discovery_roots(const stdfs::path& project,
                                               std::vector<stdfs::path> plugin_dirs) {
  const stdfs::path home = capabilities::vintrel_home_dir();
  const capabilities::ProductDirs dirs(home / kProductDirName, kProductDirName);
  std::vector<stdfs::path> roots = standard_skill_dirs(home, project, dirs);
  for (stdfs::path& dir : plugin_dirs) roots.push_back(std::move(dir));
  roots.push_back(home / "skills");
  roots.push_back(project_skills_dir(project));
  // Filtering comes last so that it also covers plugin folders written below the project.
  return kept_in_project(std::move(roots), project);
}

SkillSearchDirs skill_search_dirs(const std::optional<stdfs::path>& project,
                                  std::vector<stdfs::path> plugin_dirs) {
  const stdfs::path home = capabilities::vintrel_home_dir();
  // disabled_dir lies beside the skills folder, not in it, and is not added to the roots.
  SkillSearchDirs dirs{.global_dir = engine_skills_dir(),
                       .disabled_dir = home / "skills-disabled",
                       .roots = {},
                       .project_dir = std::nullopt,
                       .plugin_home = plugin_home()};
  if (project) {
    dirs.roots = skill_discovery_roots(*project, std::move(plugin_dirs));
    dirs.project_dir = project_skills_dir(*project);
    return dirs;
  }
  // With no project there is nothing to confine to, so plugin folders are taken as given.
  dirs.roots = {home / ".claude/commands", home / ".vintrel/commands", home / ".claude/skills",
                home / ".vintrel/skills"};
  for (stdfs::path& dir : plugin_dirs) dirs.roots.push_back(std::move(dir));
  dirs.roots.push_back(home / "skills");
  return dirs;
}

}  // namespace vintrel::skills
