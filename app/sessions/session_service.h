// SessionService: the session operations the rest of the host calls, over the session database
// `kelvane.db` (app/session_store) and the display sidecar kept beside each conversation
// (app/session_display).
//
// It holds no connection: every operation opens its own with `session_store::open_db`, works in
// one immediate transaction when it writes, and drops the connection, so the service can be
// shared by any number of threads without a lock of its own and two processes see each other's
// writes. The wall clock gives `updated_at`; tests pass a manual one.
//
// It carries a session through its life (create, load, rename, anchor, delete), answers the
// lists and the search, keeps pins, and changes the settings and mode flags. Every operation has
// the shape `Result<T, AppError> op(...) const`, working directory first where the caller has one.
// A stored body is only ever rewritten when it was decoded cleanly; otherwise the row's columns
// change and the body (and the search text built from it) stay as stored.
//
// What it needs of neighbours (capability anchors, the experts of installed plugins, the removal
// of snapshots and worktrees) comes through `SessionNeighbours` (session_neighbours.h); absent
// ones are the stand-ins.
//
// This header declares the operations and only names the values they take and return; each
// concern's values and refusal texts live in a header of their own, which the caller of that
// concern includes beside this one:
//
//   lifecycle.h          AnchoredSession, the refusals of create and anchor
//   settings.h           SettingsUpdate, the refusals of a change during a goal
//   goal_state.h         GoalState, GoalChange, the goal refusals, the handoff seed's refusal
//   maintenance.h        the markers of the one-time sidecar clean-ups, the display backups
//   conversation_load.h  DisplayAndMessages, KernelDisplayTail, the resume refusal
//   conversation_edits.h TruncateForEditResult, DeleteTurnResult, TurnActivity
//   rewind.h             RewindScope, RewindOutcome, RewindError, RewindEditRequest
//   rewind_listing.h     RewindPointsResult
//   app/session_store/   SessionRow (rows.h), BodyDecode (body_decode.h), the display records
//                        (display_records.h), the goal's view (goal_view.h)
//
// A header that only holds or passes a service forward-declares `class SessionService;`.
//
//   // clang-format off
//   sessions::SessionService service(session_store::session_db_path().value());
//   VINTREL_TRY(SessionMeta meta, service.create(folder, "glm-5", PermissionMode::AcceptEdits,
//   {})); auto appended = service.append_display_events(working_dir, meta.id, {record}); if
//   (!appended) log::line("session-display", appended.error().display());
//   // clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/errors/app_error.h"
#include "app/session_settings/session_settings.h"
#include "app/session_store/session_meta.h"
#include "app/sessions/session_neighbours.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::kernel {
struct Message;
}  // namespace vintrel::kernel

namespace kelvane::sqlite {
class Connection;
}  // namespace kelvane::sqlite

namespace kelvane::goal {
struct GoalView;
}  // namespace kelvane::goal

namespace kelvane::session_store {
struct BodyDecode;
struct DisplayEventRecord;
struct DisplayMessage;
struct SessionRow;
}  // namespace kelvane::session_store

namespace kelvane::sessions {

using errors::AppError;
using session_settings::PermissionMode;
using session_settings::SessionKind;
using session_store::AnchorTriple;
using session_store::BodyDecode;
using session_store::DisplayEventRecord;
using session_store::ExitPlanOutcome;
using session_store::ForkedFromInfo;
using session_store::SessionMeta;
using session_store::SessionRow;
using session_store::SessionSearchHit;
using vintrel::Result;

// The refusals any operation on one session can give.
inline constexpr vintrel::i18n::UiText kSessionNotFound{vintrel::i18n::TextKey::SessionNotFound};
inline constexpr vintrel::i18n::UiText kEmptyClientMessageId{
    vintrel::i18n::TextKey::EmptyClientMessageId};

// The values of the operations, each in its concern's header (see above).
struct AnchoredSession;
struct DeleteTurnResult;
struct DisplayAndMessages;
struct GoalChange;
struct GoalState;
struct KernelDisplayTail;
struct RewindEditRequest;
struct RewindError;
struct RewindOutcome;
struct RewindPointRecord;
struct RewindPointsResult;
struct RewindScope;
struct SettingsUpdate;
struct TruncateForEditResult;
class TurnActivity;

class SessionService {
 public:
  explicit SessionService(std::filesystem::path db_path,
                          const vintrel::Clock& clock = vintrel::Clock::real(),
                          SessionNeighbours neighbours = {});

