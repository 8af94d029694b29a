/*
 * Finds the marketplace plugin that ships a named skill and installs it on request.
 * `approval_reason` and `execute` share `skill_of` for the arguments and `find_skill_source` for
 * the lookup, so they apply the same rules to a call. `execute` answers early when the skill is
 * already enabled, and otherwise searches and hands the plugin to `install_`. Failures come back
 * as tool errors that tell the model how to go on.
 */
#include "app/kernel_host/skills/skill_install_tool.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "app/plugin_install/installer.h"
#include "app/skills_config/skills_config.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::skill_install {
namespace {

namespace stdfs = std::filesystem;
namespace plugins = vintrel::plugins;
using vintrel::json::Json;
using vintrel::kernel::ToolResult;

constexpr std::string_view kBadArgs =
    "install_skill: expected {\"skill\": \"<name>\"} with a non-empty skill name (no path "
    "separators).";

// The trimmed skill name of the arguments, when they name one that fits the rules.
std::optional<std::string> skill_of(std::string_view arguments) {
  // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
  // object, so it is refused in the same way as an array.
  auto parsed = Json::parse(arguments, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto found = parsed.find("skill");
  if (found == parsed.end() || !found->is_string()) return std::nullopt;
  std::string name(vintrel::utf8::trim(found->get<std::string>()));
  // Measured in bytes after trimming: 64 pass, 65 do not, and a name of blanks counts as empty.
  if (name.empty() || name.size() > 64) return std::nullopt;
  // The name becomes a path component in `ships`; with a separator, as in "a/b", it would stand
  // for more than one.
  if (name.find_first_of("/\\") != std::string::npos) return std::nullopt;
  return name;
}

bool regular_file(const stdfs::path& path) {
  std::error_code ec;
  // The link itself is examined, so a link to a file does not count, nor does a missing path.
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::regular;
}

// The folders (not links to folders) inside `dir`, by name; entries that cannot be read are left
// out, and so is everything when `dir` cannot be listed.
std::vector<stdfs::path> sorted_folders(const stdfs::path& dir) {
  std::vector<stdfs::path> folders;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == stdfs::file_type::directory) {
      folders.push_back(it->path());
    }
  }
  // The order decides which provider `find_skill_source` picks, so it must not depend on how the
  // directory is listed.
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Accepts two layouts: for "zh-docx", either "skills/zh-docx/SKILL.md" or "skills/zh-docx.md".
bool ships(const stdfs::path& plugin, std::string_view skill) {
  const stdfs::path skills = plugin / "skills";
  return regular_file(skills / skill / "SKILL.md") ||
         regular_file(skills / (std::string(skill) + ".md"));
}

ToolResult ok(std::string text) {
  return ToolResult{.output = std::move(text)};
}

}  // namespace

vintrel::Result<InstalledPlugin, std::string> install_plugin(std::string_view plugin,
                                                             std::string_view marketplace) {
  // Held until the function returns, so the whole install runs under the plugin lock.
  const std::lock_guard lock(plugins::plugin_lock());
  auto installed = plugin_install::installer::install(plugin, marketplace);
  if (!installed) return vintrel::Err(installed.error().message());
  return InstalledPlugin{installed->version};
}

std::optional<SkillSource> find_skill_source(std::string_view skill) {
  const auto dir = plugins::marketplaces_dir();
  const auto file_path = plugins::marketplaces_file_path();
  if (!dir || !file_path) return std::nullopt;
  auto registered = plugins::state::load_marketplaces_file(*file_path);
  if (!registered) return std::nullopt;
  for (const stdfs::path& clone : sorted_folders(*dir)) {
    const std::string marketplace = vintrel::utf8::decode_lossy(clone.filename().native());
    const auto entry = registered->marketplaces.find(marketplace);
    // A folder without an entry in the marketplaces file is passed over; the address shown to the
    // user comes from that entry.
    if (entry == registered->marketplaces.end()) continue;
    for (const stdfs::path& plugin : sorted_folders(clone / "plugins")) {
      if (!ships(plugin, skill)) continue;
      // The first match wins: if marketplaces "a" and "b" both ship the skill, "a" is chosen, and
      // within it the first plugin by name.
      return SkillSource{marketplace, vintrel::utf8::decode_lossy(plugin.filename().native()),
                         entry->second.source};
    }
  }
  return std::nullopt;
}

