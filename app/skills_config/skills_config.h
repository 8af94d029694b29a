// The skills screen of the settings: every skill the agent can see with where it lives and whether
// it is switched on, switching global skills on and off (by moving them between the global skills
// folder and "skills-disabled"), creating, deleting, inspecting and importing skills, the skills of
// other coding agents not yet copied over, and the folders and files to open.
//
// The folders are the only state; every operation reads them afresh. Failures are one text for the
// front end: the refusals below, or the system's error text.
//
// A delete removes only an item whose resolved path (links, "." and ".." followed) lies strictly
// inside a managed folder (the global skills folder, the disabled folder, the project's skills
// folder) and that is not itself a link, so no path given from outside reaches anything else.
//
//   auto overview = skills_config::overview_with(project);
//   VINTREL_TRY(SkillInfo made, skills_config::create(SkillScope::Global, "review", std::nullopt));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/skills/skill_dirs.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::skills {
struct Skill;
}

namespace kelvane::skills_config {

using vintrel::Result;
namespace stdfs = std::filesystem;

enum class SkillScope : std::uint8_t { Global, Project, External, Plugin };
// What is wrong with a listed skill. A skill with `InvalidName` or `Unreadable` was not loaded at
// all: it is listed, switched off, so that the user sees why it is not used.
enum class SkillWarning : std::uint8_t { WrapperRepo, EmptyShell, InvalidName, Unreadable };

// "global", "project", "external", "plugin".
[[nodiscard]] std::string_view scope_name(SkillScope scope);
[[nodiscard]] std::optional<SkillScope> parse_scope(std::string_view text);

struct SkillInfo {
  std::string name;
  std::string description;
  SkillScope scope = SkillScope::External;
  std::string source_path;
  std::string skill_dir;
  bool executable = false;
  bool enabled = false;
  std::optional<SkillWarning> warning;
  friend bool operator==(const SkillInfo&, const SkillInfo&) = default;
};

struct SkillsOverview {
  std::string global_dir;
  std::optional<std::string> project_dir;
  std::vector<SkillInfo> skills;
};

struct DiscoverableGroup {
  std::string tool;
  std::string path;
  std::vector<SkillInfo> skills;
};

struct ImportSource {
  stdfs::path folder;  // the skill's folder, or the Markdown file of a single-file skill
  stdfs::path file;
  bool packaged = false;
};

// Keys in the order the front end reads them.
[[nodiscard]] vintrel::json::Json to_json(const SkillInfo& info);
[[nodiscard]] vintrel::json::Json to_json(const SkillsOverview& overview);
[[nodiscard]] vintrel::json::Json to_json(const std::vector<DiscoverableGroup>& groups);

// The folders of the skills screen, with the installed plugins' skill folders in the search list.
[[nodiscard]] vintrel::skills::SkillSearchDirs
skills_paths(const std::optional<stdfs::path>& working_dir);

[[nodiscard]] SkillInfo skill_info_from(const vintrel::skills::Skill& skill,
                                        const vintrel::skills::SkillSearchDirs& paths,
                                        bool listed_enabled);
[[nodiscard]] std::optional<SkillWarning> classify_skill_dir(const vintrel::skills::Skill& skill);
[[nodiscard]] Result<void, std::string> validate_skill_name(std::string_view name);

// The file-system item that is the skill at `path` and its name.
struct SkillLocation {
  stdfs::path item;
  std::string name;
};
[[nodiscard]] SkillLocation skill_location(const stdfs::path& path);

[[nodiscard]] Result<ImportSource, std::string> resolve_import_source(const stdfs::path& path);
// Folders and regular files (with their permission bits); links are skipped.
[[nodiscard]] Result<void, std::string> copy_dir_recursive(const stdfs::path& from,
                                                           const stdfs::path& to);

[[nodiscard]] SkillsOverview overview_with(const std::optional<stdfs::path>& working_dir);
[[nodiscard]] Result<void, std::string> set_enabled(std::string_view name, bool enabled);
// The folder to open, created first.
[[nodiscard]] Result<stdfs::path, std::string>
open_dir(SkillScope scope, const std::optional<stdfs::path>& working_dir);
[[nodiscard]] Result<void, std::string> open_file(const stdfs::path& source_path);
[[nodiscard]] Result<SkillInfo, std::string> create(SkillScope scope, std::string_view name,
                                                    const std::optional<stdfs::path>& working_dir);
[[nodiscard]] Result<void, std::string> delete_skill(const stdfs::path& source_path,
                                                     const std::optional<stdfs::path>& working_dir);
[[nodiscard]] Result<SkillInfo, std::string> inspect(const stdfs::path& path);
[[nodiscard]] Result<SkillInfo, std::string>
import_skill(SkillScope scope, const stdfs::path& path,
             const std::optional<stdfs::path>& working_dir);
[[nodiscard]] std::vector<DiscoverableGroup> discoverable_grouped_with();

}  // namespace kelvane::skills_config
