#include "engine/capabilities/tools/search_scope.h"

#include <memory>
#include <utility>
#include <vector>

#include "engine/capabilities/pathnorm.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;

// The components that name something: "." and the empty component of a trailing separator say
// nothing about where a path leads.
std::vector<stdfs::path> named_parts(const stdfs::path& path) {
  std::vector<stdfs::path> parts;
  for (const stdfs::path& part : path) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

world::DirPredicate skip_dir_filter(const capabilities::ProductDirs& dirs) {
  auto dot_dir = std::make_shared<const std::string>(dirs.project_dir_name);
  return [dot_dir](std::string_view name) {
    return capabilities::pathnorm::is_skipped_dir_name(name) || name == *dot_dir;
  };
}

std::optional<stdfs::path> path_below(const stdfs::path& path, const stdfs::path& dir) {
  if (dir.empty()) return std::nullopt;
  const std::vector<stdfs::path> base = named_parts(dir);
  const std::vector<stdfs::path> full = named_parts(path);
  if (full.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (full[i] != base[i]) return std::nullopt;
  }
  // An absolute path never lies below a relative directory, nor the other way round.
  if (path.is_absolute() != dir.is_absolute()) return std::nullopt;
  stdfs::path rest;
  for (std::size_t i = base.size(); i < full.size(); ++i) rest /= full[i];
  return rest;
}

std::string shown_from(const stdfs::path& path, const stdfs::path& dir) {
  if (auto rest = path_below(path, dir)) return capabilities::pathnorm::to_display(*rest);
  return capabilities::pathnorm::to_display(path);
}

}  // namespace vintrel::tools
