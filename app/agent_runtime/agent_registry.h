// AgentRegistry: the one application-wide record of running agent sessions, and `AgentRun`, the
// record of one of them.
//
// Every agent command finds a session's running agent only here. The registry serialises what
// must not overlap in one session (starts, edits, teardowns: `session_edit_lock`), answers the
// busy and running tests the front end and the other commands ask, journals every teardown in the
// turn journal with who caused it, keeps one MCP connection manager per workspace folder and
// reloads them all when the MCP configuration changes.
//
//   AgentRegistry registry(std::move(services));
//   PendingStartGuard pending = registry.begin_pending_start(session_id);
//   auto started = registry.start_turn(turn, [&](TurnStart&) { return ensure_session(...); });
//   registry.teardown_session(session_id, TeardownActor::SessionDelete);
//
// Locks: the per-session lock (`session_edit_lock`) is taken first and held by a command around
// its whole operation; under it the maps are locked one at a time, each for one lookup or change.
// A folder's own creation lock is taken before `mcp_managers`. Store work (pausing a goal whose
// controller went away) runs after the maps are released.
//
// A session's goal has one writer: the goal controller of its running agent. A teardown removes
// that controller, so a goal the store still holds as active is paused with the reason
// "runtime_unavailable" once its run is gone; it is never left active with nothing driving it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_runtime/run_predicates.h"
#include "app/agent_runtime/run_session.h"
#include "app/agent_runtime/workspace_mcp.h"
#include "app/errors/app_error.h"
#include "app/kernel_host/events/event_emitter.h"
#include "app/kernel_host/events/webview_sink.h"
#include "app/kernel_host/persist/turn_journal.h"
#include "app/review/review_scope.h"
#include "app/session_store/goal_view.h"
#include "app/sessions/conversation_edits.h"
#include "app/workspace/project_scope.h"
#include "app/workspace/workspace_service.h"
#include "engine/capabilities/mcp/publication.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"

namespace kelvane::sessions {
class SessionService;
}  // namespace kelvane::sessions

namespace kelvane::agent_runtime {

using errors::AppError;
using turn_journal::TeardownActor;

inline constexpr vintrel::i18n::UiText kInvalidWorkingDir{
    vintrel::i18n::TextKey::InvalidWorkingDir};
inline constexpr vintrel::i18n::UiText kWorkingDirUnresolved{
    vintrel::i18n::TextKey::WorkingDirUnresolved};
inline constexpr vintrel::i18n::UiText kRewindTurnRunning{
    vintrel::i18n::TextKey::RewindTurnRunning};
inline constexpr vintrel::i18n::UiText kRewindGoalConverging{
    vintrel::i18n::TextKey::RewindGoalConverging};
inline constexpr vintrel::i18n::UiText kRewindGoalActive{vintrel::i18n::TextKey::RewindGoalActive};
inline constexpr vintrel::i18n::UiText kPlanTurnRunning{vintrel::i18n::TextKey::PlanTurnRunning};
inline constexpr vintrel::i18n::UiText kPlanGoalConverging{
    vintrel::i18n::TextKey::PlanGoalConverging};
inline constexpr vintrel::i18n::UiText kPlanGoalActive{vintrel::i18n::TextKey::PlanGoalActive};
inline constexpr vintrel::i18n::UiText kSessionBusy{vintrel::i18n::TextKey::SessionBusy};
inline constexpr vintrel::i18n::UiText kMessageNotDelivered{
    vintrel::i18n::TextKey::MessageNotDelivered};
inline constexpr vintrel::i18n::UiText kSessionExited{vintrel::i18n::TextKey::SessionExited};
inline constexpr std::string_view kShutdownLoopLate =
    "[agent_runtime] event loop task did not finish within 2s on shutdown — continuing exit (last "
    "turn_complete may be lost)";

// How long a cancelled turn may take to end before its run is removed.
inline constexpr vintrel::Duration kCancelWatchdogDelay = std::chrono::seconds(5);
// How long the exit waits, for all sessions together, for their event loops to end.
inline constexpr vintrel::Duration kShutdownLoopWait = std::chrono::seconds(2);
// How long a new folder manager may wait for its servers before it is handed back.
inline constexpr vintrel::Duration kMcpReadyTimeout = std::chrono::seconds(2);
inline constexpr vintrel::Duration kMcpReconnectBase = std::chrono::seconds(1);
inline constexpr vintrel::Duration kMcpReconnectMax = std::chrono::seconds(60);

// An agent's subscription to its workspace's MCP tool catalog; dropping it unsubscribes.
using vintrel::mcp::CatalogSubscription;

// The identity and flags a run shares with its driver: the runtime id, the `in_flight` flag (the
// driver clears it when the turn ends) and the turn counter (the driver's turn-id source advances
// the same counter when it sends the user message).
struct RunFlags {
  std::shared_ptr<const std::string> runtime_id;
  std::shared_ptr<std::atomic<bool>> in_flight;
  std::shared_ptr<std::atomic<std::uint64_t>> turn_seq;

