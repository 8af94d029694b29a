#include "app/agent_assets/output_guard.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "app/agent_assets/tools.h"
#include "engine/toolkit/text.h"

namespace kelvane::agent_assets {
namespace {

namespace stdfs = std::filesystem;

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
  // The home folders of the table of tools, the product's own first.
  static const std::vector<ToolSpec> specs = tool_specs();
  static const std::vector<std::string_view> roots = [] {
    std::vector<std::string_view> out;
    for (const ToolSpec& spec : specs) out.push_back(spec.home_rel);
    return out;
  }();
  return roots;
}

vintrel::Result<void, std::string> ensure_output_dir_not_scanned(const stdfs::path& output_dir,
                                                                 const stdfs::path& home) {
  std::error_code error;
  const stdfs::path output = stdfs::canonical(output_dir, error);
  if (error) return vintrel::Err(vintrel::text::fill_text(kUnusableText, {error.message()}));
  for (const std::string_view relative : scanned_roots()) {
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
