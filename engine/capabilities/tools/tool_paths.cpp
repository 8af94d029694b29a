#include "engine/capabilities/tools/tool_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
namespace pathnorm = capabilities::pathnorm;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct HintEntry {
  std::string name;
  bool is_dir = false;
};

std::string render_dir_hint(std::vector<HintEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const HintEntry& a, const HintEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  std::string items;
  const std::size_t shown = std::min(entries.size(), kNotFoundHintMaxEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) items += ", ";
    items += entries[i].name;
    if (entries[i].is_dir) items += '/';
  }
  if (entries.size() > kNotFoundHintMaxEntries) {
    items +=
        ", \xE2\x80\xA6 (+" + std::to_string(entries.size() - kNotFoundHintMaxEntries) + " more)";
  }
  return items;
}

}  // namespace

bool is_absolute_text(std::string_view path) {
  if (path.starts_with('/')) return true;
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    return true;
  }
  return path.starts_with("\\\\");
}

stdfs::path resolve_path(std::string_view path, const stdfs::path& working_dir) {
  if (path == "~" || path.starts_with("~/")) {
    if (const auto home = pathnorm::home_dir_from_env()) {
      std::string_view rest = path.substr(1);
      while (rest.starts_with('/')) rest.remove_prefix(1);
      if (rest.empty()) return *home;
      return *home / rest;
    }
  }
  if (is_absolute_text(path)) return stdfs::path(path);
  return working_dir / path;
}

std::vector<std::string> resolve_path_list(const std::vector<std::string>& paths,
                                           const stdfs::path& working_dir) {
  std::vector<std::string> resolved;
  for (const std::string& path : paths) {
    if (utf8::trim(path).empty()) continue;
    resolved.push_back(utf8::decode_lossy(resolve_path(path, working_dir).native()));
  }
  return resolved;
}

std::string not_found_hint(const stdfs::path& missing, const stdfs::path& working_dir,
                           const Clock& clock) {
  auto listing = BlockingPool::shared().run([missing, working_dir]() -> std::string {
    try {
      return not_found_hint_blocking(missing, working_dir);
    } catch (...) {
      return {};
    }
  });
  auto hint = listing.receive_for(clock, kNotFoundHintTimeout);
  return hint ? std::move(*hint) : std::string();
}

std::string not_found_hint_blocking(const stdfs::path& missing, const stdfs::path& working_dir) {
  const auto root = pathnorm::canonicalize(working_dir);
  if (!root) return {};

  std::optional<stdfs::path> nearest;
  for (stdfs::path ancestor = missing.parent_path(); !ancestor.empty();
       ancestor = ancestor.parent_path()) {
    if (auto canonical = pathnorm::canonicalize(ancestor)) {
      nearest = std::move(canonical).value();
      break;
    }
    if (ancestor == ancestor.parent_path()) break;
  }
  if (!nearest || !world::is_within(*nearest, *root)) return {};
  struct stat st {};
  if (::stat(nearest->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};

  std::error_code error;
  stdfs::directory_iterator it(*nearest, error);
  if (error) return {};
  std::vector<HintEntry> entries;
  for (; !error && it != stdfs::directory_iterator(); it.increment(error)) {
    std::string name = utf8::decode_lossy(it->path().filename().native());
    if (pathnorm::is_skipped_dir_name(name)) continue;
    std::error_code type_error;
    const bool is_dir = it->symlink_status(type_error).type() == stdfs::file_type::directory;
    entries.push_back(HintEntry{std::move(name), !type_error && is_dir});
  }

  const std::string shown = pathnorm::to_display(*nearest);
  if (entries.empty()) return "\nNearest existing directory: " + shown + " (it is empty).";
  return "\nNearest existing directory: " + shown +
         " \xE2\x80\x94 contains: " + render_dir_hint(std::move(entries));
}

bool is_command_shell_tool(std::string_view name) {
  return std::find(std::begin(kCommandShellTools), std::end(kCommandShellTools), name) !=
         std::end(kCommandShellTools);
}

}  // namespace vintrel::tools