  // A new runtime id (`turn_journal::next_runtime_id`), a clear flag and a counter at 0.
  [[nodiscard]] static RunFlags fresh();
  // The driver's turn-id source over these flags.
  [[nodiscard]] turn_journal::TurnIdSource turn_ids(std::string session_id) const;
};

// What a run keeps alive for its agent (its event coalescer); destroyed after the agent's session.
class RunResources {
 public:
  virtual ~RunResources() = default;
};

// The registry's record of one running session.
struct AgentRun {
  std::unique_ptr<RunResources> resources;  // first, so that it outlives `session`
  std::string scope_fingerprint;            // empty without a project scope
  std::unique_ptr<RunSession> session;
  std::shared_ptr<SharedPermission> permission;
  std::shared_ptr<std::atomic<bool>> plan_mode;
  std::shared_ptr<std::atomic<bool>> confirm_mode;
  std::filesystem::path working_dir;  // canonical
  std::string build_key;
  std::unique_ptr<CatalogSubscription> catalog;
  std::shared_ptr<std::atomic<bool>> in_flight;
  std::shared_ptr<std::atomic<std::uint64_t>> turn_seq;
  std::shared_ptr<const std::string> runtime_id;
  std::uint64_t mcp_generation = 0;

  // A run over `flags` with a permission mode and the two mode flags derived from it.
  [[nodiscard]] static AgentRun with_flags(const RunFlags& flags,
                                           std::unique_ptr<RunSession> session,
                                           session_settings::PermissionMode mode);
};

// "{runtime id}:{turn_seq}".
[[nodiscard]] std::string turn_id_of(const AgentRun& run);

// Milliseconds since the Unix epoch of `at`; 0 before the epoch.
[[nodiscard]] std::uint64_t epoch_ms(vintrel::WallTime at);
// `epoch_ms` of the system clock now.
[[nodiscard]] std::uint64_t system_now_ms();

// The checks of a rewind or turn deletion, in order: a running turn or review, a converging goal
// (pausing, replacing, clearing), an active goal. An absent phase passes the second check.
[[nodiscard]] vintrel::Result<void, AppError>
rewind_admission_decision(bool busy, std::optional<goal::GoalRuntimePhase> phase, bool goal_active);
// The same checks before entering plan mode, with their own texts.
[[nodiscard]] vintrel::Result<void, AppError>
plan_admission_decision(bool busy, std::optional<goal::GoalRuntimePhase> phase, bool goal_active);
// The goal controller is pausing, replacing or clearing the goal.
[[nodiscard]] bool goal_converging(std::optional<goal::GoalRuntimePhase> phase);

// Stores `mode` in the run's shared permission, then sets the plan flag exactly for "plan" and
// the confirm flag exactly for "manual"; the agent's gates read them at every tool call.
void apply_permission_write(SharedPermission& permission, std::atomic<bool>& plan_mode,
                            std::atomic<bool>& confirm_mode, session_settings::PermissionMode mode);

// A session's edit lock: an ordinary mutex (it meets the standard lockable requirements) whose
// bounded wait runs on a `vintrel::Clock`, so tests move time instead of sleeping.
class SessionLock {
 public:
  void lock();
  void unlock();
  // False when the lock was not free before `deadline` by `clock`.
  [[nodiscard]] bool try_lock_until(const vintrel::Clock& clock, vintrel::TimePoint deadline);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// Emits "agent-started" {} through `sink`. It goes out before the turn is handed to the agent,
// whose own events may come at once from its thread.
void emit_started(events::AgentEventSink& sink, std::string_view session_id,
                  std::string_view working_dir);

// Emits "agent-turn-cancelled" {} and the idle phase through `sink`: the end of a turn told with
// `emit_started` that the agent never took.
void emit_start_withdrawn(events::AgentEventSink& sink, std::string_view session_id,
                          std::string_view working_dir);

// One turn handed to `AgentRegistry::start_turn`.
struct TurnStart {
  std::string session_id;
  std::string working_dir;  // as the request names it, for the events
  std::string text;
  std::vector<vintrel::kernel::ImageContent> images;
};

// What the registry is built over. `sink` and `sessions` are required; the others may be absent.
struct RegistryServices {
  std::shared_ptr<events::AgentEventSink> sink;
  // The desktop shell's emitter to every window ("mcp-connect"); absent: no connect events.
  std::shared_ptr<events::EventEmitter> app;
  std::shared_ptr<workspace::WorkspaceService> workspace;
  // Absent: `WorkspaceMcpClient` over the engine home, on `clock`.
  std::shared_ptr<McpClient> mcp;
  std::shared_ptr<const sessions::SessionService> sessions;
  turn_journal::TurnJournal journal = turn_journal::TurnJournal::process();
  std::shared_ptr<const vintrel::Clock> clock;  // absent: the real clock
};

class AgentRegistry;

// Counts one `agent_start` of a session while it runs; dropping it ends the count.
class PendingStartGuard {
 public:
  PendingStartGuard(PendingStartGuard&& other) noexcept;
  PendingStartGuard& operator=(PendingStartGuard&&) = delete;
  ~PendingStartGuard();