  // The service over `session_store::session_db_path()`.
  [[nodiscard]] static Result<SessionService, AppError> open_default();

  const std::filesystem::path& db_path() const { return db_path_; }

  // The row with all its columns, on the caller's connection; `kSessionNotFound` when no row has
  // the id.
  [[nodiscard]] static Result<SessionRow, AppError> load_row(sqlite::Connection& db,
                                                             std::string_view session_id);

  // Appends the events, in the order given, to the session's display sidecar, sets its version
  // to 1 and the row's `updated_at` to now; the other columns are kept. An empty list succeeds
  // without opening the database. `working_dir` is not used.
  [[nodiscard]] Result<void, AppError>
  append_display_events(std::string_view working_dir, std::string_view session_id,
                        std::vector<DisplayEventRecord> events) const;

  // Registers the client message id (trimmed; `kEmptyClientMessageId` when nothing is left) of a
  // user message: a known id keeps its place and gets the new content, a new one is appended.
  // Sets the version to 1 and `updated_at` to now. `working_dir` is not used.
  [[nodiscard]] Result<void, AppError> register_user_message(std::string_view working_dir,
                                                             std::string_view session_id,
                                                             std::string_view client_message_id,
                                                             std::string_view content) const;

  // --- Creating, loading, renaming, anchoring and deleting ---

  // A project session for the existing directory `folder`, stored under its canonical path, named
  // `kNewSessionName`, with a random id; `kInvalidWorkspaceFolder` when it is not a directory.
  [[nodiscard]] Result<SessionMeta, AppError>
  create(std::string_view folder, std::optional<std::string> model, PermissionMode mode,
         std::optional<std::string> project_id,
         std::optional<AnchorTriple> anchor = std::nullopt) const;
  // `create`, bound to the capability; a capability that does not resolve fails with
  // "[code] message" and nothing is written.
  [[nodiscard]] Result<AnchoredSession, AppError>
  create_with_anchor(std::string_view folder, std::optional<std::string> model, PermissionMode mode,
                     std::optional<std::string> project_id, std::string_view capability_id) const;
  // A general session in the folder `general_workspace::task_dir_for_message` chooses (and makes)
  // for the first message.
  [[nodiscard]] Result<SessionMeta, AppError>
  create_general(std::optional<std::string_view> first_message, PermissionMode mode,
                 std::optional<std::string> model) const;
  // `create_general`, bound to the capability, which is resolved before any folder is made.
  [[nodiscard]] Result<AnchoredSession, AppError>
  create_general_with_anchor(std::optional<std::string> model, PermissionMode mode,
                             std::optional<std::string_view> first_message,
                             std::string_view capability_id) const;

  // The list view of the session; the body is not decoded. `working_dir` is not used.
  [[nodiscard]] Result<SessionMeta, AppError> load(std::string_view working_dir,
                                                   std::string_view session_id) const;
  // The decoded body, with whether it was read cleanly (`BodyDecode::clean`).
  [[nodiscard]] Result<BodyDecode, AppError> read_stored_session(std::string_view session_id) const;
  // Stores the name exactly as given. A body that did not decode cleanly is kept byte for byte;
  // then only the row's name, its time and the name in the search text change.
  [[nodiscard]] Result<SessionMeta, AppError>
  rename(std::string_view working_dir, std::string_view session_id, std::string_view name) const;
  // Binds the session to the anchor (none clears it) and, for a session with a model, puts the
  // refreshed persona in place of the conversation's first persona message. Refused while the
  // goal is active.
  [[nodiscard]] Result<SessionMeta, AppError>
  set_capability_anchor(std::string_view session_id, std::optional<AnchorTriple> anchor) const;
  // Rewrites the anchor triple when the anchored capability resolves to another plugin version or
  // descriptor hash; true when it did. A capability that does not resolve changes nothing.
  [[nodiscard]] Result<bool, AppError>
  refresh_anchor_triple_if_drifted(std::string_view session_id) const;
  // Removes the session's snapshots and, for a worktree session with automatic deletion on, its
  // worktree, then its rows. An unknown id removes nothing and succeeds. `working_dir` is not used.
  [[nodiscard]] Result<void, AppError> delete_session(std::string_view working_dir,
                                                      std::string_view session_id) const;

  // --- Lists, search, counts, pins ---

