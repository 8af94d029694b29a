/*
 * Keeps at most one live agent run per session id and carries turns, approvals, steering, cancels
 * and permission changes to it. A turn enters through `start_turn`, which holds the session's edit
 * lock while the caller's `ensure` callback prepares the run, then raises the in-flight flag and
 * hands over the message. Runs leave the map under `runs_mutex_`, but are dropped after the lock
 * is released, because dropping one joins its event loop. Reviews count as busy through their own
 * token map. MCP managers are kept per folder, and a generation counter tells current managers
 * from ones a reload has stopped.
 */
#include "app/agent_runtime/agent_registry.h"

#include <algorithm>
#include <cstdio>
#include <list>
#include <set>
#include <system_error>
#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/kernel_host/events/event_map.h"
#include "app/kernel_host/telemetry/inflight.h"
#include "app/sessions/goal_state.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::agent_runtime {

using vintrel::json::Json;

namespace {

constexpr std::string_view kLogTag = "agent_runtime";

// Makes a path fit for events and log lines. The decoding is lossy, so two different paths could
// yield one text; the maps here are therefore keyed by the path itself, not by this string.
std::string path_text(const std::filesystem::path& path) {
  return vintrel::utf8::decode_lossy(path.string());
}

// Folders compared by their components: "a//b/" and "a/b" are one folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Works on the text of the path alone: symbolic links are not followed and the disk is not
  // touched, so two names for one folder through a link compare as different.
  const auto normal = [](const std::filesystem::path& path) {
    std::filesystem::path n = path.lexically_normal();
    // `lexically_normal` turns "a//b/" into "a/b/", which has an empty filename; taking the parent
    // then gives "a/b". The root "/" also has no filename and is left as it is.
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  return normal(a) == normal(b);
}

}  // namespace

// The tasks the registry started. A finished task is joined (at once) the next time one is added,
// so the list stays as short as the number of tasks still running.
struct AgentRegistry::Background {
  struct Entry {
    vintrel::Task task;
    // Shared with the task's own closure, which sets it as its last act. Once it reads true,
    // joining the task waits only for the thread to wind up, not for the body.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::list<Entry> entries;
  // Set once by the registry's destructor, under `mutex`. From then on `spawn_background` drops
  // new work, so no task can start against a registry that is going away.
  bool closed = false;
};

// --- Flags, ids, time ---

RunFlags RunFlags::fresh() {
  // A new runtime id with a counter at 0. The counter and the flag sit behind shared pointers, so
  // the run built from these flags and whoever else holds them see the same values.
  return RunFlags{std::make_shared<const std::string>(turn_journal::next_runtime_id()),
                  std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<std::atomic<std::uint64_t>>(0)};
}

// Hands over the counter object, not its current value, so the source and the run count on the
// same number.
turn_journal::TurnIdSource RunFlags::turn_ids(std::string session_id) const {
  return turn_journal::TurnIdSource(std::move(session_id), *runtime_id, turn_seq);
}

// Ties a session to flags that were made before it. The flag, counter and runtime id are shared
// with `flags`, while the permission state is new for each run.
AgentRun AgentRun::with_flags(const RunFlags& flags, std::unique_ptr<RunSession> session,
                              session_settings::PermissionMode mode) {
  AgentRun run;
  run.session = std::move(session);
  run.permission = std::make_shared<SharedPermission>(mode);
  run.plan_mode = std::make_shared<std::atomic<bool>>(false);
  run.confirm_mode = std::make_shared<std::atomic<bool>>(false);
  // The two flags above start as false whatever the mode is; this write brings all three in line
  // before anyone can see the run.
  apply_permission_write(*run.permission, *run.plan_mode, *run.confirm_mode, mode);
  run.in_flight = flags.in_flight;
  run.turn_seq = flags.turn_seq;
  run.runtime_id = flags.runtime_id;
  return run;
}

// Joins the runtime id and the current turn number: with runtime id "r7" and the counter at 3 the
// result is "r7:3". The number is read at the time of the call, so callers that want the id of a
// particular turn must ask before the next one is marked.
std::string turn_id_of(const AgentRun& run) {
  return *run.runtime_id + ":" + std::to_string(run.turn_seq->load());
}

// Times before the epoch become 0. A plain cast of -5 to an unsigned type would instead give a
// number near the top of the 64-bit range.
std::uint64_t epoch_ms(vintrel::WallTime at) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// Reads the system clock directly; code that should follow the registry's clock takes `now_fn`
// instead.
std::uint64_t system_now_ms() {
  return epoch_ms(std::chrono::system_clock::now());
}

// True while a goal is on its way from one state to another. An empty phase equals none of the
// three values, so a session without a run or a goal phase gives false.
bool goal_converging(std::optional<goal::GoalRuntimePhase> phase) {
  using goal::GoalRuntimePhase;
  return phase == GoalRuntimePhase::Pausing || phase == GoalRuntimePhase::Replacing ||
         phase == GoalRuntimePhase::Clearing;
}

namespace {

// The texts of one admission: a busy session, a converging goal, an active goal.
struct AdmissionTexts {
  std::string_view busy;
  std::string_view converging;
  std::string_view goal_active;
};

// The order of the checks decides which text the user gets, since the first that applies wins. A
// busy session with a pausing goal is told about the turn, not about the goal.
vintrel::Result<void, AppError> admission_decision(bool busy,
                                                   std::optional<goal::GoalRuntimePhase> phase,
                                                   bool goal_active, const AdmissionTexts& texts) {
  if (busy) return vintrel::Err(AppError::msg(texts.busy));
  if (goal_converging(phase)) return vintrel::Err(AppError::msg(texts.converging));
  if (goal_active) return vintrel::Err(AppError::msg(texts.goal_active));
  return {};
}

}  // namespace

vintrel::Result<void, AppError>
rewind_admission_decision(bool busy, std::optional<goal::GoalRuntimePhase> phase,
                          bool goal_active) {
  return admission_decision(busy, phase, goal_active,
                            {kRewindTurnRunning, kRewindGoalConverging, kRewindGoalActive});
}

vintrel::Result<void, AppError>
plan_admission_decision(bool busy, std::optional<goal::GoalRuntimePhase> phase, bool goal_active) {
  return admission_decision(busy, phase, goal_active,
                            {kPlanTurnRunning, kPlanGoalConverging, kPlanGoalActive});
}

// Sets the mode and the two flags derived from it. `Plan` gives plan on and confirm off, `Manual`
// the reverse, and any other mode turns both off. Writing the mode by another way would leave the
// flags behind. These are three separate writes, not one atomic step.
void apply_permission_write(SharedPermission& permission, std::atomic<bool>& plan_mode,
                            std::atomic<bool>& confirm_mode,
                            session_settings::PermissionMode mode) {
  permission.set(mode);
  plan_mode.store(mode == session_settings::PermissionMode::Plan);
  confirm_mode.store(mode == session_settings::PermissionMode::Manual);
}

// A lock made of a flag and a condition variable, so that it can also be waited for with a
// deadline on the project's own clock. It is not recursive: a holder that locks again waits for
// itself.
void SessionLock::lock() {
  std::unique_lock guard(mutex_);
  released_.wait(guard, [this] { return !held_; });
  held_ = true;
}

void SessionLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  // Sent after the inner mutex is released, so a woken waiter does not run straight into it.
  released_.notify_all();
}

