/*
 * Manages skills, which are either a folder holding SKILL.md or a single .md file: it lists,
 * creates, imports, inspects, switches and deletes them. Nothing is cached here; an operation
 * works out the search folders afresh and reads the skills from disk through a SkillRegistry.
 * Whether a skill of the global folder is switched on is a matter of where it lies, so switching
 * moves it between the global and the disabled folder. Changes are checked first and made last,
 * and failures come back as text to show the user.
 */
#include "app/skills_config/skills_config.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "app/desktop_config/desktop_config.h"
#include "app/kernel_host/plugins/loader.h"
#include "app/plugin_install/installer.h"
#include "app/workspace_launcher/workspace_launcher.h"
#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/skills/skill.h"
#include "engine/capabilities/skills/skill_registry.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::skills_config {
namespace {

using vintrel::Err;
using vintrel::i18n::t;
using vintrel::i18n::t_format;
using vintrel::i18n::TextKey;
using vintrel::json::Json;
using vintrel::skills::Skill;
using vintrel::skills::SkillRegistry;
using vintrel::skills::SkillSearchDirs;

// The file name that marks a packaged skill; the comparisons with it are exact, including case.
constexpr std::string_view kSkillMd = "SKILL.md";
constexpr std::string_view kPluginManaged = "插件技能请通过插件市场管理";

// Other coding agents' folders under the home folder, each with its skills sub-folder.
struct ExternalToolAssets {
  std::string_view label;
  // Relative to the home folder, and may span several levels, as ".codeium/windsurf" does.
  std::string_view folder;
  std::string_view skills;
};
constexpr ExternalToolAssets kExternalTools[] = {
    {"Claude Code", ".claude", "skills"},
    {"Ruroz", ".ruroz", "skills"},
    {"Cursor", ".cursor", "skills"},
    {"Vintrel", ".vintrel", "skills"},
    {"Kimi Code", ".kimi-code", "skills"},
    {"ZCode", ".zcode", "skills"},
    {"Windsurf", ".codeium/windsurf", "skills"},
    {"Trae", ".trae", "skills"},
    {"OpenClaw", ".openclaw", "skills"},
    {"WorkBuddy", ".workbuddy", "skills"},
};

// Decoding is lossy: a file name that is not valid UTF-8 yields text that does not lead back to
// the same path.
std::string text_of(const stdfs::path& path) {
  return vintrel::utf8::decode_lossy(path.native());
}

std::string system_text(const std::error_code& ec) {
  return ec.message();
}

// True when `path` is `root` or below it, comparing whole components of the paths as written.
bool under(const stdfs::path& root, const stdfs::path& path) {
  // Normalising removes "." and ".." by spelling alone, without asking the disk, so links are not
  // resolved. Root "/a/b" holds "/a/b/c" but not "/a/bc", because the component "bc" differs from
  // "b". An empty root has no components and matches whatever path is given, which is why callers
  // test plugin_home for emptiness first.
  const stdfs::path base = root.lexically_normal();
  const stdfs::path full = path.lexically_normal();
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (b->empty()) continue;  // the trailing separator of a folder
    if (f == full.end() || *f != *b) return false;
  }
  return true;
}

// A plain text search: the two characters count wherever they stand in the body.
bool executable_body(const Skill& skill) {
  return skill.body.find("!`") != std::string::npos;
}

// A folder that already exists is no error, so callers need not test for it first.
Result<void, std::string> create_dirs(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return Err(system_text(ec));
  return {};
}

// Follows links, so a link to a regular file passes; a path that cannot be examined counts as no
// file.
bool regular_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// Asks about the entry itself and does not follow it, so a link whose target is gone still
// occupies its name.
bool exists_at(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found && !ec;
}

