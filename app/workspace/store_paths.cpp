/*
 * Turns path texts into keys that can be compared, and compares them by component. The normalising
 * functions consult the file system; the name and containment functions only read the text, so
 * callers normalise both sides before asking whether one folder contains another.
 */
#include "app/workspace/store_paths.h"

#include <filesystem>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
namespace utf8 = vintrel::utf8;

// The components of a path that carry meaning for containment: the root and every name, without
// the empty and "." entries that trailing separators and "/./" leave.
std::vector<std::string> components(std::string_view path) {
  // "/a/./b/" gives "/", "a", "b". The root stays as a component, so "/a" and "a" differ, and ".."
  // stays because nothing is resolved here.
  std::vector<std::string> parts;
  for (const stdfs::path& part : stdfs::path(path)) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

std::string normalize_path_for_store(std::string_view path) {
  const std::string_view trimmed = utf8::trim(path);
  if (trimmed.empty()) return {};
  auto canonical = vintrel::capabilities::pathnorm::canonicalize(stdfs::path(trimmed));
  // A path that does not resolve keeps its text unfolded: "/gone/../x" stays as it is when "/gone"
  // is missing.
  if (!canonical) return std::string(trimmed);
  return utf8::decode_lossy(canonical->native());
}

std::string folder_name_from_path(std::string_view path) {
  const std::vector<std::string> parts = components(path);
  if (parts.empty()) return std::string(kFallbackFolderName);
  const std::string& last = parts.back();
  if (last == ".." || last == "/") return std::string(kFallbackFolderName);
  return utf8::decode_lossy(last);
}

std::string comparable_path(std::string_view path) {
  return comparable_path_as_given(utf8::trim(path));
}

std::string comparable_path_as_given(std::string_view path) {
  if (path.empty()) return {};
  const stdfs::path given(path);
  std::error_code error;
  stdfs::path resolved = stdfs::weakly_canonical(given, error);
  // When the file system cannot answer, the text alone is folded: "a/../b" still becomes "b".
  if (error) resolved = given.lexically_normal();
  return utf8::decode_lossy(
      vintrel::capabilities::pathnorm::strip_verbatim_path(resolved).native());
}

bool same_components(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

bool is_at_or_inside(std::string_view root, std::string_view path) {
  return same_components(root, path) || is_strictly_inside(root, path);
}

bool is_strictly_inside(std::string_view outer, std::string_view inner) {
  const std::vector<std::string> outer_parts = components(outer);
  const std::vector<std::string> inner_parts = components(inner);
  // An empty outer path would be a prefix of everything, so it contains nothing; equal lengths
  // rule out a path inside itself.
  if (outer_parts.empty() || inner_parts.size() <= outer_parts.size()) return false;
  for (std::size_t i = 0; i < outer_parts.size(); ++i) {
    if (outer_parts[i] != inner_parts[i]) return false;
  }
  return true;
}

}  // namespace kelvane::workspace