// Waits for the flag to clear until `deadline` on the given clock. On false the lock was not taken
// and must not be unlocked by the caller.
bool SessionLock::try_lock_until(const vintrel::Clock& clock, vintrel::TimePoint deadline) {
  std::unique_lock guard(mutex_);
  if (!clock.wait_until(guard, released_, deadline, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void emit_started(events::AgentEventSink& sink, std::string_view session_id,
                  std::string_view working_dir) {
  sink.frontend_event({std::string(frontend_events::kAgentStarted), Json::object()}, session_id,
                      working_dir);
}

// Takes back an `emit_started` whose message never reached an agent. The cancelled event is
// followed by a change to the "idle" phase, since no agent is there to report the end of the turn
// itself.
void emit_start_withdrawn(events::AgentEventSink& sink, std::string_view session_id,
                          std::string_view working_dir) {
  sink.frontend_event({std::string(frontend_events::kAgentTurnCancelled), Json::object()},
                      session_id, working_dir);
  event_map::UiEmit idle = event_map::phase_change_event("idle");
  sink.frontend_event({std::move(idle.name), std::move(idle.payload)}, session_id, working_dir);
}

// --- Pending starts ---

PendingStartGuard::PendingStartGuard(PendingStartGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      registry_(std::exchange(other.registry_, nullptr)) {}

// A guard that was moved from has a null `registry_`, so each pending start is counted down once.
// The guard holds a plain pointer, so the registry must outlive it.
PendingStartGuard::~PendingStartGuard() {
  if (registry_ != nullptr) registry_->end_pending_start(session_id_);
}

// --- Registry ---

AgentRegistry::AgentRegistry(RegistryServices services)
    : sink_(std::move(services.sink)), app_(std::move(services.app)),
      workspace_(std::move(services.workspace)), mcp_(std::move(services.mcp)),
      sessions_(std::move(services.sessions)), journal_(std::move(services.journal)),
      clock_(services.clock ? std::move(services.clock)
                            : std::shared_ptr<const vintrel::Clock>(&vintrel::Clock::real(),
                                                                    [](const vintrel::Clock*) {})),
      background_(std::make_unique<Background>()) {
  // Done in the body because the default client needs a clock, and `clock_` has a value by now:
  // the one passed in, or the real one wrapped with a deleter that does nothing.
  if (!mcp_) mcp_ = std::make_shared<WorkspaceMcpClient>(*clock_);
}

AgentRegistry::~AgentRegistry() {
  // Moved out under the lock but stopped outside it. The tasks hold a plain `this`, and this local
  // list goes at the end of the body, before the members they use are destroyed.
  std::list<Background::Entry> entries;
  {
    std::lock_guard lock(background_->mutex);
    background_->closed = true;
    entries = std::move(background_->entries);
  }
  // Every task is asked to stop before the first one is joined, so a watchdog in the middle of its
  // sleep does not hold up the others.
  for (auto& entry : entries) entry.task.stop();
  // The runs go with the maps; each session handle shuts its agent down as it is dropped. Runs
  // left lingering by `shutdown_all` are joined here as well.
}

void AgentRegistry::spawn_background(std::string_view name,
                                     std::function<void(const vintrel::CancellationToken&)> body) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and the finished tasks are joined without it.
  std::list<Background::Entry> finished;
  std::lock_guard lock(background_->mutex);
  // The body is dropped without being run; the caller is not told.
  if (background_->closed) return;
  auto& entries = background_->entries;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->done->load()) {
      // `splice` moves the node into the other list, so the iterator has to step on first. With a
      // plain increment afterwards the loop would go on inside `finished`.
      finished.splice(finished.end(), entries, it++);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The body runs on the task while the caller may still hold other locks: `cancel` comes here
  // with `runs_mutex_` held. Code under the background mutex must therefore not reach for
  // `runs_mutex_`.
  entries.push_back({vintrel::Task::spawn(name,
                                          [body = std::move(body), done](const auto& stop) {
                                            body(stop);
                                            done->store(true);
                                          }),
                     done});
  // `finished` joins its tasks (already at their end) when it goes out of scope.
}

// Joins in rounds, because a task that is being waited for may add another one. The list is taken
// out under the lock and joined outside it, and the loop ends when a round finds nothing.
void AgentRegistry::wait_background() {
  for (;;) {
    std::list<Background::Entry> entries;
    {
      std::lock_guard lock(background_->mutex);
      entries = std::move(background_->entries);
      background_->entries.clear();
    }
    if (entries.empty()) return;
    for (auto& entry : entries) entry.task.join();
  }
}

void AgentRegistry::emit_frontend(std::string_view name, std::string_view session_id,
                                  std::string_view working_dir, Json payload) const {
  sink_->frontend_event({std::string(name), std::move(payload)}, session_id, working_dir);
}

// The callback owns copies of the id and folder and a share of the sink, so it stays usable after
// the caller's views, and even the registry, are gone.
std::function<void(std::string_view, Json)>
AgentRegistry::make_emit(std::string_view session_id, std::string_view working_dir) const {
  return [sink = sink_, session = std::string(session_id),
          dir = std::string(working_dir)](std::string_view name, Json payload) {
    sink->frontend_event({std::string(name), std::move(payload)}, session, dir);
  };
}

std::optional<McpConnectSink>
AgentRegistry::mcp_event_sink(const std::filesystem::path& working_dir) const {
  // Binds the sink to the generation as it is now. A starting manager passes the number it read
  // before its start instead, so that a reload in between cuts off its events.
  return mcp_event_sink(working_dir, mcp_generation_->load());
}

std::optional<McpConnectSink>
AgentRegistry::mcp_event_sink(const std::filesystem::path& working_dir,
                              std::uint64_t generation) const {
  // Without an app there is nobody to tell, and the events are not logged either.
  if (!app_) return std::nullopt;
  return McpConnectSink([app = app_, log = mcp_connect_log_, folder = working_dir,
                         dir = path_text(working_dir), current = mcp_generation_,
                         generation](const McpConnectEvent& event) {
    // Under the log's lock, which a stop of the managers takes to raise the generation: a
    // manager of an earlier one has been stopped, and what it still says is not so.
    std::lock_guard lock(log->mutex);
    // The number captured at creation against the live one: a sink made at generation 3 goes
    // silent as soon as the counter reads 4.
    if (current->load() != generation) return;
    // Logged and emitted under one hold of the lock, so the log keeps the order in which the page
    // was told. The key is the path itself, the same key the manager map uses.
    log->events[folder].push_back(event);
    events::emit_mcp_connect(*app, mcp_connect_payload(event, dir));
  });
}

// Returns a copy taken under the lock, since sinks may append at any moment. A folder with no
// events gives an empty list.
std::vector<McpConnectEvent>
AgentRegistry::mcp_connect_events(const std::filesystem::path& working_dir) const {
  std::lock_guard lock(mcp_connect_log_->mutex);
  const auto found = mcp_connect_log_->events.find(working_dir);
  return found == mcp_connect_log_->events.end() ? std::vector<McpConnectEvent>{} : found->second;
}

// Shares ownership of the clock, so the function may outlive the registry.
std::function<std::uint64_t()> AgentRegistry::now_fn() const {
  return [clock = clock_] {
    return epoch_ms(clock->wall_now());
  };
}

std::optional<workspace::ProjectScope>
AgentRegistry::resolve_scope_for(std::optional<std::string_view> project_id,
                                 std::string_view working_dir,
                                 std::optional<std::string_view> group_dir) const {
  if (!workspace_) return std::nullopt;
  return workspace_->resolve_scope(project_id, working_dir, group_dir);
}

// Turns user input into an absolute path with links resolved. An empty path, a missing folder and
// a plain file all give the same "invalid" text; only a folder that exists but cannot be resolved
// gets the system's message. Both calls use `error`, so a failing disk access does not throw.
vintrel::Result<std::filesystem::path, AppError>
AgentRegistry::resolve_working_dir(std::string_view path) {
  std::error_code error;
  const std::filesystem::path folder(path);
  if (path.empty() || !std::filesystem::is_directory(folder, error)) {
    return vintrel::Err(AppError::msg(kInvalidWorkingDir));
  }
  auto canonical = std::filesystem::canonical(folder, error);
  if (error) {
    return vintrel::Err(
        AppError::msg(vintrel::text::fill_text(kWorkingDirUnresolved, {error.message()})));
  }
  return canonical;
}

// Counts starts per session, so overlapping ones are kept apart: two calls bring the count to 2,
// the first guard to go brings it to 1, and the second removes the entry. The session reads as
// starting for as long as the returned guard lives.
PendingStartGuard AgentRegistry::begin_pending_start(std::string_view session_id) {
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_starts_.find(session_id);
    if (it == pending_starts_.end()) it = pending_starts_.emplace(std::string(session_id), 0).first;
    ++it->second;
  }
  return PendingStartGuard(std::string(session_id), this);
}

void AgentRegistry::end_pending_start(const std::string& session_id) {
  std::lock_guard lock(pending_mutex_);
  const auto it = pending_starts_.find(session_id);
  if (it == pending_starts_.end()) return;
  // The entry goes when the count would reach zero: a present entry always means a start is
  // under way.
  if (it->second < 2) {
    pending_starts_.erase(it);
  } else {
    --it->second;
  }
}

bool AgentRegistry::has_pending_start(std::string_view session_id) const {
  std::lock_guard lock(pending_mutex_);
  return pending_starts_.find(session_id) != pending_starts_.end();
}

// A store that cannot be read counts as no active goal here. `check_rewind_admission` asks the
// store in another way, because there an error has to stop the caller.
bool AgentRegistry::has_active_goal(std::string_view session_id) const {
  auto state = sessions_->load_goal(session_id);
  return state && state->goal && state->goal->status == session_store::GoalStatus::Active;
}

// Replaces a session's run in one hold of the lock, so a lookup finds the old run or the new one
// and no gap between them. The old run, if there is one, is journaled, cancelled and shut down
// first.
void AgentRegistry::install_run(std::string_view session_id, AgentRun run) {
  std::optional<AgentRun> old;
  std::string dir;
  {
    std::lock_guard lock(runs_mutex_);
    const std::string id(session_id);
    if (const auto it = runs_.find(id); it != runs_.end()) {
      old = take_down_locked(id, TeardownActor::RuntimeRebuild, it->second.in_flight->load());
    }
    runs_.insert_or_assign(id, std::move(run));
  }
  // The old handle joins its event loop as it goes; not under the lock.
  old.reset();
}

// Tells whether the session's run can be kept as it is. One difference in folder, build key, MCP
// generation or scope is enough for false, and so is having no run. Folders are compared by
// `same_folder`, so a trailing slash does not force a rebuild.
bool AgentRegistry::run_matches(std::string_view session_id,
                                const std::filesystem::path& working_dir,
                                std::string_view build_key, std::uint64_t mcp_generation,
                                std::string_view scope_fingerprint) const {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  if (it == runs_.end()) return false;
  const AgentRun& run = it->second;
  return same_folder(run.working_dir, working_dir) && run.build_key == build_key &&
         run.mcp_generation == mcp_generation && run.scope_fingerprint == scope_fingerprint;
}

// Like the first half of `install_run`, but leaves the session without a run until a new one is
// installed.
void AgentRegistry::take_down_for_rebuild(std::string_view session_id) {
  std::optional<AgentRun> old;
  {
    std::lock_guard lock(runs_mutex_);
    const std::string id(session_id);
    if (const auto it = runs_.find(id); it != runs_.end()) {
      old = take_down_locked(id, TeardownActor::RuntimeRebuild, it->second.in_flight->load());
    }
  }
  // The old handle joins its event loop as it goes; not under the lock.
  old.reset();
}

bool AgentRegistry::has_running_session(std::string_view session_id) const {
  std::lock_guard lock(runs_mutex_);
  return runs_.find(session_id) != runs_.end();
}

std::optional<std::string> AgentRegistry::turn_id_for(std::string_view session_id) const {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  if (it == runs_.end()) return std::nullopt;
  return turn_id_of(it->second);
}

// Busy means a turn in flight or a review under way. The two locks are taken one after the other,
// never nested, so the answer joins two moments and can be out of date on return; a decision that
// must hold is made under the session's edit lock, as in `start_turn`.
bool AgentRegistry::is_session_busy(std::string_view session_id) const {
  {
    std::lock_guard lock(runs_mutex_);
    const auto it = runs_.find(session_id);
    if (it != runs_.end() && it->second.in_flight->load()) return true;
  }
  std::lock_guard lock(reviews_mutex_);
  return review_tokens_.find(session_id) != review_tokens_.end();
}

// The widest of the checks: it also counts a start that has no run yet, and a turn the session
// reports as active while the in-flight flag is down.
bool AgentRegistry::is_turn_running(std::string_view session_id) const {
  if (has_pending_start(session_id)) return true;
  if (is_session_busy(session_id)) return true;
  return session_turn_active(session_id);
}

bool AgentRegistry::turn_running(std::string_view session_id) const {
  return is_turn_running(session_id);
}

bool AgentRegistry::session_turn_active(std::string_view session_id) const {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  return it != runs_.end() && it->second.session->turn_active();
}

std::optional<goal::GoalRuntimePhase>
AgentRegistry::goal_phase_for(std::string_view session_id) const {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second.session->goal_phase();
}

// The set holds views into `session_ids`, which outlives it, and folds repeated ids into one. An
// empty list is answered without taking a lock. Starts still pending are not counted.
bool AgentRegistry::any_turn_running_in(const std::vector<std::string>& session_ids) const {
  if (session_ids.empty()) return false;
  const std::set<std::string_view> wanted(session_ids.begin(), session_ids.end());
  {
    std::lock_guard lock(runs_mutex_);
    for (const auto& [id, run] : runs_) {
      if (run.in_flight->load() && wanted.count(id) != 0) return true;
    }
  }
  std::lock_guard lock(reviews_mutex_);
  return std::any_of(wanted.begin(), wanted.end(), [&](std::string_view id) {
    return review_tokens_.find(id) != review_tokens_.end();
  });
}

bool AgentRegistry::any_agent_running() const {
  {
    std::lock_guard lock(runs_mutex_);
    for (const auto& [id, run] : runs_) {
      if (run.in_flight->load()) return true;
    }
  }
  std::lock_guard lock(reviews_mutex_);
  return !review_tokens_.empty();
}

// Gives the turn its number and raises the flag. `fetch_add` returns the old value, hence the
// added 1: the first turn of a fresh run is number 1. Callers that mean to end the turn later need
// this number for `clear_turn_in_flight`.
std::optional<std::uint64_t> AgentRegistry::mark_turn_in_flight(std::string_view session_id) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  if (it == runs_.end()) return std::nullopt;
  // The number first, then the flag: whoever sees the flag set also sees the new number.
  const std::uint64_t sequence = it->second.turn_seq->fetch_add(1) + 1;
  it->second.in_flight->store(true);
  return sequence;
}

// Lowers the flag only if the run is still at the given turn. A late end of turn 4 that arrives
// after turn 5 was marked finds 5 in the counter and changes nothing, so the new turn stays in
// flight.
void AgentRegistry::clear_turn_in_flight(std::string_view session_id, std::uint64_t sequence) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  if (it != runs_.end() && it->second.turn_seq->load() == sequence)
    it->second.in_flight->store(false);
}

