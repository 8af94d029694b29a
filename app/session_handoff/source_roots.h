// Where each source keeps its sessions under the home folder, and the check that a source
// reference points there.
//
// A reference arrives from the page; without this check any file or database of the machine
// could be named as a "session" and be read and sent onward. The check resolves links, so a link
// inside a source folder that points elsewhere is refused too.
//
//   VINTREL_TRY_VOID(check_source_root(home, "claude", ref.source_path));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/result.h"

namespace kelvane::session_handoff {

using vintrel::Result;

// ".config/kelvane/kelvane.db" and ".zcode/cli/db/db.sqlite" under the home folder.
[[nodiscard]] std::filesystem::path kelvane_db_under(const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path zcode_db_under(const std::filesystem::path& home);

// The folders a file source's sessions lie below (empty for the database sources and for an
// unknown tool id). `tool` is a canonical id.
[[nodiscard]] std::vector<std::filesystem::path>
source_folders_under(const std::filesystem::path& home, std::string_view tool);

// Accepts a source path of a canonical tool id only when, links resolved, it lies below one of
// that source's folders (file sources) or is that source's database followed by its session
// separator (database sources). Refused with "会话来源不在 {} 的数据目录内：{}".
[[nodiscard]] Result<void, std::string> check_source_root(const std::filesystem::path& home,
                                                          std::string_view tool,
                                                          std::string_view source_path);

}  // namespace kelvane::session_handoff