 private:
  friend class AgentRegistry;
  PendingStartGuard(std::string session_id, AgentRegistry* registry)
      : session_id_(std::move(session_id)), registry_(registry) {}

  std::string session_id_;
  AgentRegistry* registry_;
};

// Turn deletion asks it, as `sessions::TurnActivity`, whether a turn runs (`is_turn_running`).
class AgentRegistry final : public sessions::TurnActivity {
 public:
  explicit AgentRegistry(RegistryServices services);
  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;
  // Stops and joins every task the registry started (watchdogs, MCP warm-ups), then drops the
  // runs, which shuts their agents down, and the runs `shutdown_all` left behind.
  ~AgentRegistry();

  // --- Events ---
  void emit_frontend(std::string_view name, std::string_view session_id,
                     std::string_view working_dir, vintrel::json::Json payload) const;
  // A callback that does what `emit_frontend` does for the bound session and folder.
  [[nodiscard]] std::function<void(std::string_view, vintrel::json::Json)>
  make_emit(std::string_view session_id, std::string_view working_dir) const;
  // The folder's MCP connection-event sink: each event goes out as "mcp-connect" to every window
  // and is kept for the folder's sessions (`mcp_connect_events`). None without the shell's
  // emitter.
  [[nodiscard]] std::optional<McpConnectSink>
  mcp_event_sink(const std::filesystem::path& working_dir) const;
  // The connection events the folder's manager has reported, in order, since it started.
  [[nodiscard]] std::vector<McpConnectEvent>
  mcp_connect_events(const std::filesystem::path& working_dir) const;
  // Wall-clock milliseconds by the registry's clock, for the driver.
  [[nodiscard]] std::function<std::uint64_t()> now_fn() const;

  // --- Scope and paths ---
  [[nodiscard]] std::optional<workspace::ProjectScope>
  resolve_scope_for(std::optional<std::string_view> project_id, std::string_view working_dir,
                    std::optional<std::string_view> group_dir) const;
  // The canonical folder; `kInvalidWorkingDir` when it is not an existing folder.
  [[nodiscard]] static vintrel::Result<std::filesystem::path, AppError>
  resolve_working_dir(std::string_view path);

  // --- Pending starts ---
  [[nodiscard]] PendingStartGuard begin_pending_start(std::string_view session_id);
  [[nodiscard]] bool has_pending_start(std::string_view session_id) const;

