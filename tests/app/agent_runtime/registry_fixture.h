// The fixture of the agent runtime registry tests: the real session database and turn journal in
// the case's own HOME, a manual clock, scripted agent sessions, a scripted MCP client, and
// recordings of the events the registry emits. The bodies are in registry_fixture.cpp, so that
// each test source compiles only the declarations.
//
//   TEST_F(RegistryTest, TearsDown) {
//     auto agent = install("s1", folder("app"));
//     registry().teardown_session("s1", TeardownActor::SessionDelete);
//     EXPECT_TRUE(agent->dropped);
//   }
#pragma once

#include <atomic>
#include <filesystem>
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
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::testing {
class RecordingEmitter;
}  // namespace kelvane::testing

namespace kelvane::agent_runtime::testing {

using vintrel::json::Json;

// What a scripted session was asked to do, and how it answers; shared with the test because the
// session itself moves into the registry.
struct FakeAgent {
  void record(std::string call);
  std::vector<std::string> recorded() const;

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
  // Runs with each delivered message, before the send returns (a turn its agent ran at once).
  std::function<void(const std::string&)> on_send;
};

// A session that does what the driver's handle does with the run's flags: a delivered message
// advances the turn counter once more; the flags are never cleared by it (the turn never ends
// unless the test says so).
class FakeRunSession final : public RunSession {
 public:
  FakeRunSession(std::shared_ptr<FakeAgent> agent, RunFlags flags);
  ~FakeRunSession() override;

  bool send_user(std::string text, std::vector<vintrel::kernel::ImageContent> images) override;
  bool send_steer(std::string text, std::vector<vintrel::kernel::ImageContent> images) override;
  bool compact(std::optional<std::string> focus) override;
  void cancel() override;
  void shutdown() override;
  bool respond_approval(std::string_view call_id, std::string_view decision) override;
  // Accepts request 7 only.
  bool respond_user_input(std::uint64_t request_id,
                          const std::vector<event_map::UserInputAnswer>& answers) override;
  void ack_delivery(std::string key) override;
  std::optional<goal::GoalControlCommand>
  send_goal_control(goal::GoalControlCommand command) override;
  goal::GoalRuntimePhase goal_phase() const override;
  bool turn_active() const override;
  // Ends at once or never: a loop that ignores the shutdown waits out the deadline.
  bool wait_ended(const vintrel::Clock& clock, vintrel::TimePoint deadline) override;

 private:
  std::shared_ptr<FakeAgent> agent_;
  RunFlags flags_;
};

// The records of kind `kind` in the turn journal at `path`, in order.
std::vector<Json> journal_records(const std::filesystem::path& path, std::string_view kind);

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
                      std::string_view working_dir) override;
  void agent_event(std::string_view name, std::string_view session_id, std::string_view working_dir,
                   Json payload) override;
  std::vector<Event> events() const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class FakeManager final : public WorkspaceMcpManager {
 public:
  explicit FakeManager(std::vector<std::pair<std::string, ServerStatus>> statuses);
  void stop() override;
  std::vector<std::pair<std::string, ServerStatus>> status_snapshot() override;
  std::shared_ptr<vintrel::mcp::McpWorkspace> workspace() const override { return nullptr; }

  std::atomic<bool> stopped{false};
  // Run by `stop`, on the thread that stops the manager.
  std::function<void()> on_stop;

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
             const std::filesystem::path& folder) override;
  int starts(const std::string& folder) const;
  std::vector<std::shared_ptr<FakeManager>> managers() const;

  std::map<std::string, std::vector<std::pair<std::string, ServerStatus>>> statuses;
  McpConnectSink last_sink;
  // Called with the sink while a manager starts, before `spawn_with` answers it.
  std::function<void(const McpConnectSink&)> on_spawn;
  std::shared_ptr<const BackoffPolicy> last_backoff;
  vintrel::Duration last_ready_timeout{};

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> starts_;
  std::vector<std::shared_ptr<FakeManager>> managers_;
};

class RegistryTest : public sessions::ServiceTest {
 protected:
  RegistryTest();
  ~RegistryTest() override;

  // The registry over the case's database, journal and clock, made at the first call.
  AgentRegistry& registry();

  // A new folder under the case's work folder, canonical.
  std::filesystem::path folder(std::string_view name) const;

  // A scripted session installed as the session's run.
  std::shared_ptr<FakeAgent> install(std::string_view session_id,
                                     const std::filesystem::path& working_dir);

  std::filesystem::path journal_path() const;

  // The journal's records of kind `kind`, in order.
  std::vector<Json> journal(std::string_view kind) const;

  // The teardown records as "{session} {actor} held|free", in order.
  std::vector<std::string> teardown_lines() const;

  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  kelvane::testing::ScopedEnv engine_home_env_{"VINTREL_HOME", std::nullopt};
  std::shared_ptr<RecordingAgentSink> sink_;
  std::shared_ptr<kelvane::testing::RecordingEmitter> windows_;
  std::shared_ptr<FakeMcpClient> mcp_;
  // When set before the first `registry()`, the registry runs this client instead of `mcp_`.
  std::shared_ptr<McpClient> real_mcp_;
  std::unique_ptr<AgentRegistry> registry_;
};

}  // namespace kelvane::agent_runtime::testing