// True when a front matter carries a non-empty description before its closing line.
bool front_matter_has_description(std::string_view text) {
  // The shortest opening line, three dashes and a line feed, takes four bytes.
  if (text.size() < 4) return false;
  std::size_t pos = 0;
  if (text.starts_with("---\n")) {
    pos = 4;
  } else if (text.starts_with("---\r\n")) {
    pos = 5;
  } else {
    return false;
  }
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Trimming the end lets "---\r" close the block in files with Windows line endings.
    const std::string_view trimmed_end = vintrel::utf8::trim_end(line);
    if (trimmed_end == "---") return false;
    constexpr std::string_view kKey = "description:";
    // The key must start the line, so an indented one does not count. "description: demo"
    // succeeds, while "description: " has nothing after trimming and the search goes on to the
    // next line.
    if (line.size() >= 12 && line.starts_with(kKey) &&
        !vintrel::utf8::trim(line.substr(kKey.size())).empty()) {
      return true;
    }
  }
  // The text ended with neither a description nor a closing line.
  return false;
}

// Compares spelling after normalising: "/s/./foo" equals "/s/foo", but two names for one folder
// through a link differ.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// The first match wins, in the order global, project, plugin; a path under none of them is
// external. The disabled folder has no case of its own here, so overview_with sets the scope of
// those rows itself.
SkillScope scope_of(const stdfs::path& source_path, const SkillSearchDirs& paths) {
  if (under(paths.global_dir, source_path)) return SkillScope::Global;
  if (paths.project_dir && under(*paths.project_dir, source_path)) return SkillScope::Project;
  if (!paths.plugin_home.empty() && under(paths.plugin_home, source_path)) {
    return SkillScope::Plugin;
  }
  return SkillScope::External;
}

// The skills of `registry`, then the files it could not load: those are listed switched off with
// the reason, where they would otherwise vanish from the list without a word.
std::vector<SkillInfo> rows_of(const SkillRegistry& registry, const SkillSearchDirs& paths,
                               bool enabled) {
  std::vector<SkillInfo> rows;
  for (const auto& [name, description] : registry.list()) {
    if (auto skill = registry.get(name)) rows.push_back(skill_info_from(*skill, paths, enabled));
  }
  for (const vintrel::skills::RejectedSkill& rejected : registry.rejected()) {
    // A rejected file may have no usable name, so one is taken from the path: "/s/foo/SKILL.md" is
    // listed as "foo" after its folder, "/s/bar.md" as "bar" after its stem. If the loader reports
    // the invalid name itself, that is shown instead.
    const bool packaged = rejected.source_path.filename() == kSkillMd;
    const stdfs::path& named = packaged ? rejected.dir : rejected.source_path;
    rows.push_back(SkillInfo{.name = rejected.error.invalid_name.value_or(
                                 text_of(packaged ? named.filename() : named.stem())),
                             .description = "",
                             .scope = scope_of(rejected.source_path, paths),
                             .source_path = text_of(rejected.source_path),
                             .skill_dir = text_of(rejected.dir),
                             .executable = false,
                             .enabled = false,
                             .warning = rejected.error.invalid_name ? SkillWarning::InvalidName
                                                                    : SkillWarning::Unreadable});
  }
  return rows;
}

// What an operation says where a scope has no folder of its own to work in.
struct AreaRefusals {
  std::string_view no_project;
  std::string_view external;
  std::string_view plugin;
};

// The folder a scope names: the global or the project skills folder.
Result<stdfs::path, std::string> area_of(SkillScope scope, const SkillSearchDirs& paths,
                                         const AreaRefusals& refusals) {
  // External and plugin scopes are refused with the caller's own wording, so create, import_skill
  // and open_dir share this choice but explain it differently.
  switch (scope) {
  case SkillScope::Global: return paths.global_dir;
  case SkillScope::Project:
    if (!paths.project_dir) return Err(std::string(refusals.no_project));
    return *paths.project_dir;
  case SkillScope::External: return Err(std::string(refusals.external));
  case SkillScope::Plugin: return Err(std::string(refusals.plugin));
  }
  // Reached just for a value outside the enumeration, which is treated as external.
  return Err(std::string(refusals.external));
}

// The row of a skill found outside the searched folders: switched off, scope "external".
SkillInfo external_info(const Skill& skill) {
  return SkillInfo{.name = skill.name,
                   .description = skill.description,
                   .scope = SkillScope::External,
                   .source_path = text_of(skill.source_path),
                   .skill_dir = text_of(skill.dir),
                   .executable = executable_body(skill),
                   .enabled = false,
                   .warning = classify_skill_dir(skill)};
}

}  // namespace

