// The inventory scan: every tool of the table in turn, its sessions (line-oriented session files
// walked line by line, or the stored sessions of a database), skills, commands, configuration
// files and measured containers, added up into one `AgentAssetsSnapshot` with its fact sentences.
//
// The scan only reads: folders are listed, files are opened for reading or only measured,
// databases are opened read-only and never created. Files are streamed through an 8 KiB buffer,
// never held whole. Files that may hold credentials are never listed, and configuration files
// are only measured, so no secret of theirs reaches a record or a fact. A failure never stops the
// scan; it shows only in the counters.
//
// clang-format off
//   AgentAssetsSnapshot snapshot = scan();         // the user's home folder, the real clock
//   save_snapshot_cache(snapshot);
//   ScanObserver observer;                         // or with progress and a cancellation flag
//   ToolScan claude = scan_tool_in(home, app_support_dir(home), spec, refs, observer);
// clang-format on
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_assets/records.h"
#include "app/agent_assets/tools.h"

namespace vintrel {
class Clock;
}

namespace kelvane::agent_assets {

struct ScanProgress {
  std::string path;
  std::uint64_t files_seen = 0;
  std::uint64_t bytes_seen = 0;
};

// Progress and cancellation, shared by all tools of one scan. The flag is only read here.
struct ScanObserver {
  std::function<void(const ScanProgress&)> on_progress = [](const ScanProgress&) {
  };
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t files_seen = 0;
  std::uint64_t bytes_seen = 0;

  [[nodiscard]] bool is_cancelled() const { return cancelled->load(); }
};

// Counts one measured item and tells `on_progress`.
void report_progress(ScanObserver& observer, const std::filesystem::path& path, std::uint64_t size);

// The local calendar date ("%Y-%m-%d") and hour (0 to 23) of a time in milliseconds since the
// epoch, in the machine's time zone now; none outside the representable range.
[[nodiscard]] std::optional<std::string> local_day(std::int64_t ms);
[[nodiscard]] std::optional<int> local_hour(std::int64_t ms);

// The session part of one tool.
struct SessionScan {
  AssetKindStat sessions;
  ToolUsageStats usage;
  bool cancelled = false;
};

// The line-oriented session files below the tool's session folders.
[[nodiscard]] SessionScan scan_sessions(const std::filesystem::path& tool_home,
                                        const ToolSpec& spec, const SessionAdapter& adapter,
                                        std::vector<AssetFileRef>& asset_refs,
                                        ScanObserver& observer);

// The stored sessions of ZCode's database (tool_home/cli/db/db.sqlite) and of the product's own
// (tool_home/kelvane.db, with its turn telemetry), opened read-only.
[[nodiscard]] SessionScan scan_zcode_sessions(const std::filesystem::path& tool_home,
                                              std::string_view tool,
                                              std::vector<AssetFileRef>& asset_refs,
                                              ScanObserver& observer);
[[nodiscard]] SessionScan scan_kelvane_sessions(const std::filesystem::path& tool_home,
                                                std::string_view tool,
                                                std::vector<AssetFileRef>& asset_refs,
                                                ScanObserver& observer);

struct AssetDirScan {
  AssetKindStat stat;
  bool cancelled = false;
};

// Every file below root/subdir, lines counted and digested in one streamed pass.
[[nodiscard]] AssetDirScan scan_asset_dir(const std::filesystem::path& root,
                                          const std::optional<std::string>& subdir,
                                          std::string_view tool, std::string_view kind,
                                          std::vector<AssetFileRef>& asset_refs,
                                          ScanObserver& observer);

struct ToolScan {
  ToolAssets assets;
  bool cancelled = false;
};

// One tool: installed or not, its sessions and its skills, commands and configuration files.
[[nodiscard]] ToolScan scan_tool_in(const std::filesystem::path& user_home,
                                    const std::optional<std::filesystem::path>& app_support,
                                    const ToolSpec& spec, std::vector<AssetFileRef>& asset_refs,
                                    ScanObserver& observer);

// Where the tools keep their further folders on this system: the folder of the desktop's per-user
// settings ($XDG_CONFIG_HOME when it is an absolute path, else ~/.config), the place of what
// macOS keeps in "Library/Application Support".
[[nodiscard]] std::filesystem::path app_support_dir(const std::filesystem::path& user_home);

// Every tool of the table under `user_home`, then the facts; the times read from `clock`. When a
// tool's scan stops at `observer`'s cancellation, the tools after it are listed unscanned.
[[nodiscard]] AgentAssetsSnapshot scan_home(const std::optional<std::filesystem::path>& user_home,
                                            const vintrel::Clock& clock, ScanObserver& observer);
// `scan_home` of the user's home folder with the real clock.
[[nodiscard]] AgentAssetsSnapshot scan();

// The fact sentences of the installed tools' figures, in the interface language (the cache keeps
// them as they were written).
[[nodiscard]] std::vector<Fact> build_facts(const std::vector<ToolAssets>& tools);

// "512 B", "1.5 KB", "1.0 MB", ... up to TB.
[[nodiscard]] std::string format_size(std::uint64_t bytes);

}  // namespace kelvane::agent_assets
