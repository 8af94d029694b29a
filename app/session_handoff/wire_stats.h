// The make-up of one JSONL wire (`WireStats`): its lines, size, damaged lines and the number of
// lines of each event type, kept in a process-wide cache keyed by path.
//
// A cached entry is served while the file's modification time and size are unchanged; the cache
// holds at most `kWireStatsCacheEntries` entries and is emptied whole when a store finds it full.
// The lock guards only the lookup and the store, never the file reading.
//
//   VINTREL_TRY(WireStats stats, read_wire_stats(path));
//   std::uint64_t prompts = stats.event_counts["turn.prompt"];
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::session_handoff {

using vintrel::Result;

inline constexpr std::size_t kWireStatsCacheEntries = 256;
// The count of turn records of the engine's own wire, whose lines carry no "type".
inline constexpr std::string_view kVintrelTurnEvent = "vintrel.turn";

struct WireStats {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::uint64_t corrupt_lines = 0;
  std::map<std::string, std::uint64_t> event_counts;

  friend bool operator==(const WireStats&, const WireStats&) = default;
};

// Statistics of the file, from the cache when its modification time and size are unchanged.
[[nodiscard]] Result<WireStats, std::string> read_wire_stats(const std::filesystem::path& path);

// Entries in the cache now; for tests of its bound.
[[nodiscard]] std::size_t wire_stats_cache_size();

}  // namespace kelvane::session_handoff