  // --- Goal ---
  // True only for a stored goal that is active; a failed load counts as none.
  [[nodiscard]] bool has_active_goal(std::string_view session_id) const;
  enum class GoalControlSend { Sent, NoRun, ChannelClosed };
  // Hands the command to the goal controller of the session's run, under the run map's lock
  // (never waiting for the controller). Not sent, the command is dropped and its slot with it.
  [[nodiscard]] GoalControlSend send_goal_control(std::string_view session_id,
                                                  goal::GoalControlCommand command);
  // A goal's first turn: the objective as the session's next user message. False when the
  // session has no run or its command channel is closed.
  [[nodiscard]] bool send_goal_turn(std::string_view session_id, std::string text);

  // --- Runs ---
  // Puts a new run in place; a run already there is taken down first (actor "runtime_rebuild").
  void install_run(std::string_view session_id, AgentRun run);
  // True when the session's run was built for this folder (compared as paths), provider build
  // key, MCP generation and project scope.
  [[nodiscard]] bool run_matches(std::string_view session_id,
                                 const std::filesystem::path& working_dir,
                                 std::string_view build_key, std::uint64_t mcp_generation,
                                 std::string_view scope_fingerprint) const;
  // Takes the session's run down for a rebuild (journalled "runtime_rebuild", cancelled, shut
  // down); its goal is left as stored, since the new run takes it over.
  void take_down_for_rebuild(std::string_view session_id);

  // --- What the session start builds on ---
  [[nodiscard]] const std::shared_ptr<const sessions::SessionService>& sessions() const {
    return sessions_;
  }
  [[nodiscard]] const std::shared_ptr<events::AgentEventSink>& sink() const { return sink_; }
  [[nodiscard]] const turn_journal::TurnJournal& journal() const { return journal_; }
  [[nodiscard]] const std::shared_ptr<const vintrel::Clock>& clock() const { return clock_; }
  [[nodiscard]] bool has_running_session(std::string_view session_id) const;
  // The run's turn id, none without a run.
  [[nodiscard]] std::optional<std::string> turn_id_for(std::string_view session_id) const;
  // The generation of the MCP configuration; a run built under an older one is never reused.
  [[nodiscard]] std::uint64_t mcp_generation() const { return mcp_generation_->load(); }

  // --- Tests and marks ---
  // A turn in flight, or a code review of the session running. Pending starts do not count.
  [[nodiscard]] bool is_session_busy(std::string_view session_id) const;
  // A pending start, busy, or the agent reports an engine turn.
  [[nodiscard]] bool is_turn_running(std::string_view session_id) const;
  // `is_turn_running`.
  [[nodiscard]] bool turn_running(std::string_view session_id) const override;
  [[nodiscard]] bool session_turn_active(std::string_view session_id) const;
  [[nodiscard]] std::optional<goal::GoalRuntimePhase>
  goal_phase_for(std::string_view session_id) const;
  // False at once for an empty list.
  [[nodiscard]] bool any_turn_running_in(const std::vector<std::string>& session_ids) const;
  // Some run has a turn in flight, or some review runs (`agents_running_any`).
  [[nodiscard]] bool any_agent_running() const;
  // Advances the run's turn counter and sets its `in_flight`; the new number, none without a run.
  std::optional<std::uint64_t> mark_turn_in_flight(std::string_view session_id);
  // Clears `in_flight` only while the counter still equals `sequence`.
  void clear_turn_in_flight(std::string_view session_id, std::uint64_t sequence);

  // --- Locks and admission ---
  // The session's lock, created on first use and kept for the registry's life.
  [[nodiscard]] std::shared_ptr<SessionLock> session_edit_lock(std::string_view session_id);
  [[nodiscard]] vintrel::Result<void, AppError>
  check_rewind_admission(std::string_view session_id) const;

