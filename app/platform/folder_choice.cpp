/*
 * Tests the chosen paths against the disk in order, up to the first refusal.
 */
#include "app/platform/folder_choice.h"

#include <filesystem>
#include <system_error>

namespace kelvane::platform {

std::optional<std::string> refused_folder(const std::vector<std::string>& chosen) {
  for (const std::string& path : chosen) {
    // Makes a failed lookup refuse the path instead of throwing.
    std::error_code error;
    if (path.empty() || !std::filesystem::is_directory(path, error)) return path;
  }
  return std::nullopt;
}

}  // namespace kelvane::platform
