// SessionService: creating, loading, renaming, anchoring and deleting sessions.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "app/general_workspace/general_workspace.h"
#include "app/session_store/database.h"
#include "app/session_store/listings.h"
#include "app/sessions/lifecycle.h"
#include "app/sessions/persona_message.h"
#include "app/sessions/session_service.h"
#include "app/sessions/worktrees.h"
#include "app/sessions/write_cycle.h"
#include "app/ui_preferences/ui_preferences.h"
#include "app/workspace/project_ids.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

using session_store::StoredSession;
using vintrel::Err;

// Gives the creation and update times the same value, so the caller reads the clock once and
// passes it in. Fields not set here keep the defaults of `StoredSession`. Nothing is stored until
// the result goes to `store_new_session`.
StoredSession new_stored_session(std::string working_dir, std::uint64_t now) {
  StoredSession session;
  session.id = workspace::random_id();
  session.name = std::string(kNewSessionName);
  session.working_dir = std::move(working_dir);
  session.created_at = now;
  session.updated_at = now;
  return session;
}

// The code survives only inside the text: code "gone" with message "no such plugin" becomes
// "[gone] no such plugin".
AppError anchor_failure_error(const plugins::AnchorResolveError& failure) {
  return AppError::msg("[" + failure.code + "] " + failure.message);
}

// The braces fill the triple by position, so this order has to follow the one `AnchorTriple`
// expects. The anchor is read, not moved from, so callers can still move it into their
// `AnchoredSession` afterwards.
session_store::AnchorTriple triple_of(const plugins::ResolvedAnchor& anchor) {
  return {anchor.capability_id, anchor.plugin_version, anchor.descriptor_hash};
}

// The environment a forked worktree session was set up with, when one is named.
std::optional<std::string> forked_environment_id(const SessionRow& row) {
  const BodyDecode read = session_store::parse_stored_session(row);
  if (!read.session.forked_from || !read.session.forked_from->environment_id) return std::nullopt;
  const std::string& id = *read.session.forked_from->environment_id;
  // Trimming only decides whether the id is blank. An id such as " env " is returned with its
  // spaces, and one of spaces alone counts as none.
  if (vintrel::utf8::trim(id).empty()) return std::nullopt;
  return id;
}

}  // namespace

// Checks and resolves the folder before it opens the database, so a bad folder is refused without
// touching the store. A given anchor is stored as it comes: `create_with_anchor` is the caller
// that resolves a capability first.
Result<SessionMeta, AppError> SessionService::create(std::string_view folder,
                                                     std::optional<std::string> model,
                                                     PermissionMode mode,
                                                     std::optional<std::string> project_id,
                                                     std::optional<AnchorTriple> anchor) const {
  const std::filesystem::path path(folder);
  std::error_code failed;
  // With an error code, `is_directory` reports failure as false instead of throwing, so a missing
  // path, a plain file and a path that cannot be examined all get the same refusal.
  if (folder.empty() || !std::filesystem::is_directory(path, failed)) {
    return Err(AppError::msg(kInvalidWorkspaceFolder));
  }
  // Links and dot segments are resolved before storing: a session opened through /w/link that
  // points to /w/app is stored under /w/app. `list_by_working_dir` looks under both spellings for
  // this reason. The call can still fail after the check above, for example when the folder
  // disappears in between.
  const std::filesystem::path canonical = std::filesystem::canonical(path, failed);
  if (failed) return Err(AppError(failed));
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  const auto now = static_cast<std::uint64_t>(session_store::ms_since_epoch(clock_->wall_now()));
  return session_store::store_new_session(
      db, new_stored_session(path_text(canonical), now), SessionKind::Project, std::move(model),
      mode, std::nullopt, std::nullopt, std::move(project_id), std::move(anchor));
}

