// The guard that keeps a file the product writes for the user (a handoff package) out of the tool
// folders whose local data the product scans: a package written there would be read back as one
// of that tool's sessions or assets.
//
// clang-format off
//   VINTREL_TRY_VOID(agent_assets::ensure_output_dir_not_scanned(out_dir, home));
// clang-format on
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::agent_assets {

// The scanned tool folders, relative to the home folder: the home folders of the table of tools,
// in its order.
[[nodiscard]] std::span<const std::string_view> scanned_roots();

// Resolves `output_dir` canonically ("输出目录不可用：{}" with the system error when that is
// impossible) and refuses it when it lies at or below a scanned tool folder that exists as a
// directory under `home`, both resolved canonically:
// "不能写入被扫描的工具目录（{}），请选择其他目录" with that tool folder's path.
[[nodiscard]] vintrel::Result<void, std::string>
ensure_output_dir_not_scanned(const std::filesystem::path& output_dir,
                              const std::filesystem::path& home);

}  // namespace kelvane::agent_assets