// Creates the lock on first use. The map's mutex covers only the lookup; the caller then waits on
// the returned lock without blocking other sessions, and its shared pointer keeps that lock alive.
std::shared_ptr<SessionLock> AgentRegistry::session_edit_lock(std::string_view session_id) {
  std::lock_guard lock(session_locks_mutex_);
  auto it = session_locks_.find(session_id);
  if (it == session_locks_.end()) {
    it = session_locks_.emplace(std::string(session_id), std::make_shared<SessionLock>()).first;
  }
  return it->second;
}

vintrel::Result<void, AppError>
AgentRegistry::check_rewind_admission(std::string_view session_id) const {
  const bool busy = is_session_busy(session_id);
  const auto phase = goal_phase_for(session_id);
  // A store error ends the check first: a rewind must not proceed on a goal state it could not
  // read, whatever else holds.
  VINTREL_TRY(const bool active, sessions_->goal_is_active(session_id));
  return rewind_admission_decision(busy, phase, active);
}

bool AgentRegistry::has_running_review(std::string_view session_id) const {
  std::lock_guard lock(reviews_mutex_);
  return review_tokens_.find(session_id) != review_tokens_.end();
}

// From here on `is_session_busy` is true for the session. A token already stored is replaced, not
// cancelled.
void AgentRegistry::begin_review(std::string_view session_id, vintrel::CancellationToken token) {
  std::lock_guard lock(reviews_mutex_);
  review_tokens_.insert_or_assign(std::string(session_id), std::move(token));
}

