/*
 * Answers the front end's application-wide commands with small handlers that read their arguments
 * from the call and return either JSON or an error text. Most are plain lookups; the longer ones
 * save debug settings, export a diagnostics bundle and log page reports. A report passes through
 * `escape_log_line` before it reaches the log. The export is a function handed over at
 * registration, which the handler keeps and runs on the blocking pool.
 */
#include "app/lib/commands/app/app_commands.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/app_version/app_version.h"
#include "app/debug_config/debug_config.h"
#include "app/device/device_id.h"
#include "app/diagnostics/diag_log.h"
#include "app/kernel_host/version.h"
#include "app/lib/command_helpers/blocking_job.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::app_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

std::string app_data_text() {
  // A path may hold bytes that are not UTF-8 while JSON text must be UTF-8. The result is for
  // display: after a lossy decoding it may no longer name the folder.
  return vintrel::utf8::decode_lossy(app_home::app_data_dir().string());
}

// `prefix`, then `value` as `digits` upper-case hexadecimal digits (ESC gives "\x1B").
void append_hex(std::string& out, std::string_view prefix, char32_t value, int digits) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += prefix;
  // Starts at the highest digit and keeps leading zeros: 0x2028 with four digits shifts by 12, 8,
  // 4 and 0 and gives "2028", 7 with two digits gives "07". `digits` may be at most 8, since a
  // shift of 32 or more is undefined for a 32-bit value.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

Outcome app_status(Call&) {
  return Json{
      {"version", app_version::current()}, {"vintrel_home", app_data_text()}, {"mock_mode", true}};
}

Outcome vintrel_info(Call&) {
  return Json{{"commit", engine_commit()}, {"version", kernel_host::vintrel_version()}};
}

Outcome webview_error_log(Call& call) {
  diag_log::append_rotated(kWebviewErrorLog, escape_log_line(call.args.get<std::string>("line")));
  return Json(nullptr);
}

Outcome debug_config_get(Call&) {
  return debug_config::to_json(debug_config::load());
}

// Saves and applies the six values, read in the catalogue's order; a failed save is the answer.
Outcome debug_config_set(Call& call) {
  // Initialisers in braces are evaluated from top to bottom, which is what fixes the reading
  // order.
  const debug_config::DebugConfigRequest request{
      .sign_enabled = call.args.get<bool>("signEnabled"),
      .sorbel_env = call.args.get<std::string>("sorbelEnv"),
      .telemetry_env = call.args.get<std::string>("telemetryEnv"),
      .telemetry_sign = call.args.get<bool>("telemetrySign"),
      .updater_channel = call.args.get<std::string>("updaterChannel"),
      .vintrel_market_enabled = call.args.get<bool>("vintrelMarketEnabled"),
  };
  auto saved = debug_config::update(request, app_version::current());
  if (!saved) return vintrel::Err(std::move(saved).error());
  return debug_config::to_json(*saved);
}

Outcome export_diagnostics(Call& call, const AppCommandNeighbours& neighbours) {
  // Calling an empty `std::function` throws, so an absent neighbour is answered here, before a job
  // is started for it.
  if (!neighbours.export_bundle) return vintrel::Err(std::string(kNoDiagnosticsExport));
  // The export runs on the blocking pool; this asynchronous worker only waits for it.
  auto exported = commands::run_blocking_job(neighbours.export_bundle, kExportJobFailed);
  if (!exported) return vintrel::Err(std::move(exported).error());
  // The reveal is an extra: with no handle, a handle that is no `BundleRevealer`, or a failed
  // reveal, the export still succeeds and only `revealed` is false.
  auto* revealer = dynamic_cast<BundleRevealer*>(call.app);
  const bool revealed = revealer != nullptr && revealer->reveal_path(exported->path).has_value();
  return Json{{"bundle_id", exported->bundle_id},
              {"bytes", exported->bytes},
              {"path", exported->path},
              {"revealed", revealed}};
}

}  // namespace

