#include "app/agent_assets/output_guard.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "engine/toolkit/text.h"

namespace kelvane::agent_assets {
namespace {

namespace stdfs = std::filesystem;

// The local stores of the coding agents whose sessions and assets the product reads, and the
// product's own data folder, whose database is read as a source as well.
constexpr std::array<std::string_view, 6> kScannedRoots = {
    ".claude", ".ruroz", ".kimi-code", ".zcode", ".vintrel", ".config/kelvane"};

constexpr std::string_view kUnusableText = "输出目录不可用：{}";
constexpr std::string_view kScannedText = "不能写入被扫描的工具目录（{}），请选择其他目录";

// Whether `path` is `root` or lies below it, component by component (so "/a/bc" is not below
// "/a/b"). Both are canonical.
bool at_or_below(const stdfs::path& path, const stdfs::path& root) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  (void)path_end;
  return root_end == root.end();
}

}  // namespace

std::span<const std::string_view> scanned_roots() {
  return kScannedRoots;
}

vintrel::Result<void, std::string> ensure_output_dir_not_scanned(const stdfs::path& output_dir,
                                                                 const stdfs::path& home) {
  std::error_code error;
  const stdfs::path output = stdfs::canonical(output_dir, error);
  if (error) return vintrel::Err(vintrel::text::fill_text(kUnusableText, {error.message()}));
  for (const std::string_view relative : kScannedRoots) {
    const stdfs::path root = home / relative;
    if (!stdfs::is_directory(root, error)) continue;
    const stdfs::path resolved = stdfs::canonical(root, error);
    if (error) continue;
    if (at_or_below(output, resolved)) {
      return vintrel::Err(vintrel::text::fill_text(kScannedText, {root.string()}));
    }
  }
  return {};
}

}  // namespace kelvane::agent_assets