// Records which review holds the session; `finish_review` compares its own id with this one before
// it clears anything.
void AgentRegistry::set_active_review(std::string_view session_id, std::string review_id) {
  std::lock_guard lock(reviews_mutex_);
  active_reviews_.insert_or_assign(std::string(session_id), std::move(review_id));
}

std::optional<std::string> AgentRegistry::active_review(std::string_view session_id) const {
  std::lock_guard lock(reviews_mutex_);
  const auto it = active_reviews_.find(session_id);
  if (it == active_reviews_.end()) return std::nullopt;
  return it->second;
}

// Undoes `begin_review` and `set_active_review` for a start that came to nothing. Either entry may
// be missing.
void AgentRegistry::abandon_review_start(std::string_view session_id) {
  std::lock_guard lock(reviews_mutex_);
  if (const auto it = review_tokens_.find(session_id); it != review_tokens_.end()) {
    review_tokens_.erase(it);
  }
  if (const auto it = active_reviews_.find(session_id); it != active_reviews_.end()) {
    active_reviews_.erase(it);
  }
}

// The run goes first and the review entries last, so the session still counts as busy while the
// agent's event loop is being joined.
void AgentRegistry::finish_review(std::string_view session_id, std::string_view review_id) {
  std::optional<AgentRun> run;
  {
    std::lock_guard lock(runs_mutex_);
    if (const auto it = runs_.find(session_id); it != runs_.end()) {
      run = std::move(it->second);
      runs_.erase(it);
      run->session->cancel();
      run->session->shutdown();
    }
  }
  run.reset();  // joins the agent's event loop, outside the lock
  std::lock_guard lock(reviews_mutex_);
  const auto active = active_reviews_.find(session_id);
  // Another review that took the session's place keeps its entries.
  if (active == active_reviews_.end() || active->second != review_id) return;
  active_reviews_.erase(active);
  if (const auto it = review_tokens_.find(session_id); it != review_tokens_.end()) {
    review_tokens_.erase(it);
  }
}

