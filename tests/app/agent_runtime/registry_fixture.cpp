/*
 * Scripted agents, MCP managers and an event sink record what the registry asks of them and answer
 * as the test has set them up. A `FakeAgent` is shared between the test and the `FakeRunSession`
 * that moves into the registry, so the test can steer and inspect the session after giving it
 * away. `RegistryTest` builds the registry at the first `registry()` call, which `install` also
 * makes, so anything the registry is built from must be set before either. Recorded calls and
 * events are guarded by mutexes and handed out as copies, since the registry may work on other
 * threads.
 */
#include "tests/app/agent_runtime/registry_fixture.h"

#include <condition_variable>
#include <fstream>

#include "tests/support/recording_emitter.h"

namespace kelvane::agent_runtime::testing {

// Takes the mutex itself, so a caller must not already hold it.
void FakeAgent::record(std::string call) {
  std::lock_guard lock(mutex);
  calls.push_back(std::move(call));
}

std::vector<std::string> FakeAgent::recorded() const {
  std::lock_guard lock(mutex);
  return calls;
}

FakeRunSession::FakeRunSession(std::shared_ptr<FakeAgent> agent, RunFlags flags)
    : agent_(std::move(agent)), flags_(std::move(flags)) {}

FakeRunSession::~FakeRunSession() {
  // Tells the test that the registry has let go of the session; the flag can still be read because
  // the test shares the agent.
  agent_->dropped = true;
}

bool FakeRunSession::send_user(std::string text, std::vector<vintrel::kernel::ImageContent>) {
  // A closed channel refuses before anything is counted or recorded, so a failed send leaves no
  // trace in the calls.
  if (!agent_->channel_open) return false;
  // Advanced before `on_send` runs, so a handler that looks at the counter already sees the new
  // turn.
  flags_.turn_seq->fetch_add(1);
  agent_->record("send:" + text);
  // The mutex is free again here, so the handler may call `recorded()` on the same agent.
  if (agent_->on_send) agent_->on_send(text);
  return true;
}

bool FakeRunSession::send_steer(std::string text,
                                std::vector<vintrel::kernel::ImageContent> images) {
  if (!agent_->channel_open) return false;
  // Images are recorded by number only: the text "hi" with two images gives "steer:hi:2".
  agent_->record("steer:" + text + ":" + std::to_string(images.size()));
  return true;
}

bool FakeRunSession::compact(std::optional<std::string> focus) {
  if (!agent_->channel_open) return false;
  // The marker keeps a missing focus apart from an empty one, which would give "compact:" alone.
  agent_->record("compact:" + focus.value_or("<none>"));
  return true;
}

void FakeRunSession::cancel() {
  agent_->record("cancel");
}

void FakeRunSession::shutdown() {
  agent_->record("shutdown");
  // The loop ends within this call, so a `wait_ended` that follows returns true at once unless the
  // test told the loop to ignore the shutdown.
  if (!agent_->loop_ignores_shutdown) agent_->loop_ended = true;
}

bool FakeRunSession::respond_approval(std::string_view call_id, std::string_view decision) {
  // One lock covers both the removal and the entry in the calls. The entry is pushed directly
  // because `record` would lock the same mutex again and deadlock.
  std::lock_guard lock(agent_->mutex);
  // An approval can be answered once: a second answer to the same id, or an unknown id, finds
  // nothing to erase and is refused unrecorded.
  if (agent_->pending_approvals.erase(std::string(call_id)) == 0) return false;
  agent_->calls.push_back("approval:" + std::string(call_id) + ":" + std::string(decision));
  return true;
}

bool FakeRunSession::respond_user_input(std::uint64_t request_id,
                                        const std::vector<event_map::UserInputAnswer>&) {
  // Recorded before the id is judged, so a refused request 3 still leaves "answer:3".
  agent_->record("answer:" + std::to_string(request_id));
  return request_id == 7;
}

void FakeRunSession::ack_delivery(std::string key) {
  agent_->record("ack:" + key);
}

std::optional<goal::GoalControlCommand>
FakeRunSession::send_goal_control(goal::GoalControlCommand command) {
  // Returning the command gives it back to the caller undelivered. An empty result means it was
  // taken, even if the handler then drops it unanswered.
  if (!agent_->channel_open) return command;
  agent_->record("goal-control");
  if (agent_->on_goal_control) {
    agent_->on_goal_control(std::move(command));
  } else {
    goal::reject_control(std::move(command));
  }
  return std::nullopt;
}

goal::GoalRuntimePhase FakeRunSession::goal_phase() const {
  return agent_->phase.load();
}

bool FakeRunSession::turn_active() const {
  return agent_->turn_active.load();
}

bool FakeRunSession::wait_ended(const vintrel::Clock& clock, vintrel::TimePoint deadline) {
  if (agent_->loop_ended) return true;
  std::mutex mutex;
  // Nothing notifies this condition and the predicate stays false, so only the deadline on the
  // given clock ends the wait. On a manual clock the test has to advance the time; a loop that
  // ends meanwhile is not noticed.
  std::condition_variable never;
  std::unique_lock lock(mutex);
  return clock.wait_until(lock, never, deadline, [] { return false; });
}

// Reads one JSON record per line. A journal that does not exist yet gives an empty list, and
// records without an "e" field match only an empty kind.
std::vector<Json> journal_records(const std::filesystem::path& path, std::string_view kind) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Json record = Json::parse(line);
    if (record.value("e", "") == kind) out.push_back(std::move(record));
  }
  return out;
}