// These words go into the JSON and are what parse_scope reads back, so changing one changes both
// directions.
std::string_view scope_name(SkillScope scope) {
  switch (scope) {
  case SkillScope::Global: return "global";
  case SkillScope::Project: return "project";
  case SkillScope::External: return "external";
  case SkillScope::Plugin: return "plugin";
  }
  return "external";
}

// Inverts scope_name by trying the scopes in turn, so the two cannot drift apart. The match is
// exact: "global" is found, "Global" gives nullopt. A new scope must be added to this list too.
std::optional<SkillScope> parse_scope(std::string_view text) {
  for (SkillScope scope :
       {SkillScope::Global, SkillScope::Project, SkillScope::External, SkillScope::Plugin}) {
    if (scope_name(scope) == text) return scope;
  }
  return std::nullopt;
}

std::string_view warning_name(SkillWarning warning) {
  switch (warning) {
  case SkillWarning::WrapperRepo: return "wrapper_repo";
  case SkillWarning::EmptyShell: return "empty_shell";
  case SkillWarning::InvalidName: return "invalid_name";
  case SkillWarning::Unreadable: return "unreadable";
  }
  return "unreadable";
}

// The warning key is written even when there is no warning, with null as its value, so readers
// find the same keys in each row.
Json to_json(const SkillInfo& info) {
  Json warning(nullptr);
  if (info.warning) warning = std::string(warning_name(*info.warning));
  Json out = Json::object();
  out["name"] = info.name;
  out["description"] = info.description;
  out["scope"] = std::string(scope_name(info.scope));
  out["source_path"] = info.source_path;
  out["skill_dir"] = info.skill_dir;
  out["executable"] = info.executable;
  out["enabled"] = info.enabled;
  out["warning"] = std::move(warning);
  return out;
}

Json to_json(const SkillsOverview& overview) {
  Json skills = Json::array();
  for (const SkillInfo& info : overview.skills) skills.push_back(to_json(info));
  Json out = Json::object();
  out["global_dir"] = overview.global_dir;
  // Null tells the reader that no project folder is known, as distinct from an empty path.
  out["project_dir"] = overview.project_dir ? Json(*overview.project_dir) : Json(nullptr);
  out["skills"] = std::move(skills);
  return out;
}

Json to_json(const std::vector<DiscoverableGroup>& groups) {
  Json out = Json::array();
  for (const DiscoverableGroup& group : groups) {
    Json skills = Json::array();
    for (const SkillInfo& info : group.skills) skills.push_back(to_json(info));
    Json row = Json::object();
    row["tool"] = group.tool;
    row["path"] = group.path;
    row["skills"] = std::move(skills);
    out.push_back(std::move(row));
  }
  return out;
}

SkillSearchDirs skills_paths(const std::optional<stdfs::path>& working_dir) {
  return vintrel::skills::skill_search_dirs(working_dir, plugins::plugin_asset_dirs(working_dir));
}

// A skill under the plugin folder is reported as enabled whatever the caller passes, since
// set_enabled does not switch plugin skills. For the others, listed_enabled says which folder set
// the registry was loaded from.
SkillInfo skill_info_from(const Skill& skill, const SkillSearchDirs& paths, bool listed_enabled) {
  const bool in_plugin = !paths.plugin_home.empty() && under(paths.plugin_home, skill.source_path);
  return SkillInfo{.name = skill.name,
                   .description = skill.description,
                   .scope = scope_of(skill.source_path, paths),
                   .source_path = text_of(skill.source_path),
                   .skill_dir = text_of(skill.dir),
                   .executable = executable_body(skill),
                   .enabled = listed_enabled || in_plugin,
                   .warning = classify_skill_dir(skill)};
}