// A session has one authorization at a time: a new one takes the place of the last, whose token
// then no longer matches an entry.
void AgentRegistry::issue_review_authorization(std::string_view session_id, std::string review_id,
                                               std::string diff_hash) {
  auto authorization = review::ReviewAuthorization::issue(
      std::string(session_id), std::move(review_id), std::move(diff_hash));
  std::lock_guard lock(review_auths_mutex_);
  review_auths_.insert_or_assign(std::string(session_id), std::move(authorization));
}

// Session, token and diff hash are all handed to the check. On success the entry is erased under
// the same lock, so of two callers with the same token only one gets true.
bool AgentRegistry::consume_review_authorization(std::string_view session_id,
                                                 std::string_view token,
                                                 std::string_view diff_hash) {
  std::lock_guard lock(review_auths_mutex_);
  const auto it = review_auths_.find(session_id);
  if (it == review_auths_.end() || !it->second->consume(session_id, token, diff_hash)) {
    return false;
  }
  review_auths_.erase(it);
  return true;
}

// Removes the token alone, which ends the busy state; the id kept by `set_active_review` stays.
void AgentRegistry::end_review(std::string_view session_id) {
  std::lock_guard lock(reviews_mutex_);
  if (const auto it = review_tokens_.find(session_id); it != review_tokens_.end()) {
    review_tokens_.erase(it);
  }
}

// --- Turns ---

std::optional<AgentRun> AgentRegistry::take_down_locked(const std::string& session_id,
                                                        TeardownActor actor, bool lease_held) {
  // The caller must hold `runs_mutex_`, and must destroy the returned run only after letting go of
  // it. `session_id` is read again after the erase, so it must not refer to the map's own key;
  // callers pass a copy of their own.
  const auto it = runs_.find(session_id);
  if (it == runs_.end()) return std::nullopt;
  AgentRun run = std::move(it->second);
  runs_.erase(it);
  // Journal, cancel and shutdown in the same hold of the lock as the removal: a concurrent start
  // sees the old run or none, never one half taken down.
  journal_.teardown(session_id, turn_id_of(run), actor, lease_held);
  run.session->cancel();
  run.session->shutdown();
  return run;
}

// False covers both a missing run and a session that refused the message; `deliver_locked` treats
// the two alike and builds again.
bool AgentRegistry::send_locked(const std::string& session_id, const TurnStart& turn) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  return it != runs_.end() && it->second.session->send_user(turn.text, turn.images);
}

// Clears away a run whose session loop no longer takes commands. The rejected message is journaled
// before the teardown, both under the turn id read while the run was in hand. `attempt` tells the
// first delivery from the second in the journal.
void AgentRegistry::remove_zombie(const std::string& session_id, std::string_view attempt) {
  // Declared outside the block so that the run is destroyed, and its event loop joined, after the
  // lock is released.
  std::optional<AgentRun> run;
  {
    std::lock_guard lock(runs_mutex_);
    const auto it = runs_.find(session_id);
    if (it == runs_.end()) return;
    run = std::move(it->second);
    runs_.erase(it);
    const std::string turn = turn_id_of(*run);
    journal_.send_user_rejected(session_id, turn, attempt, "command_channel_closed");
    journal_.teardown(session_id, turn, TeardownActor::RuntimeZombie, run->in_flight->load());
    run->session->shutdown();
  }
}