void RecordingAgentSink::frontend_event(events::FrontendAgentEvent event,
                                        std::string_view session_id, std::string_view working_dir) {
  std::lock_guard lock(mutex_);
  events_.push_back(
      {event.name, std::string(session_id), std::string(working_dir), std::move(event.payload)});
}

void RecordingAgentSink::agent_event(std::string_view name, std::string_view session_id,
                                     std::string_view working_dir, Json payload) {
  // Locking is left to `frontend_event`; taking the mutex here as well would deadlock.
  frontend_event({std::string(name), std::move(payload)}, session_id, working_dir);
}

std::vector<RecordingAgentSink::Event> RecordingAgentSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingAgentSink::names() const {
  std::vector<std::string> out;
  for (const Event& event : events()) out.push_back(event.name);
  return out;
}

FakeManager::FakeManager(std::vector<std::pair<std::string, ServerStatus>> statuses)
    : statuses_(std::move(statuses)) {}

void FakeManager::stop() {
  // Set before the hook runs, so the hook already sees the manager as stopped.
  stopped = true;
  if (on_stop) on_stop();
}

std::vector<std::pair<std::string, ServerStatus>> FakeManager::status_snapshot() {
  return statuses_;
}

vintrel::Result<std::shared_ptr<WorkspaceMcpManager>, std::string>
FakeMcpClient::spawn_with(vintrel::Duration ready_timeout, McpConnectSink sink,
                          std::shared_ptr<const BackoffPolicy> backoff,
                          const std::filesystem::path& folder) {
  // Runs before the lock, so the hook may call `starts` or `managers`, which do not count this
  // start yet, and before the sink is moved away.
  if (on_spawn) on_spawn(sink);
  std::lock_guard lock(mutex_);
  ++starts_[folder.string()];
  last_sink = std::move(sink);
  last_backoff = std::move(backoff);
  last_ready_timeout = ready_timeout;
  // A folder without scripted statuses gets an empty list. The key is the exact path string, so
  // tests should use the canonical path that `folder` returns.
  auto manager = std::make_shared<FakeManager>(statuses[folder.string()]);
  managers_.push_back(manager);
  return std::shared_ptr<WorkspaceMcpManager>(manager);
}

int FakeMcpClient::starts(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  const auto it = starts_.find(folder);
  return it == starts_.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<FakeManager>> FakeMcpClient::managers() const {
  std::lock_guard lock(mutex_);
  return managers_;
}

RegistryTest::RegistryTest()
    : sink_(std::make_shared<RecordingAgentSink>()),
      windows_(std::make_shared<kelvane::testing::RecordingEmitter>()),
      mcp_(std::make_shared<FakeMcpClient>()) {}

RegistryTest::~RegistryTest() = default;

AgentRegistry& RegistryTest::registry() {
  if (!registry_) {
    RegistryServices services;
    services.sink = sink_;
    services.app = windows_;
    // Chosen once, when the registry is built; setting `real_mcp_` later changes nothing.
    services.mcp = real_mcp_ ? real_mcp_ : std::shared_ptr<McpClient>(mcp_);
    services.sessions = std::make_shared<const sessions::SessionService>(db_path(), clock_);
    services.journal = turn_journal::TurnJournal(journal_path(), clock_);
    // The fixture owns the clock, so the pointer gets a deleter that does nothing. The registry is
    // a member of the derived fixture and is destroyed before the inherited clock.
    services.clock = std::shared_ptr<const vintrel::Clock>(&clock_, [](const vintrel::Clock*) {});
    registry_ = std::make_unique<AgentRegistry>(std::move(services));
  }
  return *registry_;
}

std::filesystem::path RegistryTest::folder(std::string_view name) const {
  const std::filesystem::path path = home_.path() / "work" / name;
  // Must come first, since `canonical` fails on a path that does not exist.
  std::filesystem::create_directories(path);
  return std::filesystem::canonical(path);
}

std::shared_ptr<FakeAgent> RegistryTest::install(std::string_view session_id,
                                                 const std::filesystem::path& working_dir) {
  auto agent = std::make_shared<FakeAgent>();
  const RunFlags flags = RunFlags::fresh();
  // The run and the session get copies of the same flags, which share the turn counter through a
  // pointer; separate `fresh()` calls would leave the registry blind to turns the session counts.
  AgentRun run = AgentRun::with_flags(flags, std::make_unique<FakeRunSession>(agent, flags),
                                      session_settings::PermissionMode::AcceptEdits);
  run.working_dir = working_dir;
  registry().install_run(session_id, std::move(run));
  return agent;
}

std::filesystem::path RegistryTest::journal_path() const {
  return home_.path() / "logs" / "turn-lifecycle.log";
}

std::vector<Json> RegistryTest::journal(std::string_view kind) const {
  return journal_records(journal_path(), kind);
}

std::vector<std::string> RegistryTest::teardown_lines() const {
  std::vector<std::string> lines;
  // A teardown of s1 with its lease free reads as "s1", the actor and "free", so a test can
  // compare whole lines in order.
  for (const Json& record : journal("turn_teardown")) {
    lines.push_back(record["session"].get<std::string>() + " " +
                    record["actor"].get<std::string>() + " " +
                    (record["lease_held"].get<bool>() ? "held" : "free"));
  }
  return lines;
}

}  // namespace kelvane::agent_runtime::testing
