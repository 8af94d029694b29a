// What the side files of a source session say about it: times, working folder, fork origin, last
// prompt, title, and whether the session is a subagent's.
//
// The readers never fail: a file that cannot be read or does not fit gives absent fields. Those
// that look into a JSONL wire stop after `kMetaScanLines` lines, whatever the file's size.
//
// clang-format off
//   ClaudeMeta meta = read_claude_meta(path);
//   if (meta.sidechain) continue;  // a subagent's wire, not a main session
//   summary.title = meta.state.title;
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "app/session_handoff/sources.h"

namespace kelvane::session_handoff {

inline constexpr std::size_t kMetaScanLines = 200;

// A rollout's or a Claude Code session file's side metadata and its subagent mark.
struct WireMeta {
  std::optional<std::int64_t> mtime_ms;
  StateJsonMeta state;
  bool subagent = false;  // Ruroz: a subagent rollout; Claude Code: a sidechain file
};

// Kimi Code: the session folder's `state.json`.
[[nodiscard]] StateJsonMeta read_state_json(const std::filesystem::path& session_dir);

// The engine's command-line tool: the ".meta" file beside the session file.
[[nodiscard]] StateJsonMeta read_vintrel_meta(const std::filesystem::path& session_file);

// Ruroz: the first "session_meta" line within the first 200 lines.
[[nodiscard]] WireMeta read_ruroz_meta(const std::filesystem::path& rollout);

// Claude Code: the first value of each field within the first 200 lines; the sidechain flag.
[[nodiscard]] WireMeta read_claude_meta(const std::filesystem::path& session_file);

}  // namespace kelvane::session_handoff
