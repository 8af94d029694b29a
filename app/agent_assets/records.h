// The records of the agent-assets inventory and the one cache file that keeps the last inventory
// and the last usage profile between runs.
//
// Every record travels as JSON in one form, in the cache file and in the command answers alike:
// snake_case keys in the order of the fields, every key written (an absent value as null), maps
// with their keys in ascending byte order, written compactly. Reading refuses a repeated key, a
// missing required key and a value of the wrong type; the keys that older files may lack take
// their defaults.
//
// clang-format off
//   save_snapshot_cache(snapshot);                      // agent-assets-cache.json, profile null
//   std::optional<AgentAssetsCache> cache = load_cache();
//   save_profile_cache(markdown, model);                // only over a readable snapshot
// clang-format on
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel {
class Clock;
}

namespace kelvane::agent_assets {

inline constexpr std::string_view kCacheFileName = "agent-assets-cache.json";

struct AssetKindStat {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::uint64_t line_unknown_files = 0;

  friend bool operator==(const AssetKindStat&, const AssetKindStat&) = default;
};

struct AssetInventory {
  AssetKindStat sessions;
  AssetKindStat skills;
  AssetKindStat commands;
  AssetKindStat configs;

  friend bool operator==(const AssetInventory&, const AssetInventory&) = default;
};

struct ProjectShare {
  std::string project;
  std::string display;
  std::optional<std::string> path;
  std::uint64_t sessions = 0;

  friend bool operator==(const ProjectShare&, const ProjectShare&) = default;
};

using DayCounts = std::map<std::string, std::uint64_t, std::less<>>;

struct ToolUsageStats {
  std::optional<std::int64_t> first_activity_ms;
  std::optional<std::int64_t> last_activity_ms;
  std::array<std::uint64_t, 24> active_user_hours{};
  DayCounts new_sessions_by_day;
  DayCounts active_sessions_by_day;
  DayCounts active_session_bytes_by_day;
  DayCounts active_session_lines_by_day;
  std::uint64_t transcript_families = 0;
  std::uint64_t fork_copies = 0;
  std::vector<ProjectShare> projects;
  std::uint64_t session_files = 0;
  std::uint64_t subagent_files = 0;
  std::uint64_t guardian_files = 0;
  std::uint64_t session_lines_total = 0;
  std::uint64_t session_lines_max = 0;
  std::uint64_t session_lines_median = 0;
  std::array<std::uint64_t, 4> length_buckets{};
  std::uint64_t envelope_events = 0;
  DayCounts event_types;
  std::uint64_t metadata_only_files = 0;
  std::uint64_t corrupt_lines = 0;

  friend bool operator==(const ToolUsageStats&, const ToolUsageStats&) = default;
};

struct SessionCapabilities {
  bool line_sessions = true;
  bool has_time_stats = true;
  bool has_family = true;

  friend bool operator==(const SessionCapabilities&, const SessionCapabilities&) = default;
};

struct ToolAssets {
  std::string tool;
  std::string display_name;
  std::string home_dir;
  bool installed = false;
  AssetInventory inventory;
  ToolUsageStats usage;
  std::optional<std::string> session_note;
  SessionCapabilities capabilities;

  friend bool operator==(const ToolAssets&, const ToolAssets&) = default;
};

struct Fact {
  std::string id;
  std::string text;

  friend bool operator==(const Fact&, const Fact&) = default;
};

struct AssetFileRef {
  std::string tool;
  std::string kind;
  std::string path;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> lines;
  std::optional<std::string> role;
  std::optional<std::string> sha256;
  bool metadata_only = false;
  std::uint64_t corrupt_lines = 0;

  friend bool operator==(const AssetFileRef&, const AssetFileRef&) = default;
};

struct AgentAssetsSnapshot {
  std::int64_t scanned_at_ms = 0;
  bool cancelled = false;
  std::vector<ToolAssets> tools;
  std::vector<Fact> facts;
  std::vector<AssetFileRef> asset_refs;

  friend bool operator==(const AgentAssetsSnapshot&, const AgentAssetsSnapshot&) = default;
};

struct CacheProfile {
  std::string markdown;
  std::string model;
  std::int64_t generated_at_ms = 0;

  friend bool operator==(const CacheProfile&, const CacheProfile&) = default;
};

struct AgentAssetsCache {
  AgentAssetsSnapshot snapshot;
  std::optional<CacheProfile> profile;

  friend bool operator==(const AgentAssetsCache&, const AgentAssetsCache&) = default;
};

[[nodiscard]] vintrel::json::Json to_json(const AgentAssetsSnapshot& snapshot);
[[nodiscard]] vintrel::json::Json to_json(const AgentAssetsCache& cache);

// One whole cache document (only white space may follow it), or the parser's error text.
[[nodiscard]] vintrel::Result<AgentAssetsCache, std::string> parse_cache(std::string_view text);
// One whole snapshot document, read as `parse_cache` reads the cache's.
[[nodiscard]] vintrel::Result<AgentAssetsSnapshot, std::string>
parse_snapshot(std::string_view text);

// agent-assets-cache.json in `folder`: none when it is missing (silently), unreadable or not a
// valid cache (a warning on standard error either way).
[[nodiscard]] std::optional<AgentAssetsCache> read_cache_file(const std::filesystem::path& folder);
// Replaces agent-assets-cache.json in `folder` atomically, readable by its owner only. The folder
// is not created: a missing one, like any failed write, is a warning on standard error.
void write_cache_file(const std::filesystem::path& folder, const AgentAssetsCache& cache);

// The three operations on the cache in the application data folder; none reports an error. The
// two saves of one process are serialised.
[[nodiscard]] std::optional<AgentAssetsCache> load_cache();
void save_snapshot_cache(const AgentAssetsSnapshot& snapshot);
void save_profile_cache(std::string_view markdown, std::string_view model);
// The same with the profile's time read from `clock`.
void save_profile_cache(std::string_view markdown, std::string_view model,
                        const vintrel::Clock& clock);

}  // namespace kelvane::agent_assets
