/*
 * Turns paths into plain text for showing and comparing, finds the home directory and picks out
 * directory names to skip. The path functions decode the native bytes leniently and finish in
 * `strip_verbatim`. Only `canonicalize` touches the file system.
 */
#include "engine/capabilities/pathnorm.h"

#include <array>
#include <cstdlib>

#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::capabilities::pathnorm {
namespace {

using text::ascii_iequals;

constexpr std::string_view kVerbatimUncPrefix = R"(\\?\UNC\)";
constexpr std::string_view kVerbatimPrefix = R"(\\?\)";

constexpr std::array<std::string_view, 20> kSkippedDirNames = {
    "node_modules", ".git",   "target",  "__pycache__", ".next", "dist",    "build",
    ".cache",       "vendor", ".venv",   "venv",        ".idea", ".vscode", "datalog",
    "logs",         "log",    ".claude", "runs",        "tmp",   "temp",
};

}  // namespace

std::string strip_verbatim(std::string_view text) {
  // The longer prefix must be tested first because it begins with the shorter one: `\\?\UNC\srv\x`
  // would otherwise become `UNC\srv\x` instead of `\\srv\x`.
  if (text.starts_with(kVerbatimUncPrefix)) {
    return R"(\\)" + std::string(text.substr(kVerbatimUncPrefix.size()));
  }
  if (text.starts_with(kVerbatimPrefix)) return std::string(text.substr(kVerbatimPrefix.size()));
  return std::string(text);
}

std::filesystem::path strip_verbatim_path(const std::filesystem::path& path) {
  return std::filesystem::path(strip_verbatim(utf8::decode_lossy(path.native())));
}

std::string to_display(const std::filesystem::path& path) {
  return strip_verbatim(utf8::decode_lossy(path.native()));
}

Result<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return Err(error);
  return strip_verbatim_path(canonical);
}

std::optional<std::filesystem::path> home_dir_from_env() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

bool is_skipped_dir_name(std::string_view name) {
  for (std::string_view skipped : kSkippedDirNames) {
    if (name == skipped) return true;
  }
  // `.venv-test` matches by prefix and `AppData` by the case-blind test, while `Build` is not
  // skipped, since the table above is compared exactly.
  return name.starts_with(".venv-") || ascii_iequals(name, "appdata");
}

}  // namespace vintrel::capabilities::pathnorm
