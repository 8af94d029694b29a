// The fixture of the agent runtime registry tests: the real session database and turn journal in
// the case's own HOME, a manual clock, scripted agent sessions, a scripted MCP client, and
// recordings of the events the registry emits.
//
//   TEST_F(RegistryTest, TearsDown) {
//     auto agent = install("s1", folder("app"));
//     registry().teardown_session("s1", TeardownActor::SessionDelete);
//     EXPECT_TRUE(agent->dropped);
//   }
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent_runtime/agent_registry.h"
#include "app/kernel_host/events/webview_sink.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/service_fixture.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::agent_runtime::testing {

using vintrel::json::Json;

// What a scripted session was asked to do, and how it answers; shared with the test because the
// session itself moves into the registry.
struct FakeAgent {
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> recorded() const {
    std::lock_guard lock(mutex);
    return calls;
  }

  mutable std::mutex mutex;
  std::vector<std::string> calls;  // "send:<text>", "cancel", "shutdown", "approval:<id>:<d>", ...
  std::set<std::string> pending_approvals;
  std::atomic<bool> channel_open{true};
  std::atomic<bool> dropped{false};
  std::atomic<goal::GoalRuntimePhase> phase{goal::GoalRuntimePhase::Idle};
  std::atomic<bool> turn_active{false};
  // The event loop has ended (after a shutdown, unless `loop_ignores_shutdown`).
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> loop_ignores_shutdown{false};
  // Gets each goal command while the channel is open (it may keep or drop it); unset, the
  // command is refused as by a session without a goal controller.
  std::function<void(goal::GoalControlCommand)> on_goal_control;
};

// A session that does what the driver's handle does with the run's flags: a delivered message
// advances the turn counter once more; the flags are never cleared by it (the turn never ends
// unless the test says so).
class FakeRunSession final : public RunSession {
 public:
  FakeRunSession(std::shared_ptr<FakeAgent> agent, RunFlags flags)
      : agent_(std::move(agent)), flags_(std::move(flags)) {}
  ~FakeRunSession() override { agent_->dropped = true; }

  bool send_user(std::string text, std::vector<vintrel::kernel::ImageContent>) override {
    if (!agent_->channel_open) return false;
    flags_.turn_seq->fetch_add(1);
    agent_->record("send:" + text);
    return true;
  }
  bool send_steer(std::string text, std::vector<vintrel::kernel::ImageContent> images) override {
    if (!agent_->channel_open) return false;
    agent_->record("steer:" + text + ":" + std::to_string(images.size()));
    return true;
  }
  bool compact(std::optional<std::string> focus) override {
    if (!agent_->channel_open) return false;
    agent_->record("compact:" + focus.value_or("<none>"));
    return true;
  }
  void cancel() override { agent_->record("cancel"); }
  void shutdown() override {
    agent_->record("shutdown");
    if (!agent_->loop_ignores_shutdown) agent_->loop_ended = true;
  }
  bool respond_approval(std::string_view call_id, std::string_view decision) override {
    std::lock_guard lock(agent_->mutex);
    if (agent_->pending_approvals.erase(std::string(call_id)) == 0) return false;
    agent_->calls.push_back("approval:" + std::string(call_id) + ":" + std::string(decision));
    return true;
  }
  bool respond_user_input(std::uint64_t request_id,
                          const std::vector<event_map::UserInputAnswer>&) override {
    agent_->record("answer:" + std::to_string(request_id));
    return request_id == 7;
  }
  void ack_delivery(std::string key) override { agent_->record("ack:" + key); }
  std::optional<goal::GoalControlCommand>
  send_goal_control(goal::GoalControlCommand command) override {
    if (!agent_->channel_open) return command;
    agent_->record("goal-control");
    if (agent_->on_goal_control) {
      agent_->on_goal_control(std::move(command));
    } else {
      goal::reject_control(std::move(command));
    }
    return std::nullopt;
  }
  goal::GoalRuntimePhase goal_phase() const override { return agent_->phase.load(); }
  bool turn_active() const override { return agent_->turn_active.load(); }
  // Ends at once or never: a loop that ignores the shutdown waits out the deadline.
  bool wait_ended(const vintrel::Clock& clock, vintrel::TimePoint deadline) override {
    if (agent_->loop_ended) return true;
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    return clock.wait_until(lock, never, deadline, [] { return false; });
  }

 private:
  std::shared_ptr<FakeAgent> agent_;
  RunFlags flags_;
};

// The records of kind `kind` in the turn journal at `path`, in order.
inline std::vector<Json> journal_records(const std::filesystem::path& path, std::string_view kind) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Json record = Json::parse(line);
    if (record.value("e", "") == kind) out.push_back(std::move(record));
  }
  return out;
}