// Resolves the capability before anything else, so a refused one leaves no session row. The folder
// checks and the storing are those of `create`.
Result<AnchoredSession, AppError>
SessionService::create_with_anchor(std::string_view folder, std::optional<std::string> model,
                                   PermissionMode mode, std::optional<std::string> project_id,
                                   std::string_view capability_id) const {
  auto resolved = capabilities_->resolve_for_create(capability_id);
  if (!resolved) return Err(anchor_failure_error(resolved.error()));
  VINTREL_TRY(SessionMeta meta,
              create(folder, std::move(model), mode, std::move(project_id), triple_of(*resolved)));
  // `resolved` is given away only here, after `triple_of` has read it for the stored row.
  return AnchoredSession{std::move(meta), std::move(*resolved)};
}

// The caller names no folder: one is obtained from the first message and the clock, and used as
// returned, without the directory check and link resolution of `create`. The session is stored
// with neither a project nor an anchor.
Result<SessionMeta, AppError>
SessionService::create_general(std::optional<std::string_view> first_message, PermissionMode mode,
                               std::optional<std::string> model) const {
  VINTREL_TRY(std::filesystem::path folder,
              general_workspace::task_dir_for_message(first_message, *clock_));
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  const auto now = static_cast<std::uint64_t>(session_store::ms_since_epoch(clock_->wall_now()));
  return session_store::store_new_session(db, new_stored_session(path_text(folder), now),
                                          SessionKind::General, std::move(model), mode,
                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Follows the steps of `create_general` but cannot call it, since that takes no anchor. The triple
// goes in with the new row, so the session is not first stored unbound and then anchored by a
// second write.
Result<AnchoredSession, AppError>
SessionService::create_general_with_anchor(std::optional<std::string> model, PermissionMode mode,
                                           std::optional<std::string_view> first_message,
                                           std::string_view capability_id) const {
  // Resolved first, so that a capability that cannot be used leaves no task folder behind.
  auto resolved = capabilities_->resolve_for_create(capability_id);
  if (!resolved) return Err(anchor_failure_error(resolved.error()));
  VINTREL_TRY(std::filesystem::path folder,
              general_workspace::task_dir_for_message(first_message, *clock_));
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  const auto now = static_cast<std::uint64_t>(session_store::ms_since_epoch(clock_->wall_now()));
  VINTREL_TRY(SessionMeta meta, session_store::store_new_session(
                                    db, new_stored_session(path_text(folder), now),
                                    SessionKind::General, std::move(model), mode, std::nullopt,
                                    std::nullopt, std::nullopt, triple_of(*resolved)));
  return AnchoredSession{std::move(meta), std::move(*resolved)};
}

// The id alone finds the row and the folder is ignored, which is why `set_capability_anchor` can
// pass an empty one.
Result<SessionMeta, AppError> SessionService::load(std::string_view /*working_dir*/,
                                                   std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  return session_store::row_to_meta(row);
}

// Returns the whole decode rather than just the session, so that the caller can ask `clean()`
// whether the body was fully read before relying on its content.
Result<BodyDecode, AppError>
SessionService::read_stored_session(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  return session_store::parse_stored_session(row);
}

// Changes the name inside a write cycle, then loads the session again over a new connection. The
// returned view is therefore what the database holds after the write, not a copy patched in
// memory.
Result<SessionMeta, AppError> SessionService::rename(std::string_view working_dir,
                                                     std::string_view session_id,
                                                     std::string_view name) const {
  VINTREL_TRY_VOID(
      run_write_cycle(db_path_, *clock_, session_id,
                      [&](SessionRow& row, BodyDecode& read) -> Result<void, AppError> {
                        if (read.clean()) {
                          read.session.name = std::string(name);
                        } else {
                          // A body that was not read cleanly is kept as stored, so a name put into
                          // the decoded session would be lost. The row's own column takes it
                          // instead.
                          row.name = std::string(name);
                        }
                        return {};
                      }));
  return load(working_dir, session_id);
}

// Binds the session to the given anchor, or unbinds it when there is none, and returns the session
// as read back afterwards. An error returned from the callback refuses the change.
Result<SessionMeta, AppError>
SessionService::set_capability_anchor(std::string_view session_id,
                                      std::optional<AnchorTriple> anchor) const {
  VINTREL_TRY_VOID(run_write_cycle(
      db_path_, *clock_, session_id,
      [&](SessionRow& row, BodyDecode& read) -> Result<void, AppError> {
        // Tested inside the cycle, on the same read that is about to be changed, and before any
        // column is touched. A check made before the cycle could miss a goal started in between.
        if (body_goal_is_active(read)) return Err(AppError::msg(kAnchorChangeDuringGoal));
        // The three columns are set or cleared together. `refresh_anchor_triple_if_drifted` takes
        // the capability id alone as the sign of an anchored row and compares the other two.
        if (anchor) {
          row.anchor_capability_id = anchor->capability_id;
          row.anchor_plugin_version = anchor->plugin_version;
          row.anchor_descriptor_hash = anchor->descriptor_hash;
        } else {
          row.anchor_capability_id.reset();
          row.anchor_plugin_version.reset();
          row.anchor_descriptor_hash.reset();
        }
        // Has to follow the column changes, because `session_persona` is given the row and would
        // otherwise see the old anchor. A session without a model keeps its messages as they are.
        if (row.model) {
          replace_persona_message(read.session.messages,
                                  session_persona(row, *row.model, *capabilities_, *experts_));
        }
        return {};
      }));
  return load({}, session_id);
}

// True only when a new triple was written. False covers a session without an anchor, a capability
// that does not resolve now, and a triple that is still current, so a caller cannot tell these
// apart.
Result<bool, AppError>
SessionService::refresh_anchor_triple_if_drifted(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  if (!row.anchor_capability_id) return false;
  auto resolved = capabilities_->resolve_for_create(*row.anchor_capability_id);
  // A capability that cannot be resolved is not an error here: the stored triple stays as it is.
  if (!resolved) return false;
  // Either difference is enough. A stored version "1.2" against a resolved "1.3" is drift even
  // with equal hashes, and an empty column differs from any resolved value.
  const bool drifted = row.anchor_plugin_version != resolved->plugin_version ||
                       row.anchor_descriptor_hash != resolved->descriptor_hash;
  if (!drifted) return false;
  if (auto updated = session_store::set_anchor_columns(db, session_id, triple_of(*resolved));
      !updated) {
    return Err(database_error(updated.error()));
  }
  return true;
}

// Cleans up outside the database first and deletes the rows last, since the row holds the paths
// that the cleanup needs. Cleanup failures are logged and do not stop the deletion.
Result<void, AppError> SessionService::delete_session(std::string_view /*working_dir*/,
                                                      std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  // A row that cannot be read leaves nothing outside the database to find; its rows still go.
  if (auto row = load_row(db, session_id)) {
    if (auto removed = cleanup_->delete_session_snapshots(row->working_dir, row->id); !removed) {
      vintrel::log::line("sessions", "会话 " + std::string(session_id) +
                                         " 删除时清理代码快照失败：" + removed.error().display());
    }
    // Without a group folder the preferences are not even loaded. With automatic deletion off, the
    // worktree stays on disk while the session goes.
    if (row->group_dir && ui_preferences::load().worktree_auto_delete) {
      if (const std::optional<std::string> environment = forked_environment_id(*row)) {
        // Runs before the worktree is removed, because it is handed the working directory, which
        // would be gone afterwards.
        cleanup_->run_environment_cleanup(*environment, *row->group_dir, row->working_dir);
      }
      if (auto removed = cleanup_->remove_worktree(*row->group_dir, row->working_dir); !removed) {
        vintrel::log::line("sessions", "会话 " + std::string(session_id) + " 删除时移除工作树 " +
                                           row->working_dir + " 失败：" +
                                           removed.error().display());
      }
    }
  }
  if (auto deleted = session_store::delete_session(db, session_id); !deleted) {
    return Err(database_error(deleted.error()));
  }
  return {};
}

}  // namespace kelvane::sessions