// Tells a folder that merely collects skills from a skill of its own. "pack/SKILL.md" without a
// description beside "pack/a/SKILL.md" gives WrapperRepo; with a description it is an ordinary
// skill that happens to contain another. The empty-body test comes second, so a collection with an
// empty body is still reported as a collection.
std::optional<SkillWarning> classify_skill_dir(const Skill& skill) {
  if (skill.source_path.filename() == kSkillMd) {
    bool holds_skill = false;
    std::error_code ec;
    // Looks one level down and does not follow links. An error while listing ends the search with
    // what was found so far.
    for (stdfs::directory_iterator it(skill.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != stdfs::file_type::directory) continue;
      if (std::error_code file_ec; stdfs::symlink_status(it->path() / kSkillMd, file_ec).type() ==
                                   stdfs::file_type::regular) {
        holds_skill = true;
        break;
      }
    }
    if (holds_skill) {
      // The file is read again because the test needs the raw front matter. If it cannot be
      // opened, the body test below decides.
      std::ifstream in(skill.source_path, std::ios::binary);
      if (in) {
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (!front_matter_has_description(text)) return SkillWarning::WrapperRepo;
      }
    }
  }
  if (vintrel::utf8::trim(skill.body).empty()) return SkillWarning::EmptyShell;
  return std::nullopt;
}

// The length is counted in bytes: 64 passes, 65 does not. Dots and separators are refused, so the
// name remains a single path component when create and import_skill join it to a folder.
Result<void, std::string> validate_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return Err(std::string(t(TextKey::SkillNameLength)));
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return Err(std::string(t(TextKey::SkillNameChars)));
  }
  return {};
}

// Finds what has to be moved or deleted as a unit: "/s/foo/SKILL.md" gives the folder "/s/foo"
// named "foo", while "/s/bar.md" gives the file itself, named "bar.md" with its extension.
SkillLocation skill_location(const stdfs::path& path) {
  if (path.filename() == kSkillMd && path.has_parent_path()) {
    const stdfs::path parent = path.parent_path();
    return {parent, text_of(parent.filename())};
  }
  return {path, text_of(path.filename())};
}

Result<ImportSource, std::string> resolve_import_source(const stdfs::path& path) {
  std::error_code ec;
  // Folders are tested first, so a folder whose name ends in ".md" is handled as a folder.
  if (stdfs::is_directory(path, ec)) {
    if (!regular_file(path / kSkillMd)) return Err(std::string("所选目录内没有 SKILL.md"));
    return ImportSource{path, path / kSkillMd, true};
  }
  if (path.filename() == kSkillMd) {
    if (!path.has_parent_path()) return Err(std::string("无效的技能路径"));
    return ImportSource{path.parent_path(), path, true};
  }
  // For a single file the folder field holds the file's own path, so that its parent is the folder
  // to search, just as for a packaged skill. Whether the file exists is not tested here; inspect
  // fails later if the registry does not list it.
  if (path.extension() == ".md") return ImportSource{path, path, false};
  return Err(std::string("不是有效的技能路径（需为技能目录、SKILL.md 或 .md 文件）"));
}

