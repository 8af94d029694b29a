/*
 * Builds the host that the session command tests call into, and the helpers that drive it. SetUp
 * fills the handler table, opens the workspace service, the session store and the agent registry,
 * and joins them in one state object. `call` then sends a command through the dispatcher over that
 * state, and `ok` and `failed` add the expectation on its outcome. The registry works on the same
 * store the tests read. The other helpers prepare a stored conversation, an idle agent and the
 * arguments of a rewind.
 */
#include "tests/app/lib/commands/sessions/session_commands_fixture.h"

#include <utility>
#include <vector>

#include "app/lib/commands/agent_runtime/agent_commands.h"
#include "app/lib/commands/built_handlers.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/lib/commands/workspace/workspace_state.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/session_store/database.h"
#include "tests/app/lib/commands/workspace/workspace_command_fixture.h"

namespace kelvane::session_commands::testing {

using vintrel::kernel::Message;

// The host's state as the commands find it: the project commands' view and the agent commands'
// view, each a base of its own (both name an `agents()`).
class WorkspaceView : public workspace_commands::WorkspaceState {
 public:
  // `recorder_` is built from the member `service_`, not from the parameter, which has been moved
  // from by then. This holds because `service_` is declared first: members are initialised in
  // declaration order.
  explicit WorkspaceView(std::shared_ptr<workspace::WorkspaceService> service)
      : service_(std::move(service)), recorder_(service_) {}
  workspace::WorkspaceService& workspace() override { return *service_; }
  workspace_commands::ProjectSessions& sessions() override { return sessions_; }
  workspace_commands::AgentActivity& agents() override { return activity_; }
  workspace_commands::ProjectEvents& events() override { return events_; }
  workspace_commands::GitRootsRecorder& git_roots() override { return recorder_; }

 private:
  std::shared_ptr<workspace::WorkspaceService> service_;
  workspace_commands::StoreProjectSessions sessions_;
  workspace_commands::testing::FakeAgents activity_;
  workspace_commands::testing::RecordingEvents events_;
  workspace_commands::GitRootsRecorder recorder_;
};

class AgentView : public agent_commands::AgentRuntimeState {
 public:
  explicit AgentView(AgentRegistry& registry) : registry_(registry) {}
  AgentRegistry& agents() override { return registry_; }

 private:
  // Borrowed, so the registry must outlive the view. The fixture declares `agents_` before
  // `state_`, and the state is therefore destroyed first.
  AgentRegistry& registry_;
};

// An unqualified `agents()` on this class is ambiguous, so callers have to go through one of the
// two view bases.
class HostState final : public ipc::AppState, public WorkspaceView, public AgentView {
 public:
  HostState(std::shared_ptr<workspace::WorkspaceService> service, AgentRegistry& registry)
      : WorkspaceView(std::move(service)), AgentView(registry) {}
};

// Constructor and destructor are defined here, where HostState is complete: the header only
// declares it, and destroying the `unique_ptr` to it needs the full type.
SessionCommandHandlersTest::SessionCommandHandlersTest() = default;

SessionCommandHandlersTest::~SessionCommandHandlersTest() = default;

void SessionCommandHandlersTest::SetUp() {
  // The session commands record into `events_`; the program's own registration of them is then
  // refused as a second one.
  register_session_commands(handlers_, events_);
  commands::register_built_handlers(handlers_);
  auto service = workspace::WorkspaceService::new_default();
  // A fatal failure leaves SetUp early and googletest then skips the test body, so no test meets
  // the null pointers that are filled below.
  ASSERT_TRUE(service) << service.error().display();
  workspace_ = *service;
  // Tests that read rows directly open the same `session_db_path()`, and so see what this store
  // writes.
  store_ = std::make_shared<const sessions::SessionService>(
      session_store::session_db_path().value(), clock_);
  agent_runtime::RegistryServices services;
  services.sink = sink_;
  services.sessions = store_;
  services.journal = turn_journal::TurnJournal(journal_path(), clock_);
  // The deleter does nothing because the clock belongs to the fixture's base class; it outlives
  // `agents_`, a member of the derived class.
  services.clock = std::shared_ptr<const vintrel::Clock>(&clock_, [](const vintrel::Clock*) {});
  agents_ = std::make_unique<AgentRegistry>(std::move(services));
  state_ = std::make_unique<HostState>(workspace_, *agents_);
}

// The managed state and the context last for one call, while handlers, runtime and state carry
// over, so successive calls in a test act on the same host.
ipc::Answer SessionCommandHandlersTest::call(std::string_view command, Json payload) {
  ipc::testing::GivenManagedState managed(state_.get());
  const ipc::DispatchContext context{handlers_, managed, runtime_};
  return ipc::testing::answer_of(context, runtime_, command, std::move(payload));
}

// A non-fatal expectation, since ASSERT macros need a void function: after an unexpected refusal
// the caller goes on with the error value as its result.
Json SessionCommandHandlersTest::ok(std::string_view command, Json payload) {
  const ipc::Answer answer = call(command, std::move(payload));
  EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
  return answer.value;
}

Json SessionCommandHandlersTest::failed(std::string_view command, Json payload) {
  const ipc::Answer answer = call(command, std::move(payload));
  EXPECT_FALSE(answer.ok) << command << ": " << answer.value;
  return answer.value;
}

// Each call creates a new session, so a loop over cases can take a fresh conversation of four
// messages every time.
std::string SessionCommandHandlersTest::two_turn_session(const fs::path& dir) {
  const Json meta =
      ok("session_create_project", Json{{"workingDir", dir.string()}, {"permissionMode", "plan"}});
  const std::string id = meta["id"].get<std::string>();
  const std::vector<Message> turns = {Message::user("one"), Message::assistant("r1", {}),
                                      Message::user("two"), Message::assistant("r2", {})};
  EXPECT_TRUE(store_->save_kernel_messages(id, dir.string(), turns));
  EXPECT_TRUE(store_->record_rewind_point(dir.string(), id, 1, 1, "one", 100));
  EXPECT_TRUE(store_->record_rewind_point(dir.string(), id, 2, 2, "two", 200));
  return id;
}

// The agent returned is idle; a test that needs a running turn calls `mark_turn_in_flight`
// afterwards.
std::shared_ptr<agent_runtime::testing::FakeAgent>
SessionCommandHandlersTest::install_agent(std::string_view id, const fs::path& dir) {
  auto agent = std::make_shared<agent_runtime::testing::FakeAgent>();
  const auto flags = agent_runtime::RunFlags::fresh();
  auto run = agent_runtime::AgentRun::with_flags(
      flags, std::make_unique<agent_runtime::testing::FakeRunSession>(agent, flags),
      session_settings::PermissionMode::AcceptEdits);
  run.working_dir = dir;
  agents_->install_run(id, std::move(run));
  return agent;
}

// Aims at the second turn: on a `two_turn_session`, a conversation rewind gives back the prompt
// "two" and keeps the first two messages.
Json SessionCommandHandlersTest::rewind_args(const fs::path& dir, std::string_view id,
                                             std::string_view scope) {
  return Json{{"workingDir", dir.string()}, {"sessionId", id}, {"displayIndex", 2},
              {"userOrdinal", 2},           {"scope", scope},  {"conflictConfirmed", false}};
}

}  // namespace kelvane::session_commands::testing
