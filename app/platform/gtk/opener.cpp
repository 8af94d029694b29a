/*
 * Screens the text meant for the opener and works out which folder to show in place of an entry.
 */
#include "app/platform/gtk/opener.h"

#include <filesystem>

namespace kelvane::platform::gtk {

Done check_openable(std::string_view path) {
  if (path.empty()) return vintrel::Err(std::string("nothing to open"));
  if (path.starts_with('-')) {
    return vintrel::Err("refusing to open a path that begins with \"-\": " + std::string(path));
  }
  return {};
}

std::string reveal_fallback_folder(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Without the trimming above, "/a/b/" would give "/a/b", the entry itself, instead of "/a".
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string("/") : parent.string();
}

}  // namespace kelvane::platform::gtk