// The agent events the registry emitted, in order.
class RecordingAgentSink final : public events::AgentEventSink {
 public:
  struct Event {
    std::string name;
    std::string session_id;
    std::string working_dir;
    Json payload;
  };
  void frontend_event(events::FrontendAgentEvent event, std::string_view session_id,
                      std::string_view working_dir) override {
    std::lock_guard lock(mutex_);
    events_.push_back(
        {event.name, std::string(session_id), std::string(working_dir), std::move(event.payload)});
  }
  void agent_event(std::string_view name, std::string_view session_id, std::string_view working_dir,
                   Json payload) override {
    frontend_event({std::string(name), std::move(payload)}, session_id, working_dir);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Event& event : events()) out.push_back(event.name);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class FakeManager final : public WorkspaceMcpManager {
 public:
  explicit FakeManager(std::vector<std::pair<std::string, ServerStatus>> statuses)
      : statuses_(std::move(statuses)) {}
  void stop() override { stopped = true; }
  std::vector<std::pair<std::string, ServerStatus>> status_snapshot() override { return statuses_; }

  std::atomic<bool> stopped{false};

 private:
  std::vector<std::pair<std::string, ServerStatus>> statuses_;
};

// Starts a `FakeManager` per folder with the statuses set for it; counts the starts per folder and
// keeps the last sink and backoff it was given.
class FakeMcpClient final : public McpClient {
 public:
  vintrel::Result<std::shared_ptr<WorkspaceMcpManager>, std::string>
  spawn_with(vintrel::Duration ready_timeout, McpConnectSink sink,
             std::shared_ptr<const BackoffPolicy> backoff,
             const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    ++starts_[folder.string()];
    last_sink = std::move(sink);
    last_backoff = std::move(backoff);
    last_ready_timeout = ready_timeout;
    auto manager = std::make_shared<FakeManager>(statuses[folder.string()]);
    managers_.push_back(manager);
    return std::shared_ptr<WorkspaceMcpManager>(manager);
  }
  int starts(const std::string& folder) const {
    std::lock_guard lock(mutex_);
    const auto it = starts_.find(folder);
    return it == starts_.end() ? 0 : it->second;
  }
  std::vector<std::shared_ptr<FakeManager>> managers() const {
    std::lock_guard lock(mutex_);
    return managers_;
  }

  std::map<std::string, std::vector<std::pair<std::string, ServerStatus>>> statuses;
  McpConnectSink last_sink;
  std::shared_ptr<const BackoffPolicy> last_backoff;
  vintrel::Duration last_ready_timeout{};

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> starts_;
  std::vector<std::shared_ptr<FakeManager>> managers_;
};

class RegistryTest : public sessions::ServiceTest {
 protected:
  AgentRegistry& registry() {
    if (!registry_) {
      RegistryServices services;
      services.sink = sink_;
      services.app = windows_;
      services.mcp = mcp_;
      services.sessions = std::make_shared<const sessions::SessionService>(db_path(), clock_);
      services.journal = turn_journal::TurnJournal(journal_path(), clock_);
      services.clock = std::shared_ptr<const vintrel::Clock>(&clock_, [](const vintrel::Clock*) {});
      registry_ = std::make_unique<AgentRegistry>(std::move(services));
    }
    return *registry_;
  }

  // A new folder under the case's work folder, canonical.
  std::filesystem::path folder(std::string_view name) const {
    const std::filesystem::path path = home_.path() / "work" / name;
    std::filesystem::create_directories(path);
    return std::filesystem::canonical(path);
  }

  // A scripted session installed as the session's run.
  std::shared_ptr<FakeAgent> install(std::string_view session_id,
                                     const std::filesystem::path& working_dir) {
    auto agent = std::make_shared<FakeAgent>();
    const RunFlags flags = RunFlags::fresh();
    AgentRun run = AgentRun::with_flags(flags, std::make_unique<FakeRunSession>(agent, flags),
                                        session_settings::PermissionMode::AcceptEdits);
    run.working_dir = working_dir;
    registry().install_run(session_id, std::move(run));
    return agent;
  }

  std::filesystem::path journal_path() const {
    return home_.path() / "logs" / "turn-lifecycle.log";
  }

  // The journal's records of kind `kind`, in order.
  std::vector<Json> journal(std::string_view kind) const {
    return journal_records(journal_path(), kind);
  }

  // The teardown records as "{session} {actor} held|free", in order.
  std::vector<std::string> teardown_lines() const {
    std::vector<std::string> lines;
    for (const Json& record : journal("turn_teardown")) {
      lines.push_back(record["session"].get<std::string>() + " " +
                      record["actor"].get<std::string>() + " " +
                      (record["lease_held"].get<bool>() ? "held" : "free"));
    }
    return lines;
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  kelvane::testing::ScopedEnv engine_home_env_{"VINTREL_HOME", std::nullopt};
  std::shared_ptr<RecordingAgentSink> sink_ = std::make_shared<RecordingAgentSink>();
  std::shared_ptr<kelvane::testing::RecordingEmitter> windows_ =
      std::make_shared<kelvane::testing::RecordingEmitter>();
  std::shared_ptr<FakeMcpClient> mcp_ = std::make_shared<FakeMcpClient>();
  std::unique_ptr<AgentRegistry> registry_;
};

}  // namespace kelvane::agent_runtime::testing
