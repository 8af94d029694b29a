#include "engine/capabilities/confined_path.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::capabilities::confined_path {
namespace {

namespace stdfs = std::filesystem;

// The most symbolic links one resolution follows, as the system's own lookup allows.
constexpr int kMaxLinks = 40;

std::optional<stdfs::path> resolve_counting(const stdfs::path& path, int& links) {
  std::error_code error;
  const stdfs::path absolute = stdfs::absolute(path, error);
  if (error) return std::nullopt;
  stdfs::path out = absolute.root_path();
  for (const stdfs::path& component : absolute.relative_path()) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      out = out.parent_path();
      continue;
    }
    stdfs::path next = out / component;
    if (!stdfs::is_symlink(stdfs::symlink_status(next, error))) {
      out = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    const stdfs::path target = stdfs::read_symlink(next, error);
    if (error) return std::nullopt;
    auto followed = resolve_counting(target.is_absolute() ? target : out / target, links);
    if (!followed) return std::nullopt;
    out = std::move(*followed);
  }
  return out;
}

std::string shown(const stdfs::path& path) {
  return utf8::decode_lossy(path.native());
}

}  // namespace

std::optional<stdfs::path> resolve(const stdfs::path& path) {
  int links = 0;
  return resolve_counting(path, links);
}

bool resolves_within(const stdfs::path& root, const stdfs::path& path) {
  const auto real_root = resolve(root);
  const auto real_path = resolve(path);
  if (!real_root || !real_path) return false;
  // Component by component, not by text: "/a/bc" is not inside "/a/b". A resolved path never
  // ends in a separator, so no empty last component stands in the way.
  return std::mismatch(real_root->begin(), real_root->end(), real_path->begin(), real_path->end())
             .first == real_root->end();
}

bool stays_within(std::string_view component, const stdfs::path& root, const stdfs::path& path) {
  if (resolves_within(root, path)) return true;
  log::line(component, "skipping " + shown(path) + ": it leads out of " + shown(root));
  return false;
}

}  // namespace vintrel::capabilities::confined_path
