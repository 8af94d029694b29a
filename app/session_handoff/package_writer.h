// The writer of a handoff package: a new folder "handoff-<session id>" in the export folder the
// user chose, holding README.md, and inside it the package root (named by the session id) with
// the four documents a receiving agent reads. A package is written once and never updated: the
// package folder is claimed by creating it, and an existing one (a folder, a file, a link) ends
// the writing before anything is written, so no content is ever overwritten or merged.
//
// clang-format off
//   VINTREL_TRY(std::filesystem::path folder,
//               write_package_in(inventory, draft, "deepseek-v4-flash", out_dir, home));
//   // out_dir/handoff-abc/README.md, out_dir/handoff-abc/abc/START-HERE.md, ...
// clang-format on
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/session_handoff/handoff_draft.h"
#include "app/session_handoff/source_inventory.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_handoff {

inline constexpr std::string_view kPackageFolderPrefix = "handoff-";

// Writes one file, creating it or replacing its content whole; "写入 {} 失败：{}" with the path
// and the system's error text.
[[nodiscard]] Result<void, std::string> write_package_file(const std::filesystem::path& path,
                                                           std::string_view text);

// Writes the package of the session into `out_dir` and answers the package folder. The export
// folder must be an existing directory outside the tool folders the product scans under `home`,
// and the session id a plain folder name.
[[nodiscard]] Result<std::filesystem::path, std::string>
write_package_in(const SourceInventory& inventory, const HandoffDraft& draft,
                 std::string_view model, const std::filesystem::path& out_dir,
                 const std::filesystem::path& home);

}  // namespace kelvane::session_handoff