  // The sessions of the folder as passed and of its canonical form, pinned first (latest pin
  // first), then the most recently changed.
  [[nodiscard]] Result<std::vector<SessionMeta>, AppError>
  list_by_working_dir(std::string_view folder) const;
  [[nodiscard]] Result<std::vector<SessionMeta>, AppError> list_pinned() const;
  [[nodiscard]] Result<std::vector<SessionMeta>, AppError> list_by_kind(SessionKind kind) const;
  [[nodiscard]] Result<std::vector<SessionMeta>, AppError>
  list_by_project(std::string_view project_id) const;
  // Hits of the trimmed query, newest first, at most `limit`, each with its snippet.
  [[nodiscard]] Result<std::vector<SessionSearchHit>, AppError>
  search(std::string_view query, std::uint64_t limit, std::optional<std::string_view> folder) const;
  [[nodiscard]] Result<std::int64_t, AppError>
  count_sessions_using_dir(std::string_view folder) const;
  [[nodiscard]] Result<std::int64_t, AppError>
  count_project_sessions_using_dir(std::string_view project_id, std::string_view folder) const;
  // The number of the project's sessions moved from `old_folder` to `new_folder`.
  [[nodiscard]] Result<std::int64_t, AppError>
  relocate_project_dir(std::string_view project_id, std::string_view old_folder,
                       std::string_view new_folder) const;
  // Pins the session now, or unpins it; `updated_at` is not touched.
  [[nodiscard]] Result<SessionMeta, AppError> set_pinned(std::string_view session_id,
                                                         bool pinned) const;

  // --- Settings, expert, plan mode and the turn marks ---

  [[nodiscard]] Result<SessionMeta, AppError> update_settings(std::string_view session_id,
                                                              const SettingsUpdate& update) const;
  [[nodiscard]] Result<SessionMeta, AppError> set_expert(std::string_view session_id,
                                                         std::optional<std::string> expert) const;
  [[nodiscard]] Result<ExitPlanOutcome, AppError> exit_plan_mode(std::string_view session_id) const;
  // A plan-mode session's current plan generation becomes the ready one; others are left alone.
  [[nodiscard]] Result<void, AppError> mark_plan_ready(std::string_view session_id) const;
  // Takes back the ready mark of a plan-mode session at the start of a new turn.
  [[nodiscard]] Result<void, AppError> clear_plan_ready(std::string_view session_id) const;
  // Records the start of a new turn in the body's `turn_started_at`; no row, or a body that did
  // not decode cleanly, writes nothing.
  [[nodiscard]] Result<void, AppError> mark_turn_started(std::string_view session_id) const;
  [[nodiscard]] Result<bool, AppError> goal_is_active(std::string_view session_id) const;
  [[nodiscard]] Result<std::optional<ForkedFromInfo>, AppError>
  forked_from(std::string_view session_id) const;

  // --- Worktree sessions (worktrees.h) ---

  // A project session working in a new git worktree of `project_folder` (canonicalised), grouped
  // under that folder. The worktree is made first; a failure there stores nothing, while a failure
  // to store leaves the worktree on disk.
  [[nodiscard]] Result<SessionMeta, AppError>
  create_project_worktree_session(std::string_view project_folder, std::optional<std::string> model,
                                  PermissionMode mode, std::optional<std::string> environment_id,
                                  std::optional<std::string> start_point,
                                  std::optional<std::string> project_id) const;
  // A worktree of `project_folder` that belongs to no session; its folder as text.
  [[nodiscard]] Result<std::string, errors::AppError>
  create_permanent_worktree(std::string_view project_folder) const;
  // Whether the session's working folder lies in a git repository.
  [[nodiscard]] Result<bool, AppError> worktree_available(std::string_view session_id) const;
  // Removes a worktree session: its environment's cleanup script (outcome ignored), its worktree
  // through the cleanup neighbour (a failure keeps the row), then its rows.
  [[nodiscard]] Result<void, AppError> remove_worktree(std::string_view session_id) const;
  // The worktree sessions in list order, each with the branch or commit of its folder.
  [[nodiscard]] Result<std::vector<session_store::WorktreeItem>, AppError> list_worktrees() const;

  // --- Rewind-point ledger (rewind_ledger.h); `working_dir` is not used ---