vintrel::Result<void, AppError> AgentRegistry::start_turn(
    TurnStart turn, const std::function<vintrel::Result<void, AppError>(TurnStart&)>& ensure) {
  const std::shared_ptr<SessionLock> session_lock = session_edit_lock(turn.session_id);
  // Held until the message is delivered or given up, not until the turn ends. A second start for
  // the session waits here and then meets the busy check, so two callers cannot both pass it.
  std::lock_guard held(*session_lock);
  if (is_session_busy(turn.session_id)) {
    // A session that is busy with a review may have no run, and then the turn id is empty.
    journal_.lease_rejected(turn.session_id, turn_id_for(turn.session_id).value_or(""));
    return vintrel::Err(AppError::msg(kSessionBusy));
  }
  // A failure here returns before the in-flight record and the started event exist, so there is
  // nothing to withdraw.
  VINTREL_TRY_VOID(ensure(turn));
  // Both come before the message is handed over: the agent may run the whole turn at once, and
  // its events, and its clearing of the record at the end, must follow them. A crash from here
  // on leaves a record of the interrupted turn; the snapshot hook adds the revision once the turn
  // starts.
  telemetry::mark_inflight(turn.session_id, turn.text, std::nullopt, false, *clock_);
  emit_started(*sink_, turn.session_id, turn.working_dir);
  auto delivered = deliver_locked(turn, ensure);
  if (!delivered) {
    // Undoes the two steps above in turn. This also covers a failed rebuild inside
    // `deliver_locked`, not just a refused message.
    telemetry::clear_inflight(turn.session_id);
    emit_start_withdrawn(*sink_, turn.session_id, turn.working_dir);
  }
  return delivered;
}

// Tries at most twice. Each attempt marks the turn before it sends, because the agent may finish
// at once and the flag must already be up by then. The mark is repeated after the second `ensure`,
// since the run that carried the first one was removed.
vintrel::Result<void, AppError> AgentRegistry::deliver_locked(
    TurnStart& turn, const std::function<vintrel::Result<void, AppError>(TurnStart&)>& ensure) {
  (void)mark_turn_in_flight(turn.session_id);
  if (send_locked(turn.session_id, turn)) return {};
  // A closed command channel: the agent's session loop has ended. Build once more.
  remove_zombie(turn.session_id, "initial");
  VINTREL_TRY_VOID(ensure(turn));
  (void)mark_turn_in_flight(turn.session_id);
  if (send_locked(turn.session_id, turn)) return {};
  remove_zombie(turn.session_id, "retry");
  return vintrel::Err(AppError::msg(kMessageNotDelivered));
}

// Stops a run if the session has one, and looks for a review only if it does not. True means
// something was told to stop, even if the run was idle; it does not mean the turn has ended.
bool AgentRegistry::cancel(std::string_view session_id) {
  {
    std::lock_guard lock(runs_mutex_);
    const auto it = runs_.find(session_id);
    if (it != runs_.end()) {
      AgentRun& run = it->second;
      journal_.teardown(session_id, turn_id_of(run), TeardownActor::UserStop,
                        run.in_flight->load());
      run.session->cancel();
      // The agent may not react to the cancel, so a watchdog looks again later. It takes the
      // counter object and its present value along, which together name this very turn.
      spawn_background("kelvane-cancelwd",
                       [this, id = std::string(session_id), turn_seq = run.turn_seq,
                        seen = run.turn_seq->load()](const vintrel::CancellationToken& stop) {
                         run_cancel_watchdog(id, turn_seq, seen, stop);
                       });
      return true;
    }
  }
  std::lock_guard lock(reviews_mutex_);
  const auto it = review_tokens_.find(session_id);
  if (it == review_tokens_.end()) return false;
  // The review stops on its own; its entry goes when its job ends.
  it->second.cancel();
  return true;
}

void AgentRegistry::run_cancel_watchdog(const std::string& session_id,
                                        const std::shared_ptr<std::atomic<std::uint64_t>>& turn_seq,
                                        std::uint64_t seen,
                                        const vintrel::CancellationToken& stop) {
  // A false result means the wait was broken off, which happens when the registry stops its tasks;
  // the run is then left to the destructor.
  if (!clock_->sleep_for(kCancelWatchdogDelay, stop)) return;
  std::optional<AgentRun> run;
  {
    std::lock_guard lock(runs_mutex_);
    const auto it = runs_.find(session_id);
    // The same run (its counter object), still in flight, still at the cancelled turn's number: a
    // turn that ended, or a new turn after it, is left alone.
    if (it == runs_.end() || it->second.turn_seq != turn_seq || !it->second.in_flight->load() ||
        turn_seq->load() != seen) {
      return;
    }
    // The lease is passed as held because the test above has just seen the flag up under this same
    // lock.
    run = take_down_locked(session_id, TeardownActor::CancelWatchdog, true);
  }
  // Read before the reset, which destroys the run and its folder with it. The goal is paused only
  // after the agent's loop has been joined.
  const std::string dir = path_text(run->working_dir);
  run.reset();
  pause_orphaned_goal(session_id, dir);
}

bool AgentRegistry::send_approval_decision(std::string_view session_id, std::string_view call_id,
                                           std::string_view decision) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  return it != runs_.end() && it->second.session->respond_approval(call_id, decision);
}

// Has three outcomes: false when no turn is active, so the caller can send the text as a new turn;
// an error when the turn is active but the session no longer takes input; true when the text was
// handed over.
vintrel::Result<bool, AppError>
AgentRegistry::steer(std::string_view session_id, std::string text,
                     std::vector<vintrel::kernel::ImageContent> images) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  if (it == runs_.end() || !it->second.session->turn_active()) return false;
  if (!it->second.session->send_steer(std::move(text), std::move(images))) {
    return vintrel::Err(AppError::msg(kSessionExited));
  }
  return true;
}

AgentRegistry::GoalControlSend AgentRegistry::send_goal_control(std::string_view session_id,
                                                                goal::GoalControlCommand command) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  if (it == runs_.end()) return GoalControlSend::NoRun;
  if (it->second.session->send_goal_control(std::move(command))) {
    return GoalControlSend::ChannelClosed;
  }
  return GoalControlSend::Sent;
}

bool AgentRegistry::send_goal_turn(std::string_view session_id, std::string text) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  return it != runs_.end() && it->second.session->send_user(std::move(text), {});
}

bool AgentRegistry::compact(std::string_view session_id, std::optional<std::string> focus) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  return it != runs_.end() && it->second.session->compact(std::move(focus));
}