// Copies depth first and stops at the first error, leaving what was already copied in place. Files
// already present under the target are overwritten, so import_skill makes sure beforehand that the
// destination is free.
Result<void, std::string> copy_dir_recursive(const stdfs::path& from, const stdfs::path& to) {
  VINTREL_TRY_VOID(create_dirs(to));
  std::error_code ec;
  stdfs::directory_iterator it(from, ec);
  if (ec) return Err(system_text(ec));
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Err(system_text(ec));
    const stdfs::file_type type = it->symlink_status(ec).type();
    if (ec) return Err(system_text(ec));
    const stdfs::path target = to / it->path().filename();
    // Links are left out before the folder test, so the copy neither brings in content from
    // elsewhere nor runs round a link that points back up the tree.
    if (type == stdfs::file_type::symlink) continue;
    if (type == stdfs::file_type::directory) {
      VINTREL_TRY_VOID(copy_dir_recursive(it->path(), target));
      continue;
    }
    stdfs::copy_file(it->path(), target, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return Err(system_text(ec));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be picked up here or a partial copy would pass as complete.
  if (ec) return Err(system_text(ec));
  return {};
}

SkillsOverview overview_with(const std::optional<stdfs::path>& working_dir) {
  const SkillSearchDirs paths = skills_paths(working_dir);
  std::vector<SkillInfo> rows = rows_of(SkillRegistry::load(paths.roots), paths, true);
  for (SkillInfo& row : rows_of(SkillRegistry::load({paths.disabled_dir}), paths, false)) {
    // Overrides what scope_of found, because switching such a skill on moves it into the global
    // folder.
    row.scope = SkillScope::Global;
    rows.push_back(std::move(row));
  }
  // The sort is stable, so when an enabled and a disabled skill share a name, the enabled one
  // added earlier stays first.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SkillInfo& a, const SkillInfo& b) { return a.name < b.name; });
  std::optional<std::string> project;
  if (paths.project_dir) project = text_of(*paths.project_dir);
  return SkillsOverview{text_of(paths.global_dir), std::move(project), std::move(rows)};
}

// Moves the skill between the global and the disabled folder. Project skills are not reached, as
// just those two folders serve as source and target.
Result<void, std::string> set_enabled(std::string_view name, bool enabled) {
  const SkillSearchDirs paths = skills_paths(std::nullopt);
  const stdfs::path& source = enabled ? paths.disabled_dir : paths.global_dir;
  const stdfs::path& target = enabled ? paths.global_dir : paths.disabled_dir;
  // The whole registry is loaded just when switching off and when a search folder lies under the
  // plugin folder. If the name then resolves to a plugin's skill, the user is sent to the plugin
  // market instead of being told that it was not found.
  if (!enabled && !paths.plugin_home.empty() &&
      std::any_of(paths.roots.begin(), paths.roots.end(),
                  [&](const stdfs::path& dir) { return under(paths.plugin_home, dir); })) {
    const auto skill = SkillRegistry::load(paths.roots).get(name);
    if (skill && under(paths.plugin_home, skill->source_path)) {
      return Err(std::string(kPluginManaged));
    }
  }
  const auto skill = SkillRegistry::load({source}).get(name);
  if (!skill) {
    return Err("技能 '" + std::string(name) + "' 不在" + (enabled ? "禁用" : "启用") + "区");
  }
  // The skill was found by its name, which may differ from its folder or file name, so the item to
  // move is taken from its path.
  const SkillLocation location = skill_location(skill->source_path);
  VINTREL_TRY_VOID(create_dirs(target));
  const stdfs::path destination = target / location.name;
  // Tested before the move because a rename can replace an existing file or an empty folder
  // without an error.
  if (exists_at(destination)) return Err("目标已存在同名技能：" + text_of(destination));
  std::error_code ec;
  stdfs::rename(location.item, destination, ec);
  if (ec) return Err(system_text(ec));
  return {};
}

Result<stdfs::path, std::string> open_dir(SkillScope scope,
                                          const std::optional<stdfs::path>& working_dir) {
  const SkillSearchDirs paths = skills_paths(working_dir);
  VINTREL_TRY(stdfs::path dir,
              area_of(scope, paths,
                      {"无活动项目", "外部目录不支持从此处打开", "插件技能目录请从插件市场打开"}));
  // Makes the folder on first use, so the path returned exists when the caller opens it.
  VINTREL_TRY_VOID(create_dirs(dir));
  return dir;
}

// The desktop settings are loaded at each call, so a changed choice of application applies to the
// next file opened.
Result<void, std::string> open_file(const stdfs::path& source_path) {
  auto desktop = desktop_config::load();
  if (!desktop) return Err(desktop.error().display());
  return workspace_launcher::open_path_in_app(source_path, desktop->global);
}

Result<SkillInfo, std::string> create(SkillScope scope, std::string_view name,
                                      const std::optional<stdfs::path>& working_dir) {
  const SkillSearchDirs paths = skills_paths(working_dir);
  // Trimmed before validation, so " foo " is accepted as "foo", and that form is used for the
  // folder and in the file.
  const std::string trimmed(vintrel::utf8::trim(name));
  VINTREL_TRY_VOID(validate_skill_name(trimmed));
  VINTREL_TRY(const stdfs::path area,
              area_of(scope, paths,
                      {"无活动项目，无法创建项目级技能", "不能在外部目录创建技能",
                       "不能在插件目录创建技能"}));
  const stdfs::path folder = area / trimmed;
  if (exists_at(folder)) return Err(t_format(TextKey::SkillExists, {trimmed}));
  VINTREL_TRY_VOID(create_dirs(folder));
  // The inner block closes the file before the row naming it is returned.
  const stdfs::path file = folder / kSkillMd;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "---\nname: " << trimmed << "\ndescription: \nallowed-tools: \n---\n\n# " << trimmed
        << "\n\n在这里写技能正文。可用变量：$ARGUMENTS、${CLAUDE_SESSION_ID}、${CLAUDE_SKILL_DIR}"
           "。\n";
    // Flushing pushes buffered text out now, so a write error such as a full disk shows in the
    // stream state tested next.
    out.flush();
    if (!out) return Err(std::error_code(errno, std::generic_category()).message());
  }
  return SkillInfo{.name = trimmed,
                   .description = "",
                   .scope = scope,
                   .source_path = text_of(file),
                   .skill_dir = text_of(folder),
                   .executable = false,
                   .enabled = true,
                   .warning = std::nullopt};
}

