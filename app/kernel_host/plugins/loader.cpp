/*
 * Turns the recorded plugin state of the user and of one project into plugin assets, and those
 * into search folders, hooks and experts. `plugin_asset_dirs`, `plugin_command_hooks` and
 * `installed_plugin_experts` all start from `installed_plugin_assets`, so scope order and trust
 * are settled there. That function takes the user's scope first and adds a project's scopes only
 * when `project_plugins_state` reports them trusted. Skill, command and agent paths pass
 * `inside_plugin` before they are handed on. Agent files then go through `read_utf8_file` and
 * `parse_front_matter` to become experts.
 */
#include "app/kernel_host/plugins/loader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/capabilities/cc_hooks/config.h"
#include "engine/capabilities/confined_path.h"
#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/mcp/file_text.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::plugins {
namespace {

namespace stdfs = std::filesystem;
namespace vp = vintrel::plugins;

constexpr std::string_view kFrontMatterFence = "---";
constexpr std::string_view kNameKey = "name:";
constexpr std::string_view kDescriptionKey = "description:";
constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kAgentExtension = ".md";
// A plugin whose root is its one skill: the folder itself.
constexpr std::string_view kRootSkillPath = "./";

constexpr std::string_view kLogComponent = "plugins";
// This order fixes both the text that trust is decided on and the order plugins load in: project
// before local.
constexpr std::array<vp::InstallScope, 2> kProjectScopes = {vp::InstallScope::Project,
                                                            vp::InstallScope::Local};

// A missing path counts as unreadable too, because status() sets the error code for it. Links are
// followed, so a dangling link also fails.
bool metadata_readable(const stdfs::path& path) {
  std::error_code error;
  (void)stdfs::status(path, error);
  return !error;
}

// A folder the plugin names, kept only while it resolves inside the plugin (logged otherwise).
bool inside_plugin(const InstalledPluginAssets& plugin, const stdfs::path& path) {
  return vintrel::capabilities::confined_path::stays_within(kLogComponent, plugin.plugin_dir, path);
}

// The folder of a recorded plugin: an absolute recorded folder stands as it is (`/` keeps the
// right-hand absolute path).
stdfs::path plugin_dir_of(const stdfs::path& root, const vp::InstalledPluginEntry& entry) {
  // With root "/r", a recorded "a/b" gives "/r/a/b", while "/opt/x" stays "/opt/x".
  return root / stdfs::path(entry.plugin_dir);
}

// The state file of a project scope; none when it leads out of the project (logged).
std::optional<stdfs::path> scope_file(const stdfs::path& project, vp::InstallScope scope) {
  std::optional<stdfs::path> file = vp::scope_installed_plugins_file_path(project, scope);
  // Tested before confinement, so a project that simply has no state file is not logged as leading
  // outside.
  if (!file || !metadata_readable(*file)) return std::nullopt;
  if (!vintrel::capabilities::confined_path::stays_within(kLogComponent, project, *file)) {
    return std::nullopt;
  }
  return file;
}

// One file of the text the user trusts: its path on a line of its own, then its bytes.
void add_shown_file(std::string& out, const stdfs::path& file, std::string_view bytes) {
  // Trust is matched against this text, so a change of layout here would make already trusted
  // projects read as untrusted.
  out += "== ";
  out += vintrel::utf8::decode_lossy(file.native());
  out += '\n';
  out += bytes;
  // Keeps the next "== " header at the start of a line: "a" becomes "a\n", "a\n" stays as it is,
  // and an empty file leaves just its header.
  if (!bytes.empty() && bytes.back() != '\n') out += '\n';
}

// Appends the enabled entries of one state file whose folders exist, folders taken under `root`.
void append_scope(const stdfs::path& state_file, const stdfs::path& root,
                  std::vector<InstalledPluginAssets>& out) {
  auto file = vp::state::load_installed_plugins_file(state_file);
  if (!file) return;
  for (const auto& [key, entry] : file->plugins) {
    if (!entry.enabled) continue;
    stdfs::path plugin_dir = plugin_dir_of(root, entry);
    if (!metadata_readable(plugin_dir)) continue;
    auto manifest = vp::load_plugin_manifest(plugin_dir);
    vp::PluginManifest read = manifest ? std::move(*manifest) : vp::PluginManifest{};
    std::error_code error;
    // The root skill is a fallback for a manifest that names no skills; a manifest that names some
    // keeps them even if SKILL.md exists. The confinement check stops a SKILL.md that links
    // elsewhere from making the whole plugin folder a skill folder.
    if (!read.skills && stdfs::exists(plugin_dir / kSkillFile, error) &&
        vintrel::capabilities::confined_path::stays_within(kLogComponent, plugin_dir,
                                                           plugin_dir / kSkillFile)) {
      read.skills = vp::PathOrList(std::string(kRootSkillPath));
    }
    out.push_back(InstalledPluginAssets{.manifest = std::move(read),
                                        .plugin = entry.plugin,
                                        .marketplace = entry.marketplace,
                                        .plugin_dir = std::move(plugin_dir),
                                        .scope = entry.scope});
  }
}

// The agent files one manifest path names: a folder's ".md" entries by path, or the file itself;
// none that leads out of the plugin.
std::vector<stdfs::path> agent_files(const InstalledPluginAssets& plugin, const stdfs::path& path) {
  std::vector<stdfs::path> files;
  // The named path is checked before it is listed, and each entry again below, since a folder
  // inside the plugin can still hold links that lead out.
  if (!inside_plugin(plugin, path)) return files;
  std::error_code error;
  if (stdfs::is_directory(path, error)) {
    stdfs::directory_iterator it(path, error);
    if (error) return files;
    // A listing that fails partway ends the loop and keeps the files found so far.
    for (const stdfs::directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      if (it->path().extension() == kAgentExtension && inside_plugin(plugin, it->path())) {
        files.push_back(it->path());
      }
    }
    // Directory order is unspecified; sorting keeps the order of experts the same from call to
    // call.
    std::sort(files.begin(), files.end());
    return files;
  }
  // The comparison is case-sensitive, so a named "x.MD" contributes nothing, and neither does a
  // path that does not exist.
  if (path.extension() == kAgentExtension && stdfs::is_regular_file(path, error)) {
    files.push_back(path);
  }
  return files;
}

// Drops a '\r' only when '\n' follows directly: "a\r\nb" becomes "a\nb", while a lone '\r' stays.
std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::vector<stdfs::path> InstalledPluginAssets::skills_dirs() const {
  std::vector<stdfs::path> dirs;
  for (const std::string& relative : manifest.skills_paths()) {
    // An absolute path would replace the plugin folder in this join, so the check must look at the
    // joined path. Whether the folder exists is not tested.
    stdfs::path dir = plugin_dir / relative;
    if (inside_plugin(*this, dir)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

// Collects, scope by scope, each state file followed by the manifests of its entries, then asks
// for trust on the whole text. An edit to a state file or to a collected manifest therefore
// changes what is compared.
std::optional<ProjectPluginsState> project_plugins_state(const stdfs::path& project) {
  ProjectPluginsState state;
  for (const vp::InstallScope scope : kProjectScopes) {
    const std::optional<stdfs::path> file = scope_file(project, scope);
    if (!file) continue;
    auto bytes = vintrel::mcp::read_if_present(*file);
    if (!bytes || !*bytes) continue;
    // Only the first state file read becomes the key; when the project has just a local one, that
    // is the local file.
    if (state.file.empty()) state.file = *file;
    add_shown_file(state.content, *file, **bytes);
    const std::optional<stdfs::path> root = vp::scope_plugins_dir(project, scope);
    auto recorded = vp::state::load_installed_plugins_file(*file);
    // The raw bytes are already in the text by now, so a state file that does not parse still
    // counts towards trust.
    if (!root || !recorded) continue;
    // Disabled entries are included as well; there is no `enabled` test here, unlike in
    // `append_scope`.
    for (const auto& [key, entry] : recorded->plugins) {
      const std::optional<stdfs::path> manifest =
          vp::plugin_manifest_file(plugin_dir_of(*root, entry));
      if (!manifest) continue;
      auto text = vintrel::mcp::read_if_present(*manifest);
      if (text && *text) add_shown_file(state.content, *manifest, **text);
    }
  }
  // None is different from untrusted: the caller then returns without logging a refusal.
  if (state.file.empty()) return std::nullopt;
  state.trusted = vintrel::cc_hooks::project_hooks_content_trusted(
      state.file, state.content, vintrel::capabilities::vintrel_home_dir());
  return state;
}

std::vector<InstalledPluginAssets>
installed_plugin_assets(const std::optional<stdfs::path>& project) {
  std::vector<InstalledPluginAssets> out;
  const std::optional<stdfs::path> home = vp::plugin_home();
  const std::optional<stdfs::path> user_file = vp::installed_plugins_file_path();
  if (home && user_file) append_scope(*user_file, *home, out);
  if (!project) return out;
  const std::optional<ProjectPluginsState> state = project_plugins_state(*project);
  if (!state) return out;
  // Withholds only the project's plugins; the user's, gathered above, are still returned.
  if (!state->trusted) {
    vintrel::log::line(kLogComponent, "project plugins of " +
                                          vintrel::utf8::decode_lossy(project->native()) +
                                          " are not trusted; they are not loaded");
    return out;
  }
  for (const vp::InstallScope scope : kProjectScopes) {
    const std::optional<stdfs::path> root = vp::scope_plugins_dir(*project, scope);
    const std::optional<stdfs::path> file = scope_file(*project, scope);
    if (!root || !file) continue;
    append_scope(*file, *root, out);
  }
  return out;
}

std::vector<stdfs::path> plugin_asset_dirs(const std::optional<stdfs::path>& project) {
  std::vector<stdfs::path> dirs;
  for (const InstalledPluginAssets& plugin : installed_plugin_assets(project)) {
    // The returned vector lives until the loop ends, so its paths can be moved out instead of
    // copied.
    for (stdfs::path& dir : plugin.skills_dirs()) dirs.push_back(std::move(dir));
    stdfs::path commands = plugin.plugin_dir / plugin.manifest.commands_path();
    if (inside_plugin(plugin, commands)) dirs.push_back(std::move(commands));
  }
  return dirs;
}

std::vector<vintrel::cc_hooks::HookConfig>
plugin_command_hooks(const std::optional<stdfs::path>& project) {
  std::vector<vintrel::cc_hooks::HookConfig> hooks;
  // Hooks of an untrusted project never reach this loop, because its plugins are already missing
  // from the list.
  for (const InstalledPluginAssets& plugin : installed_plugin_assets(project)) {
    for (auto& hook : vp::plugin_hook_configs(plugin.manifest, plugin.plugin_dir)) {
      hooks.push_back(std::move(hook));
    }
  }
  return hooks;
}

std::vector<ExpertSpec> installed_plugin_experts(const std::optional<stdfs::path>& project) {
  std::vector<ExpertSpec> experts;
  for (const InstalledPluginAssets& plugin : installed_plugin_assets(project)) {
    for (const std::string& relative : plugin.manifest.agents_paths()) {
      for (const stdfs::path& file : agent_files(plugin, plugin.plugin_dir / relative)) {
        const std::string stem = vintrel::utf8::decode_lossy(file.stem().string());
        if (stem.empty()) continue;
        auto text = read_utf8_file(file);
        if (!text) continue;
        AgentFrontMatter front = parse_front_matter(*text);
        // A file with nothing but front matter has no role text to offer, so it yields no expert.
        if (front.body.empty()) continue;
        // The id comes from the file name, not from the front matter: "reviewer.md" in plugin
        // "review" gives "review/reviewer" even if it declares another name. The marketplace is
        // not part of it, so a plugin listed for two scopes yields the same id twice.
        experts.push_back(ExpertSpec{.id = plugin.plugin + "/" + stem,
                                     .plugin_name = plugin.plugin,
                                     .name = front.name.value_or(stem),
                                     .description = std::move(front.description),
                                     .body = std::move(front.body)});
      }
    }
  }
  return experts;
}

std::string_view unquote(std::string_view value) {
  // The size test keeps a lone quote whole, since its front and back are the same character. One
  // matching pair is removed: "'a'" gives "a", while a value opened with one kind of quote and
  // closed with the other is unchanged. The result is a view into the argument.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

AgentFrontMatter parse_front_matter(std::string_view raw) {
  const std::string text = replace_crlf(raw);
  // Used when the block is absent or never closed; the body then keeps the fence and key lines as
  // text.
  AgentFrontMatter fallback{
      .description = {}, .name = std::nullopt, .body = std::string(vintrel::utf8::trim(text))};
  const std::string opening = std::string(kFrontMatterFence) + "\n";
  // The opening fence must be the very first bytes with the newline right after it, so "--- \n"
  // does not open a block, although the closing fence may have trailing blanks.
  if (!text.starts_with(opening)) return fallback;

  AgentFrontMatter read;
  std::size_t at = opening.size();
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t line_end = end == std::string::npos ? text.size() : end;
    const std::string_view line = std::string_view(text).substr(at, line_end - at);
    // A last line without a newline moves `at` to the end of the text, which ends the loop.
    at = end == std::string::npos ? text.size() : end + 1;
    if (vintrel::utf8::trim_end(line) == kFrontMatterFence) {
      read.body = std::string(vintrel::utf8::trim(std::string_view(text).substr(at)));
      // An empty name, as from `name: ""`, becomes none so that the caller falls back to the
      // file's stem.
      if (read.name && read.name->empty()) read.name.reset();
      return read;
    }
    // Keys count only at the start of a line, other lines are ignored, and a repeated key keeps
    // its last value.
    if (line.starts_with(kNameKey)) {
      read.name = std::string(unquote(vintrel::utf8::trim(line.substr(kNameKey.size()))));
    } else if (line.starts_with(kDescriptionKey)) {
      read.description =
          std::string(unquote(vintrel::utf8::trim(line.substr(kDescriptionKey.size()))));
    }
  }
  return fallback;
}

vintrel::Result<std::string, FileReadError> read_utf8_file(const stdfs::path& path) {
  std::error_code error;
  // A folder opens as a stream on Linux and then reads as nothing.
  if (stdfs::is_directory(path, error)) return vintrel::Err(FileReadError{std::strerror(EISDIR)});
  // Binary mode passes CRLF through unchanged; `parse_front_matter` normalises it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return vintrel::Err(FileReadError{std::strerror(errno)});
  std::ostringstream bytes;
  // Inserting nothing sets failbit on `bytes`, which is not tested, so an empty file comes back as
  // empty text.
  bytes << in.rdbuf();
  if (in.bad()) return vintrel::Err(FileReadError{std::strerror(errno)});
  std::string text = std::move(bytes).str();
  if (!vintrel::utf8::is_valid(text)) {
    return vintrel::Err(FileReadError{"stream did not contain valid UTF-8"});
  }
  return text;
}

std::vector<ExpertSpec> InstalledPluginExperts::installed_plugin_experts() const {
  // Without the `plugins::` qualifier the name would find this member, which takes no argument,
  // instead of the free function.
  return plugins::installed_plugin_experts(project_);
}

}  // namespace kelvane::plugins