// Changes the mode of a run while it lives, through the same shared objects the run was built
// with. False means there is no run to change, and nothing was written.
bool AgentRegistry::write_live_permission(std::string_view session_id,
                                          session_settings::PermissionMode mode) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  if (it == runs_.end()) return false;
  AgentRun& run = it->second;
  apply_permission_write(*run.permission, *run.plan_mode, *run.confirm_mode, mode);
  return true;
}

bool AgentRegistry::respond_user_input(std::string_view session_id, std::uint64_t request_id,
                                       const std::vector<event_map::UserInputAnswer>& answers) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  return it != runs_.end() && it->second.session->respond_user_input(request_id, answers);
}

// The acknowledgement is keyed by kind and id joined with a colon: kind "a" and id "7" give "a:7".
// Without a run it is dropped.
void AgentRegistry::ack_request_shown(std::string_view session_id, std::string_view kind,
                                      std::string_view id) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs_.find(session_id);
  if (it != runs_.end())
    it->second.session->ack_delivery(std::string(kind) + ":" + std::string(id));
}

// --- Teardown and MCP ---

void AgentRegistry::pause_orphaned_goal(const std::string& session_id,
                                        const std::string& working_dir) const {
  // Only an active goal is touched; the store pauses it in one immediate transaction.
  if (!has_active_goal(session_id)) return;
  // Three results are told apart: an error is logged and goes no further, an empty value means the
  // store had nothing to pause, and a value is the paused goal.
  auto paused = sessions_->pause_goal_runtime_unavailable(session_id);
  if (!paused) {
    vintrel::log::line(kLogTag,
                       "pausing the goal of session " + session_id +
                           " after its runtime went away failed: " + paused.error().display());
    return;
  }
  // The frontend hears of the goal only when the store really changed it; the goal may have ended
  // between the check above and the transaction.
  if (*paused)
    emit_frontend(frontend_events::kAgentGoalUpdated, session_id, working_dir,
                  goal::goal_updated_payload(*paused));
}

// Ends whatever the session has going: first its run, then its review. The goal is paused only if
// a run was taken down, since without one nothing was driving it from here.
void AgentRegistry::teardown_session(std::string_view session_id, TeardownActor actor) {
  const std::string id(session_id);
  std::optional<AgentRun> run;
  {
    std::lock_guard lock(runs_mutex_);
    if (const auto it = runs_.find(id); it != runs_.end()) {
      run = take_down_locked(id, actor, it->second.in_flight->load());
    }
  }
  if (run) {
    const std::string dir = path_text(run->working_dir);
    run.reset();
    pause_orphaned_goal(id, dir);
  }
  std::lock_guard lock(reviews_mutex_);
  if (const auto it = review_tokens_.find(id); it != review_tokens_.end()) {
    // Cancelled before it is erased: after the erase `cancel` could no longer find the token, and
    // the review's job would run on.
    it->second.cancel();
    review_tokens_.erase(it);
  }
}

void AgentRegistry::shutdown_all() {
  // Swapped out in one step, so lookups find no runs from here on and the slow waits below happen
  // without the lock.
  std::map<std::string, AgentRun, std::less<>> taken;
  {
    std::lock_guard lock(runs_mutex_);
    taken.swap(runs_);
  }
  // Every agent is told to stop before the first wait, so the loops end side by side.
  for (auto& [id, run] : taken) {
    journal_.teardown(id, turn_id_of(run), TeardownActor::AppExit, run.in_flight->load());
    run.session->cancel();
    run.session->shutdown();
  }
  // One deadline for all the agents together. Ten slow loops take at most about one
  // `kShutdownLoopWait` in total, not ten.
  const vintrel::TimePoint deadline = clock_->now() + kShutdownLoopWait;
  for (auto& [id, run] : taken) {
    if (run.session->wait_ended(*clock_, deadline)) continue;
    std::fprintf(stderr, "%s\n", std::string(kShutdownLoopLate).c_str());
    std::lock_guard lock(lingering_mutex_);
    // Dropping a run joins its loop, which could block for as long as the loop hangs. A late run
    // is parked here instead and is joined when the registry is destroyed.
    lingering_.push_back(std::move(run));
  }
  taken.clear();  // what is left has ended: dropping a run joins its finished loop

  stop_mcp_managers();
}

// Lets all managers go and empties the event log. Runs are not touched; `shutdown_all` and the
// reload take care of those themselves.
void AgentRegistry::stop_mcp_managers() {
  // A new generation first: from here on the stopped managers' events are dropped, and a manager
  // still starting is not listed when it is done but starts again.
  {
    std::lock_guard lock(mcp_connect_log_->mutex);
    mcp_generation_->fetch_add(1);
    mcp_connect_log_->events.clear();
  }
  // Stopped and let go outside the lock: the settings page lists the managers under it, and the
  // last release of a manager waits for its tasks to wind down.
  std::map<std::filesystem::path, std::shared_ptr<WorkspaceMcpManager>> stopping;
  {
    std::lock_guard lock(managers_mutex_);
    stopping.swap(mcp_managers_);
  }
  // `stop` is called on every manager before the last references go in `clear`, so their tasks
  // wind down side by side.
  for (const auto& [folder, manager] : stopping) manager->stop();
  stopping.clear();
}

void AgentRegistry::reload_mcp_and_restart_sessions() {
  // Comes first so that the warm-ups below start under the new generation and do not find an old
  // manager still listed for their folder.
  stop_mcp_managers();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(runs_mutex_);
    // The ids are copied because the loop below erases from the map and gives up the lock between
    // sessions.
    for (const auto& [id, run] : runs_) ids.push_back(id);
  }
  std::set<std::filesystem::path> warmed;
  std::vector<std::pair<std::string, std::string>> orphaned;  // session, folder
  for (const std::string& id : ids) {
    std::optional<AgentRun> run;
    {
      std::lock_guard lock(runs_mutex_);
      const auto it = runs_.find(id);
      if (it == runs_.end()) continue;  // it ended meanwhile
      // Several sessions may share a folder; `insert` reports true only for the first, so each
      // folder is warmed once. The warm-up itself runs on a background task, so little is done
      // under the lock.
      if (warmed.insert(it->second.working_dir).second) warm_mcp(it->second.working_dir.string());
      run = take_down_locked(id, TeardownActor::McpReload, it->second.in_flight->load());
    }
    // The run goes at the end of each pass, outside the lock, so what the goals need is copied
    // here. They are paused after the last session is down.
    orphaned.emplace_back(id, path_text(run->working_dir));
  }
  for (const auto& [id, dir] : orphaned) pause_orphaned_goal(id, dir);
}