  // A conversation-only point: no trees, no changed files.
  [[nodiscard]] Result<void, AppError>
  record_rewind_point(std::string_view working_dir, std::string_view session_id,
                      std::int64_t turn_id, std::int64_t prompt_number,
                      std::string_view prompt_preview, std::int64_t created_at) const;
  [[nodiscard]] Result<void, AppError> record_rewind_point_with_trees(
      std::string_view working_dir, std::string_view session_id, std::int64_t turn_id,
      std::int64_t prompt_number, std::string_view prompt_preview, std::int64_t created_at,
      std::optional<std::string> before_tree, std::optional<std::string> after_tree,
      std::string_view files_json) const;
  // The newest point of the prompt with this number, or none.
  [[nodiscard]] Result<std::optional<RewindPointRecord>, AppError>
  find_rewind_point(std::string_view session_id, std::int64_t prompt_number) const;
  // Sweeps the code-snapshot registry's root against the stored sessions (1 GiB limit), leaving
  // the folders of sessions the registry holds, clears the trees of the points whose folders went
  // for size or abandonment, and returns the report line.
  [[nodiscard]] Result<std::string, AppError> sweep_rewind_stores() const;
  // The session's points newest first and, when code snapshots are off for its folder, why.
  [[nodiscard]] Result<RewindPointsResult, AppError>
  list_rewind_points(std::string_view session_id) const;
  // How many prompts the page numbers ahead of the stored conversation's own: those a compaction
  // moved into the display's archive, less the first one when the conversation still opens with
  // it. The n-th prompt of the stored conversation has the prompt number this plus n.
  [[nodiscard]] Result<std::uint64_t, AppError>
  archived_prompt_count(std::string_view session_id) const;
  // Trims the session's rewind store to the points that hold trees, then prunes its loose
  // objects; a session without a store succeeds without opening the database.
  [[nodiscard]] Result<void, std::string> retain_rewind_store(std::string_view working_dir,
                                                              std::string_view session_id) const;
  // Deletes the session's rewind store and clears the trees of its points.
  [[nodiscard]] Result<void, AppError> drop_rewind_code(std::string_view working_dir,
                                                        std::string_view session_id) const;
  // --- The conversation: loading for the engine and the display, saving the engine's messages ---

  // The stored engine conversation (an unreadable body gives the empty one).
  [[nodiscard]] Result<std::vector<vintrel::kernel::Message>, AppError>
  load_kernel_messages(std::string_view session_id) const;
  // The conversation an agent continues: `kResumeHistoryUnreadable` unless the body reads whole,
  // so that no agent works from (and later saves) a history the user never had. A turn cut off
  // before its end (its prompt stored last, its streamed text left in the running text) comes
  // back answered by that text, as the user saw it.
  [[nodiscard]] Result<std::vector<vintrel::kernel::Message>, AppError>
  load_kernel_messages_for_resume(std::string_view session_id) const;
  // The display list (body converted, sidecar reconciled and replayed, archive in front, client
  // ids, in-flight text) and the engine conversation. A sidecar that drifted from the body is
  // healed in the database, unless the body did not decode cleanly: the list built from it would
  // make the reconciliation discard the only remaining record of the conversation.
  [[nodiscard]] Result<DisplayAndMessages, AppError>
  load_display_and_messages(std::string_view session_id) const;
  [[nodiscard]] Result<std::vector<session_store::DisplayMessage>, AppError>
  load_kernel_display(std::string_view session_id) const;
  // The last `limit` display messages, the total and the todos.
  [[nodiscard]] Result<KernelDisplayTail, AppError>
  load_kernel_display_tail(std::string_view session_id, std::uint64_t limit) const;
  // Stores the conversation as the session's body in one immediate transaction, creating the row
  // when there is none: the per-turn times cut or padded to its turns, the title from the first
  // real prompt unless the session has a title of its own, the given display text or the stored
  // sidecar reconciled (with the earlier display archived when the history was rewritten), and
  // the search text. A stored body that did not decode cleanly is not replaced
  // (`session_store::kUnreadBodyRefusal`); nothing is written on failure.
  [[nodiscard]] Result<void, AppError>
  save_kernel_messages_with_display(std::string_view session_id, std::string_view working_dir,
                                    std::span<const vintrel::kernel::Message> messages,
                                    std::optional<std::string> display_text) const;
  [[nodiscard]] Result<void, AppError>
  save_kernel_messages(std::string_view session_id, std::string_view working_dir,
                       std::span<const vintrel::kernel::Message> messages) const;
  // --- Goal state without a running goal controller (goal_state.cpp) ---

