// The fixture of the session command tests: the real dispatcher over the program's handlers, the
// real session database, project registry and agent registry of the case's own HOME, and the
// application events the session commands record. Its bodies are compiled once, in
// session_commands_fixture.cpp, for every source that shares it.
//
//   TEST_F(SessionCommandHandlersTest, Creates) {
//     const Json meta = ok("session_create_project", Json{{"workingDir", dir}, ...});
//   }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/agent_runtime/agent_registry.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/lib/ipc/invocation.h"
#include "app/sessions/session_service.h"
#include "app/workspace/workspace_service.h"
#include "engine/toolkit/json.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/app/lib/commands/telemetry/recording_ui_events.h"
#include "tests/support/ipc_calls.h"

namespace kelvane::session_commands::testing {

namespace fs = std::filesystem;
using agent_runtime::AgentRegistry;
using vintrel::json::Json;

using telemetry_commands::testing::RecordedEvent;
using telemetry_commands::testing::RecordingUiEvents;

// The host's state as the commands find it, over the case's workspace and agent registry.
class HostState;

class SessionCommandHandlersTest : public agent_runtime::testing::RegistryTest {
 protected:
  SessionCommandHandlersTest();
  ~SessionCommandHandlersTest() override;

  void SetUp() override;

  ipc::Answer call(std::string_view command, Json payload);
  Json ok(std::string_view command, Json payload);
  Json failed(std::string_view command, Json payload);

  // A project session in `dir` with two finished turns and their conversation-only points.
  std::string two_turn_session(const fs::path& dir);

  std::shared_ptr<agent_runtime::testing::FakeAgent> install_agent(std::string_view id,
                                                                   const fs::path& dir);

  static Json rewind_args(const fs::path& dir, std::string_view id, std::string_view scope);

  std::shared_ptr<RecordingUiEvents> events_ = std::make_shared<RecordingUiEvents>();
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
  std::shared_ptr<workspace::WorkspaceService> workspace_;
  std::shared_ptr<const sessions::SessionService> store_;
  std::unique_ptr<AgentRegistry> agents_;
  std::unique_ptr<HostState> state_;
};

}  // namespace kelvane::session_commands::testing