void AgentRegistry::warm_mcp(std::string_view folder) {
  // A copy, because the caller's view may be gone by the time the task runs.
  const std::filesystem::path path(folder);
  spawn_background("kelvane-mcpwarm", [this, path](const vintrel::CancellationToken&) {
    ensure_workspace_mcp_manager(path);
  });
}

// Starts the folder's manager unless one is listed. It blocks for the start, which may take up to
// `kMcpReadyTimeout`, so it belongs on a background task or where the caller can wait. A failed
// start is logged and leaves no manager, and a later call tries again.
void AgentRegistry::ensure_workspace_mcp_manager(const std::filesystem::path& folder) {
  std::shared_ptr<std::mutex> folder_lock;
  {
    std::lock_guard lock(workspace_locks_mutex_);
    auto& entry = workspace_locks_[folder];
    if (!entry) entry = std::make_shared<std::mutex>();
    folder_lock = entry;
  }
  // One start at a time per folder: a second caller waits here and then finds the manager listed
  // below. Other folders have locks of their own and are not held up.
  std::lock_guard creating(*folder_lock);
  {
    std::lock_guard lock(managers_mutex_);
    if (mcp_managers_.count(folder) != 0) return;
  }
  for (;;) {
    // A reload while the manager starts means the configuration it read may be gone: it is
    // stopped, and the folder starts again from the configuration as it is now.
    const std::uint64_t generation = mcp_generation_->load();
    auto manager = mcp_->spawn_with(
        kMcpReadyTimeout, mcp_event_sink(folder, generation).value_or(McpConnectSink{}),
        std::make_shared<const ExponentialBackoff>(kMcpReconnectBase, kMcpReconnectMax), folder);
    if (!manager) {
      vintrel::log::line(kLogTag,
                         "MCP warm-up of " + path_text(folder) + " failed: " + manager.error());
      break;
    }
    {
      std::lock_guard lock(managers_mutex_);
      // Checked under the lock that guards the list. A stop raises the counter before it empties
      // the list, so a manager that still sees its own generation here is listed in time to be
      // swept up by that stop. One started at 3 that finds 4 is stopped instead, and the loop
      // starts over.
      if (mcp_generation_->load() == generation) {
        mcp_managers_.insert_or_assign(folder, std::move(manager).value());
        break;
      }
    }
    (*manager)->stop();
  }
  std::lock_guard lock(workspace_locks_mutex_);
  // Compared by pointer, so that a lock some other caller has put in the meantime is not removed
  // by mistake.
  if (const auto it = workspace_locks_.find(folder);
      it != workspace_locks_.end() && it->second == folder_lock) {
    workspace_locks_.erase(it);
  }
}

// A running manager's workspace is refreshed before it is handed out; one just started is returned
// as it is. The result is null when the start failed, so callers must be ready to go on without
// MCP.
std::shared_ptr<vintrel::mcp::McpWorkspace>
AgentRegistry::session_mcp(const std::filesystem::path& folder) {
  if (auto running = mcp_manager(folder)) {
    auto workspace = running->workspace();
    if (workspace) workspace->refresh();
    return workspace;
  }
  ensure_workspace_mcp_manager(folder);
  auto started = mcp_manager(folder);
  return started ? started->workspace() : nullptr;
}

// Returns a share of the manager, so it stays alive for the caller even if a reload removes it
// from the map right after.
std::shared_ptr<WorkspaceMcpManager>
AgentRegistry::mcp_manager(const std::filesystem::path& folder) const {
  std::lock_guard lock(managers_mutex_);
  const auto it = mcp_managers_.find(folder);
  return it == mcp_managers_.end() ? nullptr : it->second;
}

std::vector<McpServerStatusView> AgentRegistry::mcp_status_snapshot() const {
  std::vector<McpServerStatusView> views;
  // The folders that have a listed manager; the second part skips them, since the manager's own
  // status is newer than the events it once sent.
  std::set<std::filesystem::path> listed;
  {
    std::lock_guard lock(managers_mutex_);
    for (const auto& [folder, manager] : mcp_managers_) {
      listed.insert(folder);
      const std::string dir = path_text(folder);
      for (auto& [name, status] : manager->status_snapshot()) {
        views.push_back({std::move(name), std::move(status), dir});
      }
    }
  }
  // A manager tells its first connections before it is listed above. Until it is, its servers
  // stand as those events left them, so that a page that heard them and reads the list now does
  // not lose them.
  {
    std::lock_guard lock(mcp_connect_log_->mutex);
    for (const auto& [folder, events] : mcp_connect_log_->events) {
      if (listed.count(folder) != 0) continue;
      std::map<std::string, ServerStatus> told;
      // Events are kept in order of arrival, so a later one overwrites an earlier one: a server
      // that was first connecting and then failed is shown as failed, once.
      for (const McpConnectEvent& event : events) told[event.server] = status_told_by(event);
      const std::string dir = path_text(folder);
      for (auto& [name, status] : told) views.push_back({name, std::move(status), dir});
    }
  }
  // Sorted by folder, then by server name, so the two sources mix and the page gets a steady order
  // from one call to the next.
  std::stable_sort(views.begin(), views.end(), [](const auto& a, const auto& b) {
    if (a.working_dir != b.working_dir) return a.working_dir < b.working_dir;
    return a.name < b.name;
  });
  return views;
}

}  // namespace kelvane::agent_runtime
