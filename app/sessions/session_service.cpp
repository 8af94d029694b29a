#include "app/sessions/session_service.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/capabilities_config/capabilities_config.h"
#include "app/kernel_host/plugins/capability_anchor.h"
#include "app/kernel_host/plugins/loader.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_store/database.h"
#include "app/sessions/conversation_edits.h"
#include "app/sessions/environment_cleanup.h"
#include "app/sessions/maintenance.h"
#include "app/sessions/rewind_store.h"
#include "app/sessions/worktrees.h"
#include "app/sessions/write_cycle.h"
#include "engine/capabilities/fs.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

using session_display::DisplaySessionSidecar;
using vintrel::Err;

constexpr std::uint32_t kLiveSidecarVersion = 1;
constexpr std::uint32_t kBackupFileMode = 0600;  // the text quotes the user's conversation
constexpr std::size_t kMaxBackupIdBytes = 96;

// A session id as a file-name part: ids are UUIDs, but nothing guarantees it, and a separator or
// ".." must not take the backup out of its folder.
std::string file_name_part(std::string_view id) {
  std::string out;
  for (const char c : id.substr(0, kMaxBackupIdBytes)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    out.push_back(plain ? c : '_');
  }
  return out.empty() ? std::string("_") : out;
}

// The neighbours a service is not handed: the capabilities and plugin experts installed now (read
// anew at every call, so one of each serves every service) and the stand-in cleanup.
const plugins::InstalledCapabilityAnchors
    kInstalledCapabilities(capabilities_config::capability_readiness);
const plugins::InstalledPluginExperts kInstalledExperts;
const UnavailableSessionCleanup kNoCleanup;

// What deleting a session removes in the running application: its code snapshots and, for a
// worktree session set to go with it, its environment's cleanup run and the worktree.
const SessionCleanup& application_cleanup() {
  static const RewindStoreCleanup snapshots(rewind_store(), kNoCleanup);
  static const EnvironmentCleanup environments(snapshots, vintrel::Clock::real());
  static const GitWorktreeCleanup worktrees(environments);
  return worktrees;
}

}  // namespace

SessionService::SessionService(std::filesystem::path db_path, const vintrel::Clock& clock,
                               SessionNeighbours neighbours)
    : db_path_(std::move(db_path)), clock_(&clock),
      capabilities_(neighbours.capabilities ? neighbours.capabilities : &kInstalledCapabilities),
      experts_(neighbours.experts ? neighbours.experts : &kInstalledExperts),
      cleanup_(neighbours.cleanup ? neighbours.cleanup : &kNoCleanup),
      snapshots_(neighbours.snapshots ? neighbours.snapshots : &rewind_store()) {}

Result<SessionService, AppError> SessionService::open_default() {
  VINTREL_TRY(std::filesystem::path path, session_store::session_db_path());
  return SessionService(std::move(path), vintrel::Clock::real(),
                        SessionNeighbours{.cleanup = &application_cleanup()});
}

Result<SessionRow, AppError> SessionService::load_row(sqlite::Connection& db,
                                                      std::string_view session_id) {
  auto row = session_store::get_row(db, session_id);
  if (!row) return Err(database_error(row.error()));
  if (!*row) return Err(AppError::msg(kSessionNotFound));
  return std::move(**row);
}

namespace {

// Keeps a display text that no longer reads in a file beside the database before the caller
// replaces it, and says so on standard error. Without the copy the caller must not write: the
// text may be one bad record away from the whole recorded history of the session.
Result<void, AppError> keep_unreadable_display(const std::filesystem::path& db_path,
                                               const SessionRow& row, const std::string& problem,
                                               std::int64_t now) {
  const std::filesystem::path backup =
      db_path.parent_path() / kDisplayBackupDirName /
      (file_name_part(row.id) + "-" + std::to_string(now) + ".json");
  auto written =
      vintrel::capabilities::fs::atomic_replace(backup, *row.display, {.mode = kBackupFileMode});
  if (!written) {
    const std::string text = vintrel::i18n::t_format(vintrel::i18n::TextKey::DisplayBackupFailed,
                                                     {row.id, problem, written.error().message()});
    vintrel::log::line("sessions", text);
    return Err(AppError::msg(text));
  }
  vintrel::log::line("sessions", "会话 " + row.id + " 的显示记录无法读取（" + problem +
                                     "），原文已备份到 " + backup.string() + "，改存新记录");
  return {};
}

// One read-modify-write of a session's sidecar in one immediate transaction: a second writer of
// the same row waits for the first to commit, so no append is lost between another's read and
// write. Writers of this process queue on the store's writer lock, those of others within the
// busy time-out.
Result<void, AppError> update_sidecar(const std::filesystem::path& db_path,
                                      const vintrel::Clock& clock, std::string_view session_id,
                                      const std::function<void(DisplaySessionSidecar&)>& change) {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path));
  const std::unique_lock writers = session_store::lock_writers(db_path);
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return Err(database_error(tx.error()));
  VINTREL_TRY(SessionRow row, SessionService::load_row(db, session_id));

  const std::int64_t now = session_store::ms_since_epoch(clock.wall_now());
  session_display::SidecarRead read = session_display::read_sidecar(row);
  if (!read.clean()) VINTREL_TRY_VOID(keep_unreadable_display(db_path, row, *read.problem, now));

  change(read.sidecar);
  read.sidecar.version = kLiveSidecarVersion;
  row.display = session_display::sidecar_to_text(read.sidecar);
  row.updated_at = now;
  if (auto written = session_store::write_row(db, row); !written) {
    return Err(database_error(written.error()));
  }
  if (auto committed = tx->commit(); !committed) return Err(database_error(committed.error()));
  return {};
}

}  // namespace

Result<void, AppError>
SessionService::append_display_events(std::string_view /*working_dir*/, std::string_view session_id,
                                      std::vector<DisplayEventRecord> events) const {
  if (events.empty()) return {};
  return update_sidecar(db_path_, *clock_, session_id, [&](DisplaySessionSidecar& sidecar) {
    sidecar.events.insert(sidecar.events.end(), std::make_move_iterator(events.begin()),
                          std::make_move_iterator(events.end()));
  });
}

Result<void, AppError> SessionService::register_user_message(std::string_view /*working_dir*/,
                                                             std::string_view session_id,
                                                             std::string_view client_message_id,
                                                             std::string_view content) const {
  const std::string_view id = vintrel::utf8::trim(client_message_id);
  if (id.empty()) return Err(AppError::msg(kEmptyClientMessageId));
  return update_sidecar(db_path_, *clock_, session_id, [&](DisplaySessionSidecar& sidecar) {
    for (session_display::UserMessageIdRecord& record : sidecar.user_messages) {
      if (record.id == id) {
        record.content = std::string(content);
        return;
      }
    }
    sidecar.user_messages.push_back({std::string(id), std::string(content)});
  });
}

}  // namespace kelvane::sessions