  // The stored goal generation and goal; nothing is written.
  [[nodiscard]] Result<GoalState, AppError> load_goal(std::string_view session_id) const;
  // `load_goal`, with a goal left "active" by an earlier run paused ("app_restarted", no active
  // stretch) and stored in one immediate transaction. On a body that was not read cleanly the
  // repair lives only in the returned value.
  [[nodiscard]] Result<GoalState, AppError> load_goal_recovering(std::string_view session_id) const;
  // Removes the goal and counts a new generation; the session's working directory.
  // On a body that was not read cleanly no change could be stored, so every goal change below
  // refuses there as for a session without a goal, and the stored body stays as it was.
  [[nodiscard]] Result<std::string, AppError> clear_goal(std::string_view session_id) const;
  // Pauses an active goal at the user's request; a paused one is returned as it is.
  [[nodiscard]] Result<GoalChange, AppError> pause_goal(std::string_view session_id) const;
  [[nodiscard]] Result<GoalChange, AppError> set_goal_auto_approve(std::string_view session_id,
                                                                   bool auto_approve) const;
  // Pauses an active goal because its agent could not be started ("runtime_unavailable"); a goal
  // in any other status is left as it is (a complete goal stays complete). The goal's view, none
  // without a goal.
  [[nodiscard]] Result<std::optional<goal::GoalView>, AppError>
  pause_goal_runtime_unavailable(std::string_view session_id) const;

  // --- Rewind (rewind_execution.cpp) ---

  // Takes the session back to before a prompt: the one `edit`'s client message id names in the
  // stored display, else the one numbered `user_ordinal`. The workspace files go to the
  // point's before tree (refused with the conflicting paths when the user changed them since,
  // unless confirmed; a code-only rewind that finds nothing to restore fails), then the
  // conversation is cut before the prompt, whose text comes back, and the ledger's points from
  // that prompt on are removed. A cut that fails puts the files back. The outcome lists the
  // user's files; the AI-content labels restored with them are not among them.
  [[nodiscard]] Result<RewindOutcome, RewindError>
  execute_rewind(const std::filesystem::path& workspace, std::string_view session_id,
                 std::uint64_t user_ordinal, RewindScope scope, bool conflict_confirmed,
                 const RewindEditRequest& edit) const;
  // Restores `paths` (workspace-relative, checked) and their AI-content labels to their state
  // before the turn of `prompt_number`; a path changed since the turn ended is a conflict unless
  // confirmed.
  [[nodiscard]] Result<RewindOutcome, RewindError>
  execute_rewind_files(const std::filesystem::path& workspace, std::string_view session_id,
                       std::uint64_t prompt_number, const std::vector<std::string>& paths,
                       bool conflict_confirmed) const;

  // --- Conversation edits (edit_resend.cpp, fork.cpp, review_turns.cpp, turn_deletion.cpp) ---

  // Cuts the conversation just before the user message the front end names (by client message
  // id, user ordinal, display index and shown text, reconciled with the stored conversation) and
  // hands its text back as the draft; a prompt that never reached the stored body keeps the body
  // and only cuts the display record. Every decision goes to `session-edit.log`. Refused on a body
  // that did not decode cleanly (`kEditUnreadableBody`).
  [[nodiscard]] Result<TruncateForEditResult, AppError>
  truncate_for_edit(std::string_view working_dir, std::string_view session_id,
                    std::uint64_t display_index, std::string_view source_content,
                    std::uint64_t user_ordinal,
                    std::optional<std::string_view> client_message_id) const;
  // A new session with the source's conversation, whole or up to and including the display
  // message at `display_index`, in the source's base folder or (mode `kForkModeWorktree`) in a new
  // git worktree of its folder, named "{base} ({n}) · {%m-%d %H:%M}".
  [[nodiscard]] Result<SessionMeta, AppError>
  fork(std::string_view source_session_id, std::string_view mode,
       std::optional<std::uint64_t> display_index) const;
  // Appends a finished code review as one turn: the request as a user message, the conclusion as
  // an assistant message, with the review's times; the display sidecar is left alone. Gives the
  // new turn's ordinal (1 for a conversation's first turn).
  [[nodiscard]] Result<std::uint64_t, AppError>
  append_review_turn(std::string_view session_id, std::string_view request,
                     std::string_view conclusion, std::uint64_t started_at,
                     std::uint64_t completed_at) const;
  // Removes one user turn (its prompt and everything up to the next prompt) from the body, the
  // time lists, the display sidecar and the rewind ledger, all in one immediate transaction, and
  // returns the new display list. Refused while `turns` says a turn of the session runs
  // (`kDeleteWhileTurnRuns`), for archived turns and for the last remaining turn.
  [[nodiscard]] Result<DeleteTurnResult, AppError>
  delete_turn(const TurnActivity& turns, std::string_view session_id, std::string_view working_dir,
              std::uint64_t message_index, std::uint64_t user_ordinal,
              std::optional<std::string_view> client_message_id) const;