// Escapes one character at a time and keeps a checkpoint, the pair `kept_in` and `kept_out`, to
// fall back to when the output grows too long. An empty line gives an empty entry, and one of
// exactly `kMaxLogEntryBytes` is returned whole.
std::string escape_log_line(std::string_view line) {
  // Bounded: only the characters that fit are looked at, however long the report is.
  constexpr std::size_t kMarkerRoom = 32;  // " [cut: N more bytes]" for any N of 64 bits
  std::string escaped;
  // Capped, so a huge report does not reserve its full length; escapes may still make the string
  // grow beyond this.
  escaped.reserve(std::min(line.size(), kMaxLogEntryBytes));
  std::size_t kept_in = 0;   // input consumed while the output left room for the marker
  std::size_t kept_out = 0;  // the output's length at that point
  for (std::size_t pos = 0; pos < line.size();) {
    const vintrel::utf8::Decoded next = vintrel::utf8::decode_at(line, pos);
    const char32_t c = next.code_point;
    if (!next.valid) {
      append_hex(escaped, "\\x", static_cast<unsigned char>(line[pos]), 2);
      // Steps over one byte only, so decoding picks up again at the very next one and valid text
      // after a stray byte is kept.
      pos += 1;
    } else {
      switch (c) {
      // Doubled to keep the escapes unambiguous: a backslash followed by "n" in the report does
      // not read like an escaped line feed.
      case U'\\': escaped += "\\\\"; break;
      case U'\r': escaped += "\\r"; break;
      case U'\n': escaped += "\\n"; break;
      case U'\t': escaped += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_hex(escaped, "\\x", c, 2);
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
          append_hex(escaped, "\\u", c, 4);
        } else {
          escaped.append(line.substr(pos, next.length));
        }
      }
      pos += next.length;
    }
    // For 20000 plain letters the checkpoint stops at 16352, the size passes 16384 at the next
    // 33rd letter, and the entry falls back to 16352 letters with N = 3648. N counts bytes of the
    // input, not of its escaped form.
    if (escaped.size() > kMaxLogEntryBytes) {
      escaped.resize(kept_out);
      escaped += " [cut: " + std::to_string(line.size() - kept_in) + " more bytes]";
      return escaped;
    }
    // Both values move together, and only after a whole character or escape has been written; a
    // checkpoint taken elsewhere could split one.
    if (escaped.size() + kMarkerRoom <= kMaxLogEntryBytes) {
      kept_in = pos;
      kept_out = escaped.size();
    }
  }
  return escaped;
}

AppCommandNeighbours built_neighbours() {
  // Captures nothing: the stamps are gathered when the export runs, so the function can be copied
  // to another thread freely.
  return {.export_bundle = [] {
    return diagnostics::export_bundle({.version = std::string(app_version::current()),
                                       .channel = std::string(kBuildChannel),
                                       .vintrel_commit = std::string(engine_commit())});
  }};
}

void register_app_commands(ipc::HandlerRegistry& handlers, AppCommandNeighbours neighbours) {
  // The handler outlives this function, so it shares ownership of the neighbours; copies of the
  // handler then use the same read-only set.
  const auto shared = std::make_shared<const AppCommandNeighbours>(std::move(neighbours));
  (void)handlers.add("app_status", app_status);
  (void)handlers.add("vintrel_info", vintrel_info);
  // Only macOS has a major version to answer; elsewhere the answer is null.
  (void)handlers.add("macos_major_version", [](Call&) -> Outcome { return Json(nullptr); });
  (void)handlers.add("app_build_channel", [](Call&) -> Outcome { return Json(kBuildChannel); });
  (void)handlers.add("device_id_get", [](Call&) -> Outcome { return Json(device::device_id()); });
  // Not created: the front end shows where the data would be.
  (void)handlers.add("app_data_path", [](Call&) -> Outcome { return Json(app_data_text()); });
  (void)handlers.add("debug_config_get", debug_config_get);
  (void)handlers.add("debug_config_set", debug_config_set);
  (void)handlers.add("webview_error_log", webview_error_log);
  (void)handlers.add("diagnostics_export_bundle",
                     [shared](Call& call) { return export_diagnostics(call, *shared); });
}

}  // namespace kelvane::app_commands
