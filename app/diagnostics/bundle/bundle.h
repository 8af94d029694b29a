// The diagnostics bundle: one zip archive for a problem report, written to "日志导出" under the
// user's Documents folder ("Diagnostics exports" under an English interface: the user opens it). It
// holds the log tails, the crash record, the settings files (the ones with credentials redacted),
// listings of the plugin, skill and MCP folders, a reduced copy of the session database, a summary,
// a README and a manifest of every entry with its size and SHA-256. Whatever the bundle takes from
// a file that can hold a credential goes through the redaction of redact.h; the live database is
// only read.
//
// One export runs at a time in the process; a second request fails at once.
//
//   auto exported = diagnostics::export_bundle(build_facts);  // blocking: on the blocking pool
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/diagnostics/bundle/manifest.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::diagnostics {

inline constexpr std::uint64_t kLogTailLimitBytes = 4194304;
inline constexpr std::uint64_t kSnapshotBudgetBytes = 209715200;
inline constexpr vintrel::i18n::UiText kOutputFolderName{
    vintrel::i18n::TextKey::DiagnosticsExportFolder};
inline constexpr vintrel::i18n::UiText kBusyText{vintrel::i18n::TextKey::DiagExportBusy};

struct ExportResult {
  std::string path;
  std::string bundle_id;
  std::uint64_t bytes = 0;
};

// What the build compiled in; the channel, version and commits of the manifest's `app`.
using BuildFacts = AppInfo;

struct ExportInputs {
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  std::filesystem::path output_dir;
  std::string device_id;
  std::string launch_id;
  std::optional<std::string> user_id;
  vintrel::WallTime at;
  BuildFacts app;
};

struct LogTail {
  std::string bytes;
  std::uint64_t source_bytes = 0;
  bool truncated = false;
};

// The file whole when it has at most `limit` bytes; else a header line
// "[truncated: kept last K of N bytes]" and what follows the first line feed of its last
// `limit` bytes (all of them when they hold none). The error is the operating system's.
[[nodiscard]] vintrel::Result<LogTail, std::error_code>
read_log_tail(const std::filesystem::path& file, std::uint64_t limit);

// The listing text of each (label, folder): "# label", then "relative/path\tsize" for every file
// below the folder (symbolic links to folders followed, each real folder once), sorted, or
// "(missing)"; sections separated by one empty line, the text ending in one line feed.
[[nodiscard]] std::string
write_dir_inventory(const std::vector<std::pair<std::string, std::filesystem::path>>& pairs);

// `at` in UTC as "2025-01-31T08:05:09Z".
[[nodiscard]] std::string rfc3339_seconds(vintrel::WallTime at);

// The session rows of the database copy at `db`, newest first; the database's error text.
[[nodiscard]] vintrel::Result<std::vector<SessionMeta>, std::string>
read_session_meta(const std::filesystem::path& db);

// The user id of auth.json's text: the text "id" of its object "user".
[[nodiscard]] std::optional<std::string> user_id_of_auth(std::string_view text);

// The archive of `inputs`, or the export's error text; nothing is left behind but the output
// folder when it fails.
[[nodiscard]] vintrel::Result<ExportResult, std::string> build(const ExportInputs& inputs);

// The one export of the process: held from the start of an export to its end.
class ExportSlot {
 public:
  // The slot, or none while another holder has it.
  [[nodiscard]] static std::optional<ExportSlot> try_take();
  ExportSlot(ExportSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ExportSlot& operator=(ExportSlot&&) = delete;
  ExportSlot(const ExportSlot&) = delete;
  ExportSlot& operator=(const ExportSlot&) = delete;
  ~ExportSlot();

 private:
  ExportSlot() = default;
  bool held_ = true;
};

// Gathers the inputs of this process and its home and builds; "正在导出，请稍候" while another
// export runs. Blocks.
[[nodiscard]] vintrel::Result<ExportResult, std::string> export_bundle(const BuildFacts& facts);

}  // namespace kelvane::diagnostics