  // --- Reviews ---
  [[nodiscard]] bool has_running_review(std::string_view session_id) const;
  // The running review's token of a session (held while the review runs); an earlier one is
  // replaced without being cancelled.
  void begin_review(std::string_view session_id, vintrel::CancellationToken token);
  void end_review(std::string_view session_id);
  // The id of the session's running review.
  void set_active_review(std::string_view session_id, std::string review_id);
  [[nodiscard]] std::optional<std::string> active_review(std::string_view session_id) const;
  // Forgets the session's running review (token and id) when a start could not go through.
  void abandon_review_start(std::string_view session_id);
  // The end of the review `review_id`: the session's agent goes (cancelled and shut down; the next
  // start builds one whose history holds the review turn), and the token and id go when the
  // session's active review is still this one.
  void finish_review(std::string_view session_id, std::string_view review_id);
  // Records the session's one pending authorisation of an oversized review, replacing any other.
  void issue_review_authorization(std::string_view session_id, std::string review_id,
                                  std::string diff_hash);
  // True when the session's authorisation accepts the token and hash; it is then removed.
  [[nodiscard]] bool consume_review_authorization(std::string_view session_id,
                                                  std::string_view token,
                                                  std::string_view diff_hash);

  // --- Turns, cancel, answers ---
  // Under the session's lock: refuses a busy session (`kSessionBusy`, journalled as a lease
  // rejection with the running turn's id), makes sure a run exists with `ensure`, marks the turn
  // in flight and hands the message over; a closed command channel rebuilds the run once
  // ("runtime_zombie"). The interrupted-turn record is written and "agent-started" emitted before
  // the message is handed over; a message never delivered clears the record and withdraws the
  // start. `ensure` runs under the lock and may change the turn (a request prepared again from
  // settings stored meanwhile).
  [[nodiscard]] vintrel::Result<void, AppError>
  start_turn(TurnStart turn,
             const std::function<vintrel::Result<void, AppError>(TurnStart&)>& ensure);
  // Stops the running turn (journalled "user_stop") and starts the cancel watchdog, or stops the
  // session's running review; true when either was told to stop.
  bool cancel(std::string_view session_id);
  // Hands the decision to the run's approval path; a session without a run changes nothing.
  // True when the run had the call pending and took the decision.
  bool send_approval_decision(std::string_view session_id, std::string_view call_id,
                              std::string_view decision);
  // Hands steering input to the session's running turn: false without a run or without a turn in
  // progress (nothing sent); `kSessionExited` when the agent's command channel is closed (the run
  // stays, and the next start rebuilds it).
  [[nodiscard]] vintrel::Result<bool, AppError>
  steer(std::string_view session_id, std::string text,
        std::vector<vintrel::kernel::ImageContent> images);
  // Hands a compaction request to the session's agent; false without a run or when its command
  // channel is closed.
  [[nodiscard]] bool compact(std::string_view session_id, std::optional<std::string> focus);
  // With a run: `apply_permission_write` over the run's shared values; false without one.
  bool write_live_permission(std::string_view session_id, session_settings::PermissionMode mode);
  // With a run: `RunSession::respond_user_input`; false without one.
  bool respond_user_input(std::string_view session_id, std::uint64_t request_id,
                          const std::vector<event_map::UserInputAnswer>& answers);
  // With a run: records "{kind}:{id}" as shown.
  void ack_request_shown(std::string_view session_id, std::string_view kind, std::string_view id);

  // --- Teardown and MCP ---
  // Removes the session's run (journalled with `actor`, cancelled, shut down) and cancels its
  // review; pauses a goal left active. Never fails.
  void teardown_session(std::string_view session_id, TeardownActor actor);
  // Raises the MCP generation, stops and forgets every folder manager (one still starting starts
  // again), and takes every run down ("mcp_reload"), warming each of their folders up once.
  void reload_mcp_and_restart_sessions();
  // Creates the folder's manager on a task of its own, once; returns at once.
  void warm_mcp(std::string_view folder);
  // The connections a session in `folder` mounts its MCP tools from: the folder's manager, asked
  // for a fresh listing, else a new one (waiting for it as a warm-up does). None when no manager
  // could be started or the client runs no servers itself.
  [[nodiscard]] std::shared_ptr<vintrel::mcp::McpWorkspace>
  session_mcp(const std::filesystem::path& folder);
  // The folder's manager, if one runs.
  [[nodiscard]] std::shared_ptr<WorkspaceMcpManager>
  mcp_manager(const std::filesystem::path& folder) const;
  // The servers of every managed folder, sorted by folder and name (bytes).
  [[nodiscard]] std::vector<McpServerStatusView> mcp_status_snapshot() const;

