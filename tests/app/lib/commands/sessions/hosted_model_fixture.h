// The fixture of the session command tests that reach a model, called through the dispatcher: the
// case's own HOME (no engine home of the machine's), the headless platform behind the application
// handle (it records the events sent to the windows), and the hosted model slot of a fake slot
// store whose model service is a loopback server speaking the OpenAI-compatible stream.
//
//   class MyTest : public session_commands::testing::HostedModelCommandsTest {};
//   TEST_F(MyTest, Answers) {
//     model_.push(kelvane::testing::says(kDraftAnswer));
//     EXPECT_TRUE(call("session_continuity_preview", args).ok);
//   }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/lib/ipc/handler_registry.h"
#include "app/platform/headless_platform.h"
#include "engine/toolkit/json.h"
#include "tests/support/fake_sorbel.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openai_stream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell_handles.h"
#include "tests/support/shell_view.h"
#include "tests/support/temp_dir.h"

namespace kelvane::session_commands::testing {

// The semantic layer's answer in its line protocol, escaped for a JSON string.
inline constexpr std::string_view kDraftAnswer =
    "OBJECTIVE: 修复登录\\nDECISION: 用 sqlite\\nLOOP: high|推送分支\\nDRIFT: 测试未跑";
// An answer whose number occurs nowhere in the session: refused by the local check.
inline constexpr std::string_view kInventedAnswer = "OBJECTIVE: 合入 PR 987654";

// Public, so that the tables of cases may read the case's folders.
class HostedModelCommandsTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto workspace = workspace::WorkspaceService::new_default();
    ASSERT_TRUE(workspace) << workspace.error().display();
    state_ = std::make_unique<kelvane::testing::ShellView>(*workspace);
    managed_ = std::make_unique<ipc::testing::GivenManagedState>(state_.get(), &handle_);
    sorbel::ResolvedSorbel slot;
    slot.base_url = model_.url("/v1");
    slot.api_key = "sk-hosted";
    state_->sorbel.slot = slot;
  }

  // The reference of the Claude Code session at `session_file_` (the test writes it).
  vintrel::json::Json source_ref() const {
    return vintrel::json::Json{{"tool", "claude"},
                               {"source_path", session_file_.string()},
                               {"session_id", "s1"},
                               {"role", "main"},
                               {"project_hint", nullptr}};
  }

  ipc::Answer call(std::string_view command, vintrel::json::Json arguments) {
    const ipc::DispatchContext context{handlers_, *managed_, runtime_};
    return ipc::testing::answer_of(context, runtime_, command, std::move(arguments));
  }

  kelvane::testing::TempDir dir_;
  kelvane::testing::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  kelvane::testing::ScopedEnv vintrel_home_{"VINTREL_HOME", std::nullopt};
  const std::filesystem::path session_file_ = dir_.path() / "home/.claude/projects/p/s1.jsonl";
  kelvane::testing::LoopbackHttpServer model_;
  platform::HeadlessPlatform platform_;
  context::AppConfig config_;  // no window templates
  kelvane::testing::PlatformHandleOver handle_{platform_, config_};
  std::unique_ptr<kelvane::testing::ShellView> state_;
  std::unique_ptr<ipc::testing::GivenManagedState> managed_;
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
};

}  // namespace kelvane::session_commands::testing