Result<void, std::string> delete_skill(const stdfs::path& source_path,
                                       const std::optional<stdfs::path>& working_dir) {
  const SkillSearchDirs paths = skills_paths(working_dir);
  // The plugin test comes before the managed folders are considered, so the user is told where to
  // remove the skill. It asks both about the path as spelled and through the installer's own
  // check.
  if (!paths.plugin_home.empty() &&
      (under(paths.plugin_home, source_path) ||
       plugin_install::strictly_inside(paths.plugin_home, source_path))) {
    return Err(std::string(kPluginManaged));
  }
  // From here on the target is the whole item: for a packaged skill its folder goes, not just
  // SKILL.md.
  const SkillLocation location = skill_location(source_path);
  // The disabled folder is included so that a switched-off skill can be deleted without enabling
  // it first.
  std::vector<stdfs::path> managed = {paths.global_dir, paths.disabled_dir};
  if (paths.project_dir) managed.push_back(*paths.project_dir);
  // A link is never followed nor removed: what it names may lie anywhere.
  std::error_code ec;
  const bool is_link = stdfs::symlink_status(location.item, ec).type() == stdfs::file_type::symlink;
  const bool inside =
      !is_link && std::any_of(managed.begin(), managed.end(), [&](const stdfs::path& root) {
        return plugin_install::strictly_inside(root, location.item);
      });
  if (!inside) return Err(std::string("仅可删除 kelvane 托管的技能（全局/项目目录）"));
  // Resolves links in the folders above the item, so the removal below works on the real location.
  const stdfs::path resolved = stdfs::weakly_canonical(location.item, ec);
  if (ec) return Err(system_text(ec));
  // A packaged skill is a folder and needs a recursive removal; a single file does not.
  if (stdfs::is_directory(stdfs::symlink_status(resolved, ec))) {
    stdfs::remove_all(resolved, ec);
  } else {
    stdfs::remove(resolved, ec);
  }
  if (ec) return Err(system_text(ec));
  return {};
}

// Loads the folder that contains the candidate and picks out the candidate by path, so it is
// parsed by the same loader as installed skills. For "/d/foo/SKILL.md" the registry is loaded from
// "/d" and the skill whose folder is "/d/foo" is taken; for "/d/bar.md" it is the one whose file
// matches.
Result<SkillInfo, std::string> inspect(const stdfs::path& path) {
  VINTREL_TRY(const ImportSource source, resolve_import_source(path));
  const stdfs::path parent = source.folder.parent_path();
  std::error_code ec;
  // A bare relative name such as "foo" has no parent path and is refused here.
  if (parent.empty() || !stdfs::exists(parent, ec)) return Err(std::string("无效的技能路径"));
  const SkillRegistry registry = SkillRegistry::load({parent});
  for (const auto& [name, description] : registry.list()) {
    const auto skill = registry.get(name);
    if (!skill) continue;
    const bool match = source.packaged ? same_path(skill->dir, source.folder)
                                       : same_path(skill->source_path, source.file);
    if (!match) continue;
    return external_info(*skill);
  }
  return Err(std::string("未能解析为有效技能（缺少 name / description frontmatter？）"));
}