  // The application's exit: takes every run out, journals each ("app_exit"), cancels and shuts
  // every agent down, then waits for their event loops together, at most `kShutdownLoopWait`
  // from the first wait; a loop still running then is reported on standard error and its run is
  // kept until the registry is dropped. Finally stops and forgets every folder MCP manager.
  void shutdown_all();

  // Waits for every task the registry started to end (tests, and the exit path).
  void wait_background();

 private:
  friend class PendingStartGuard;
  struct Background;

  void end_pending_start(const std::string& session_id);
  // Raises the MCP generation and forgets the connect events, then stops every folder's MCP
  // manager and forgets them all.
  void stop_mcp_managers();
  // The run taken out of `runs`, journalled, cancelled and shut down under the lock.
  [[nodiscard]] std::optional<AgentRun> take_down_locked(const std::string& session_id,
                                                         TeardownActor actor, bool lease_held);
  [[nodiscard]] bool send_locked(const std::string& session_id, const TurnStart& turn);
  // Under the session's lock: marks the turn in flight and hands the message over, rebuilding a
  // run whose command channel closed once.
  [[nodiscard]] vintrel::Result<void, AppError>
  deliver_locked(TurnStart& turn,
                 const std::function<vintrel::Result<void, AppError>(TurnStart&)>& ensure);
  void remove_zombie(const std::string& session_id, std::string_view attempt);
  void pause_orphaned_goal(const std::string& session_id, const std::string& working_dir) const;
  // Starts the folder's manager unless one is listed; waits for a start already under way.
  void ensure_workspace_mcp_manager(const std::filesystem::path& folder);
  // The sink of a manager started in MCP generation `generation`; silent once it has passed.
  [[nodiscard]] std::optional<McpConnectSink>
  mcp_event_sink(const std::filesystem::path& working_dir, std::uint64_t generation) const;
  void run_cancel_watchdog(const std::string& session_id,
                           const std::shared_ptr<std::atomic<std::uint64_t>>& turn_seq,
                           std::uint64_t seen, const vintrel::CancellationToken& stop);
  void spawn_background(std::string_view name,
                        std::function<void(const vintrel::CancellationToken&)> body);

  std::shared_ptr<events::AgentEventSink> sink_;
  std::shared_ptr<events::EventEmitter> app_;
  std::shared_ptr<workspace::WorkspaceService> workspace_;
  std::shared_ptr<McpClient> mcp_;
  std::shared_ptr<const sessions::SessionService> sessions_;
  turn_journal::TurnJournal journal_;
  std::shared_ptr<const vintrel::Clock> clock_;

  mutable std::mutex runs_mutex_;
  std::map<std::string, AgentRun, std::less<>> runs_;
  mutable std::mutex reviews_mutex_;  // the tokens and ids of running reviews
  std::map<std::string, vintrel::CancellationToken, std::less<>> review_tokens_;
  std::map<std::string, std::string, std::less<>> active_reviews_;
  std::mutex review_auths_mutex_;
  std::map<std::string, std::unique_ptr<review::ReviewAuthorization>, std::less<>> review_auths_;
  std::mutex session_locks_mutex_;
  std::map<std::string, std::shared_ptr<SessionLock>, std::less<>> session_locks_;
  mutable std::mutex managers_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<WorkspaceMcpManager>> mcp_managers_;
  // The connection events of each folder's manager; shared with the sinks, which outlive no
  // manager but are called from its threads.
  struct McpConnectLog {
    std::mutex mutex;
    std::map<std::filesystem::path, std::vector<McpConnectEvent>> events;
  };
  std::shared_ptr<McpConnectLog> mcp_connect_log_ = std::make_shared<McpConnectLog>();
  std::mutex workspace_locks_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<std::mutex>> workspace_locks_;
  std::shared_ptr<std::atomic<std::uint64_t>> mcp_generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  mutable std::mutex pending_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> pending_starts_;

  std::unique_ptr<Background> background_;
  // Runs whose event loop outlived the exit's wait; dropped (and joined) with the registry.
  std::mutex lingering_mutex_;
  std::vector<AgentRun> lingering_;
};

}  // namespace kelvane::agent_runtime
