// The commands through which the front end asks about the application as a whole: `app_status`,
// `vintrel_info`, `macos_major_version`, `app_build_channel`, `device_id_get`, `app_data_path`,
// `debug_config_get`, `debug_config_set`, `webview_error_log` and `diagnostics_export_bundle`.
//
// The debug settings are debug.json's (app/debug_config). The diagnostics bundle belongs to a
// neighbour reached through `AppCommandNeighbours`; when it is absent this build does not have
// it, and its command fails with a text that says so. The bundle's reveal in the file manager goes
// through the `BundleRevealer` of the application handle the command is given.
//
//   ipc::HandlerRegistry handlers;
//   app_commands::register_app_commands(handlers, {});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/diagnostics/bundle/bundle.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::app_commands {

inline constexpr std::string_view kBuildChannel = "release";
inline constexpr std::string_view kWebviewErrorLog = "webview-errors.log";
// Followed by the failure: the export job itself failed.
inline constexpr vintrel::i18n::UiText kExportJobFailed{vintrel::i18n::TextKey::ExportJobFailed};
// The answer of a neighbour this build does not have.
inline constexpr vintrel::i18n::UiText kNoDiagnosticsExport{
    vintrel::i18n::TextKey::NoDiagnosticsExport};

// The engine build's commit: 40 lower-case hexadecimal digits, fixed when the program is built.
[[nodiscard]] std::string_view engine_commit();

// What a diagnostics bundle export made.
using ExportResult = diagnostics::ExportResult;

struct AppCommandNeighbours {
  // `diagnostics::export_bundle`: blocking; the bundle made, or the export's error text.
  std::function<vintrel::Result<ExportResult, std::string>()> export_bundle{};
};

// What `diagnostics_export_bundle` needs of the application handle.
class BundleRevealer {
 public:
  virtual ~BundleRevealer() = default;
  // Shows the file in the system file manager; the platform's failure text otherwise.
  [[nodiscard]] virtual vintrel::Result<void, std::string> reveal_path(std::string_view path) = 0;
};

// A page's report longer than this, once escaped, is cut before it is written: the log keeps its
// newer 8 MiB, and one runaway report must neither push out every other entry nor sit in the file
// whole until the next append rotates it. Room for a stack trace or two.
inline constexpr std::size_t kMaxLogEntryBytes = 16 * 1024;

// `line` as one entry of a log that people read in a terminal: a backslash, carriage return, line
// feed and tab are written "\\", "\r", "\n" and "\t", every other C0 control, DEL and a byte that
// is not UTF-8 "\xHH", and the C1 controls and U+2028 and U+2029 "\uHHHH". So one report stays one
// line, cannot pose as further entries and sends no escape sequence to the terminal. An entry
// that would grow past `kMaxLogEntryBytes` keeps what fits, cut between characters (never inside
// one, nor inside an escape), and ends in " [cut: N more bytes]".
[[nodiscard]] std::string escape_log_line(std::string_view line);

// The neighbours of this build: the diagnostics bundle of app/diagnostics/bundle, stamped with
// the version, channel and engine commit compiled in.
[[nodiscard]] AppCommandNeighbours built_neighbours();

void register_app_commands(ipc::HandlerRegistry& handlers, AppCommandNeighbours neighbours);

}  // namespace kelvane::app_commands