  // --- Automatic naming (auto_name.cpp); pure, no database ---

  // The text, as stored, of the first user message the user typed (not internal, not blank).
  [[nodiscard]] static std::optional<std::string>
  first_real_user_prompt(std::span<const vintrel::kernel::Message> messages);
  // The last `count` assistant texts that are not blank, each cut to its first `max_chars`
  // characters, oldest first.
  [[nodiscard]] static std::vector<std::string>
  recent_assistant_texts(std::span<const vintrel::kernel::Message> messages, std::size_t count,
                         std::size_t max_chars);
  // Whether automatic naming may still replace `name`: a machine-made name, or the one the first
  // prompt gave. A name the user wrote is never replaced.
  [[nodiscard]] static bool name_still_auto_overwritable(std::string_view name,
                                                         std::optional<std::string_view> prompt);

  // --- Start-up maintenance (maintenance.cpp); each opens its own connection ---

  // Level 2: gives every session a search text of its conversation only. Rows are read and
  // rewritten one at a time, each in its own immediate transaction, so memory holds one body and
  // a running session's save waits for one row at most. A body that is not of the current form is
  // indexed from what its legacy reading gives, at least its name. Prints the
  // "[fts-migrate]" line to standard output when it raised the level.
  [[nodiscard]] Result<void, AppError> rebuild_search_index() const;
  // Level 3: removes the sessions of the retired archive (rows with `archived_at`) and their index
  // texts. The level rises to 3 only from 2, so a rebuild that failed is tried again at the next
  // start; the rows go either way. Prints the "[archive-purge]" line to standard output.
  [[nodiscard]] Result<void, AppError> purge_archived_sessions() const;
  // Removes the stored "agent-tool-call-streaming" events from every display sidecar, once
  // (marker `kStreamingPurgeMarker`); (sessions changed, events removed).
  [[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>, AppError>
  purge_streaming_sidecar_backlog() const;
  // Removes the obsolete top-level keys "local_agent" and "executor_locked" from every display
  // sidecar that holds one, once (marker `kLegacyDisplayKeysMarker`): a row at a time, so that
  // it never holds the write lock for longer than one sidecar. The readers skip both keys, so a
  // sidecar still holding them shows the same until then. The number of sidecars rewritten.
  [[nodiscard]] Result<std::uint64_t, AppError> strip_legacy_display_keys() const;
  // Search-index upkeep: FTS optimise above 5000 segments, VACUUM above 10000 free pages; the
  // one-line summary ("fts_optimize(...) + vacuum(...)" or "noop(...)"). Never fails.
  [[nodiscard]] std::string fts_maintenance() const;
  // VACUUM alone, when the file has more than 10000 free pages: its summary action
  // ("vacuum(freelist a -> b)"), or none. Start-up runs it before any session can start, so
  // that it never holds the write lock while a running session saves.
  [[nodiscard]] std::optional<std::string> vacuum_if_fragmented() const;
  // `fts_maintenance` without the VACUUM step; `vacuumed`, the action of an earlier
  // `vacuum_if_fragmented`, joins the summary.
  [[nodiscard]] std::string fts_maintenance_after_vacuum(std::optional<std::string> vacuumed) const;
  // "SELECT count(*) FROM sessions_fts_data", 0 when it fails.
  [[nodiscard]] static std::int64_t fts_segment_count(sqlite::Connection& db);
  // The turn the session had in flight when the program last stopped (the application database's
  // `inflight_turn` row), which the front end offers again after a restart; none when there is
  // none or it cannot be read. `running` is false: the command asks the agent registry.
  [[nodiscard]] static std::optional<session_store::InterruptedTurn>
  get_interrupted(std::string_view session_id);

  // Seeds a continued session: appends the handoff brief as a synthetic user message and the
  // acknowledgement as a synthetic assistant message. `kSeedOnUnreadableBody` on a body that was
  // not read cleanly.
  [[nodiscard]] Result<void, AppError> inject_handoff_context(std::string_view session_id,
                                                              std::string_view acknowledgement,
                                                              std::string_view brief) const;

 private:
  std::filesystem::path db_path_;
  const vintrel::Clock* clock_;
  const plugins::CapabilityAnchors* capabilities_;
  const plugins::ExpertCatalog* experts_;
  const SessionCleanup* cleanup_;
  RewindStore* snapshots_;
};

}  // namespace kelvane::sessions
