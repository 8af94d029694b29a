#include "app/kernel_host/plugins/loader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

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

bool metadata_readable(const stdfs::path& path) {
  std::error_code error;
  (void)stdfs::status(path, error);
  return !error;
}

// Appends the enabled entries of one state file whose folders exist, folders taken under `root`.
void append_scope(const stdfs::path& state_file, const stdfs::path& root,
                  std::vector<InstalledPluginAssets>& out) {
  auto file = vp::state::load_installed_plugins_file(state_file);
  if (!file) return;
  for (const auto& [key, entry] : file->plugins) {
    if (!entry.enabled) continue;
    // An absolute recorded folder stands as it is: `/` keeps the right-hand absolute path.
    stdfs::path plugin_dir = root / stdfs::path(entry.plugin_dir);
    if (!metadata_readable(plugin_dir)) continue;
    auto manifest = vp::load_plugin_manifest(plugin_dir);
    vp::PluginManifest read = manifest ? std::move(*manifest) : vp::PluginManifest{};
    std::error_code error;
    if (!read.skills && stdfs::exists(plugin_dir / kSkillFile, error)) {
      read.skills = vp::PathOrList(std::string(kRootSkillPath));
    }
    out.push_back(InstalledPluginAssets{.manifest = std::move(read),
                                        .plugin = entry.plugin,
                                        .marketplace = entry.marketplace,
                                        .plugin_dir = std::move(plugin_dir),
                                        .scope = entry.scope});
  }
}

// The agent files one manifest path names: a folder's ".md" entries by path, or the file itself.
std::vector<stdfs::path> agent_files(const stdfs::path& path) {
  std::vector<stdfs::path> files;
  std::error_code error;
  if (stdfs::is_directory(path, error)) {
    stdfs::directory_iterator it(path, error);
    if (error) return files;
    for (const stdfs::directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      if (it->path().extension() == kAgentExtension) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  if (path.extension() == kAgentExtension && stdfs::is_regular_file(path, error)) {
    files.push_back(path);
  }
  return files;
}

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
  for (const std::string& relative : manifest.skills_paths()) dirs.push_back(plugin_dir / relative);
  return dirs;
}

std::vector<InstalledPluginAssets> installed_plugin_assets() {
  std::vector<InstalledPluginAssets> out;
  const std::optional<stdfs::path> home = vp::plugin_home();
  const std::optional<stdfs::path> user_file = vp::installed_plugins_file_path();
  if (home && user_file) append_scope(*user_file, *home, out);

  std::error_code error;
  stdfs::path current = stdfs::current_path(error);
  if (error) current = ".";
  for (const vp::InstallScope scope : {vp::InstallScope::Project, vp::InstallScope::Local}) {
    const std::optional<stdfs::path> root = vp::scope_plugins_dir(current, scope);
    const std::optional<stdfs::path> file = vp::scope_installed_plugins_file_path(current, scope);
    if (!root || !file || !metadata_readable(*file)) continue;
    append_scope(*file, *root, out);
  }
  return out;
}

std::vector<stdfs::path> plugin_asset_dirs() {
  std::vector<stdfs::path> dirs;
  for (const InstalledPluginAssets& plugin : installed_plugin_assets()) {
    for (stdfs::path& dir : plugin.skills_dirs()) dirs.push_back(std::move(dir));
    dirs.push_back(plugin.plugin_dir / plugin.manifest.commands_path());
  }
  return dirs;
}

std::vector<vintrel::cc_hooks::HookConfig> plugin_command_hooks() {
  std::vector<vintrel::cc_hooks::HookConfig> hooks;
  for (const InstalledPluginAssets& plugin : installed_plugin_assets()) {
    for (auto& hook : vp::plugin_hook_configs(plugin.manifest, plugin.plugin_dir)) {
      hooks.push_back(std::move(hook));
    }
  }
  return hooks;
}

std::vector<ExpertSpec> installed_plugin_experts() {
  std::vector<ExpertSpec> experts;
  for (const InstalledPluginAssets& plugin : installed_plugin_assets()) {
    for (const std::string& relative : plugin.manifest.agents_paths()) {
      for (const stdfs::path& file : agent_files(plugin.plugin_dir / relative)) {
        const std::string stem = vintrel::utf8::decode_lossy(file.stem().string());
        if (stem.empty()) continue;
        auto text = read_utf8_file(file);
        if (!text) continue;
        AgentFrontMatter front = parse_front_matter(*text);
        if (front.body.empty()) continue;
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
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

AgentFrontMatter parse_front_matter(std::string_view raw) {
  const std::string text = replace_crlf(raw);
  AgentFrontMatter fallback{
      .description = {}, .name = std::nullopt, .body = std::string(vintrel::utf8::trim(text))};
  const std::string opening = std::string(kFrontMatterFence) + "\n";
  if (!text.starts_with(opening)) return fallback;

  AgentFrontMatter read;
  std::size_t at = opening.size();
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t line_end = end == std::string::npos ? text.size() : end;
    const std::string_view line = std::string_view(text).substr(at, line_end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (vintrel::utf8::trim_end(line) == kFrontMatterFence) {
      read.body = std::string(vintrel::utf8::trim(std::string_view(text).substr(at)));
      if (read.name && read.name->empty()) read.name.reset();
      return read;
    }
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return vintrel::Err(FileReadError{std::strerror(errno)});
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return vintrel::Err(FileReadError{std::strerror(errno)});
  std::string text = std::move(bytes).str();
  if (!vintrel::utf8::is_valid(text)) {
    return vintrel::Err(FileReadError{"stream did not contain valid UTF-8"});
  }
  return text;
}

std::vector<ExpertSpec> InstalledPluginExperts::installed_plugin_experts() const {
  return plugins::installed_plugin_experts();
}

}  // namespace kelvane::plugins
