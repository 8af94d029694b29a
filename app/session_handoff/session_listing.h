// The sessions of one source, newest first: what the handoff screen's list and the continuity
// candidates show.
//
// Only main sessions are listed (subagent and sidechain wires never are); missing or unreadable
// sources give fewer sessions, not errors. Line counting reads every wire file whole, so only the
// handoff list asks for it.
//
// clang-format off
//   VINTREL_TRY(std::vector<SessionSummary> sessions, list_sessions("claude"));
//   VINTREL_TRY(auto quick, list_sessions_in(home, "ruroz", /*count_lines=*/false));
// clang-format on
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_handoff/sources.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_handoff {

using vintrel::Result;

// `list_sessions_in` of the user's home folder with line counting on; "无法定位用户主目录"
// without a home folder.
[[nodiscard]] Result<std::vector<SessionSummary>, std::string> list_sessions(std::string_view tool);

// The sessions of `tool` (any text `normalize_source_id` accepts) under `home`, sorted by
// `updated_ms` descending, sessions without one last, equal times in discovery order.
[[nodiscard]] Result<std::vector<SessionSummary>, std::string>
list_sessions_in(const std::filesystem::path& home, std::string_view tool, bool count_lines);

[[nodiscard]] Result<std::vector<SessionSummary>, std::string>
list_kelvane_sessions_in(const std::filesystem::path& home);
[[nodiscard]] std::vector<SessionSummary> list_zcode_sessions_in(const std::filesystem::path& home);
[[nodiscard]] std::vector<SessionSummary> list_claude_sessions_in(const std::filesystem::path& home,
                                                                  bool count_lines);
[[nodiscard]] std::vector<SessionSummary> list_ruroz_sessions_in(const std::filesystem::path& home,
                                                                 bool count_lines);
[[nodiscard]] std::vector<SessionSummary> list_kimi_sessions_in(const std::filesystem::path& home,
                                                                bool count_lines);
[[nodiscard]] std::vector<SessionSummary>
list_vintrel_sessions_in(const std::filesystem::path& home, bool count_lines);

}  // namespace kelvane::session_handoff