std::string InstallSkillTool::name() const {
  return "install_skill";
}

std::string InstallSkillTool::description() const {
  return "Install a missing marketplace skill on demand. Call this when a task (or another "
         "skill's guidance) references a skill by name that is NOT in the installed list (check "
         "with list_skills first). It searches the registered plugin marketplaces for a plugin "
         "that provides the named skill, asks the user for confirmation, installs it, and the "
         "skill becomes immediately usable \xE2\x80\x94 finish by calling use_skill(\"<name>\"). "
         "Args: {\"skill\": \"<skill-name>\"}.";
}

Json InstallSkillTool::parameters_schema() const {
  // The schema asks only for a string; length, blanks and separators are left to `skill_of`.
  return Json{
      {"type", "object"},
      {"properties",
       {{"skill",
         {{"type", "string"}, {"description", "Exact skill name to install, e.g. \"zh-docx\"."}}}}},
      {"required", {"skill"}}};
}

bool InstallSkillTool::risk(std::string_view) const {
  // Holds for every call, even one that names a skill already installed.
  return true;
}

// None for bad arguments or a skill that no registered marketplace ships; `execute` makes the same
// two tests before it installs anything.
std::optional<std::string> InstallSkillTool::approval_reason(std::string_view arguments) const {
  const auto skill = skill_of(arguments);
  if (!skill) return std::nullopt;
  const auto source = find_skill_source(*skill);
  if (!source) return std::nullopt;
  return "Installs plugin " + source->plugin + "@" + source->marketplace + " from " +
         source->address + " to provide the skill `" + *skill + "`.";
}

ToolResult InstallSkillTool::execute(std::string_view arguments,
                                     const vintrel::kernel::ToolContext& context) {
  const auto skill = skill_of(arguments);
  if (!skill) return vintrel::tools::err(std::string(kBadArgs));
  std::optional<stdfs::path> working_dir;
  // An empty working folder is passed on as none rather than as an empty path.
  if (!context.working_dir.empty()) working_dir = context.working_dir;
  for (const skills_config::SkillInfo& row : skills_config::overview_with(working_dir).skills) {
    // A skill that is present but disabled does not match, so the call goes on to search the
    // marketplaces.
    if (row.name == *skill && row.enabled) {
      return ok("Skill `" + *skill + "` is already installed \xE2\x80\x94 call use_skill(\"" +
                *skill + "\") directly.");
    }
  }
  const auto source = find_skill_source(*skill);
  if (!source) {
    return vintrel::tools::err("No registered marketplace provides a skill named `" + *skill +
                               "`. Tell the user it is not available and continue with existing "
                               "capabilities; do not retry.");
  }
  auto installed = install_(source->plugin, source->marketplace);
  if (!installed) {
    return vintrel::tools::err("Installing the plugin for `" + *skill + "` (" + source->plugin +
                               "@" + source->marketplace + ") failed: " + installed.error() +
                               ". Continue with existing capabilities and tell the user what is "
                               "missing.");
  }
  // A missing version reads "(vunknown)", while "1.2.0" reads "(v1.2.0)".
  return ok("Installed " + source->plugin + "@" + source->marketplace + " (v" +
            installed->version.value_or("unknown") + "). The skill `" + *skill +
            "` is now available \xE2\x80\x94 call use_skill(\"" + *skill +
            "\") to continue the task.");
}

}  // namespace kelvane::skill_install