// All refusals come before the first write: scope, readability, warnings, name, then clashes.
Result<SkillInfo, std::string> import_skill(SkillScope scope, const stdfs::path& path,
                                            const std::optional<stdfs::path>& working_dir) {
  const SkillSearchDirs paths = skills_paths(working_dir);
  VINTREL_TRY(const stdfs::path area,
              area_of(scope, paths,
                      {"无活动项目，无法导入到项目", "不能导入到外部目录", "不能导入到插件目录"}));
  VINTREL_TRY(const SkillInfo info, inspect(path));
  if (info.warning == SkillWarning::EmptyShell) {
    return Err(std::string("SKILL.md 没有正文，无法作为技能使用。请写入技能内容后再导入。"));
  }
  if (info.warning == SkillWarning::WrapperRepo) {
    return Err(std::string("所选目录是一个技能合集，子目录里才是各个技能。请逐个选择含 SKILL.md "
                           "的子目录导入，或把它们直接放进技能目录。"));
  }
  // The name comes from the skill's own text and becomes part of the destination path, so it has
  // to meet the same rules as one typed into create.
  VINTREL_TRY_VOID(validate_skill_name(info.name));
  VINTREL_TRY(const ImportSource source, resolve_import_source(path));
  // Finds a skill of this name even if its folder is called something else; the later test on the
  // destination covers the opposite case, a folder of this name holding another skill.
  if (SkillRegistry::load({area}).get(info.name)) return Err("已存在同名技能：" + info.name);
  VINTREL_TRY_VOID(create_dirs(area));
  // The copy is named after the skill, not its source: a skill "foo" from folder "my-copy" lands
  // in "foo", and from a single file in "foo.md".
  const stdfs::path destination = source.packaged ? area / info.name : area / (info.name + ".md");
  // A folder or file of another skill's name at the destination is never written over.
  if (exists_at(destination)) return Err("已存在同名技能：" + info.name);
  // Keeps the name, description and executable flag that inspect read; the paths and scope are
  // then changed to describe the copy.
  SkillInfo imported = info;
  if (source.packaged) {
    VINTREL_TRY_VOID(copy_dir_recursive(source.folder, destination));
    imported.source_path = text_of(destination / kSkillMd);
    imported.skill_dir = text_of(destination);
  } else {
    std::error_code ec;
    // Without an overwrite option the copy fails if the destination has appeared since the test
    // above.
    stdfs::copy_file(source.file, destination, ec);
    if (ec) return Err(system_text(ec));
    imported.source_path = text_of(destination);
    imported.skill_dir = text_of(area);
  }
  imported.scope = scope;
  imported.enabled = true;
  imported.warning = std::nullopt;
  return imported;
}

std::vector<DiscoverableGroup> discoverable_grouped_with() {
  std::vector<DiscoverableGroup> groups;
  const auto home = vintrel::capabilities::user_home_dir();
  if (!home) return groups;
  const SkillSearchDirs paths = skills_paths(std::nullopt);
  // Skills whose name is already in the global folder are left out below; the comparison is by
  // name, whatever the content.
  const SkillRegistry present = SkillRegistry::load({paths.global_dir});
  for (const ExternalToolAssets& tool : kExternalTools) {
    const stdfs::path folder = *home / tool.folder / tool.skills;
    const SkillRegistry registry = SkillRegistry::load({folder});
    std::vector<SkillInfo> rows;
    for (const auto& [name, description] : registry.list()) {
      const auto skill = registry.get(name);
      if (!skill || present.get(skill->name)) continue;
      rows.push_back(external_info(*skill));
    }
    // Tools with nothing new to offer, or with no skills found, get no group.
    if (rows.empty()) continue;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SkillInfo& a, const SkillInfo& b) { return a.name < b.name; });
    groups.push_back({std::string(tool.label), text_of(folder), std::move(rows)});
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DiscoverableGroup& a, const DiscoverableGroup& b) {
                     // Lowercasing both labels keeps capitals from affecting the order.
                     return vintrel::text::ascii_lower(a.tool) < vintrel::text::ascii_lower(b.tool);
                   });
  return groups;
}

}  // namespace kelvane::skills_config
