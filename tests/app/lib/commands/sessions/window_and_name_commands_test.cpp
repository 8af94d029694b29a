// A session's own window and its automatic title through the dispatcher: the real session store
// of the case's own HOME, the headless platform, and a hosted slot (a fake slot store) whose model
// service is a loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/platform/app_handle.h"
#include "app/platform/headless_platform.h"
#include "app/sessions/session_service.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/kernel/message.h"
#include "tests/support/fake_sorbel.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openai_stream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_sorbel_origin.h"
#include "tests/support/shell_handles.h"
#include "tests/support/shell_view.h"
#include "tests/support/temp_dir.h"

namespace kelvane::session_commands {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ShellView;
using kelvane::testing::TempDir;
using vintrel::json::Json;

// Holds a host with just the window and naming commands registered. Tests store a session through
// `sessions_`, send a command with `call`, and look at the store, the fake slots or the platform
// for its effect.
class WindowAndNameCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(project_);
    // `sessions_` was already constructed with a path inside this folder, so the folder has to
    // exist before a test stores anything.
    stdfs::create_directories(app_home::app_data_dir());
    register_window_and_name_commands(handlers_);
    auto workspace = workspace::WorkspaceService::new_default();
    ASSERT_TRUE(workspace) << workspace.error().display();
    state_ = std::make_unique<ShellView>(*workspace);
    // Keeps plain pointers to the state and the handle; both are declared before `managed_` and so
    // are destroyed after it.
    managed_ = std::make_unique<ipc::testing::GivenManagedState>(state_.get(), &handle_);
  }

  ipc::Answer call(std::string_view command, Json args) {
    const ipc::DispatchContext context{handlers_, *managed_, runtime_};
    return ipc::testing::answer_of(context, runtime_, command, std::move(args));
  }

  TempDir dir_;
  // Declaration order matters here: `dir_` must exist before HOME can point into it, and HOME must
  // be set before `sessions_` asks for the application's data folder. Moved below `sessions_`,
  // this line would let the store use the HOME of the machine.
  ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv vintrel_home_{"VINTREL_HOME", std::nullopt};
  const stdfs::path project_ = dir_.path() / "project";
  sessions::SessionService sessions_{app_home::app_data_dir() / "kelvane.db"};
  platform::HeadlessPlatform platform_;
  context::AppConfig config_;  // no window templates
  kelvane::testing::PlatformHandleOver handle_{platform_, config_};
  std::unique_ptr<ShellView> state_;
  std::unique_ptr<ipc::testing::GivenManagedState> managed_;
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
};

// The command answers before the title exists; the job that names the session is the state's,
// and the name is stored once it has run.
TEST_F(WindowAndNameCommandsTest, AutomaticNamingAnswersAtOnceAndTheJobRenamesTheSession) {
  kelvane::testing::LoopbackHttpServer model;
  // The reply is queued before the command is sent, since the naming job may ask for it at any
  // moment after that.
  model.push(kelvane::testing::says("解析器修复"));
  sorbel::ResolvedSorbel slot;
  slot.base_url = model.url("/v1");
  slot.api_key = "sk-hosted";
  state_->sorbel.slot = slot;
  auto created = sessions_.create(project_.string(), std::nullopt,
                                  session_settings::PermissionMode::AcceptEdits, std::nullopt);
  ASSERT_TRUE(created) << created.error().display();
  const std::vector<vintrel::kernel::Message> turn = {
      vintrel::kernel::Message::user("修复解析器的崩溃"),
      vintrel::kernel::Message::assistant("已修好。", {})};
  // The command's arguments carry only the folder and the id, so the turn to be named must already
  // be in the store.
  ASSERT_TRUE(sessions_.save_kernel_messages(created->id, created->working_dir, turn));

  const ipc::Answer answer = call(
      "session_auto_name", Json{{"workingDir", created->working_dir}, {"sessionId", created->id}});
  EXPECT_TRUE(answer.ok) << vintrel::json::dump(answer.value);
  // Success carries no title: the answer is null, and the name has to be read from the store
  // later.
  EXPECT_EQ(answer.value, nullptr);
  // The job may still be running when the command has answered; loading the session without this
  // wait could find the old name.
  state_->jobs.wait_idle();
  EXPECT_EQ(sessions_.load("", created->id)->name, "解析器修复");
  ASSERT_EQ(state_->sorbel.resolutions.size(), 1U);
  // Naming asks for a model by its name and leaves the slot open, so the choice of slot is up to
  // the resolution.
  EXPECT_EQ(state_->sorbel.resolutions[0].model, "deepseek-v4-flash");
  EXPECT_EQ(state_->sorbel.resolutions[0].slot, std::nullopt);

  // Without a hosted slot the resolution's text is the answer and no job starts.
  state_->sorbel.slot.reset();
  const ipc::Answer refused = call(
      "session_auto_name", Json{{"workingDir", created->working_dir}, {"sessionId", created->id}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, sorbel::kNoHostedSlot);
  // Still the single request of the first call: the refused one never reached the model service.
  EXPECT_EQ(model.requests().size(), 1U);
}

// After a login the free slot holds the account's key: the title comes from the hosted model
// through that slot, at the free slot's base.
TEST_F(WindowAndNameCommandsTest, ASignedInFreeSlotNamesTheSession) {
  kelvane::testing::LoopbackHttpServer model;
  // Sends the free slot's traffic to the loopback server. It takes the server's address, so
  // `model` has to be declared first; it is also destroyed last.
  kelvane::testing::ScopedSorbelOrigin origin(model.url(""));
  model.push(kelvane::testing::says("登录后的标题"));
  // A stored slot service on a file of the case's own folder, in place of the fake slot that the
  // test above fills in.
  auto slots = sorbel::StoredSorbelService::open(dir_.path() / "sorbel.json");
  ASSERT_TRUE(slots) << slots.error();
  ASSERT_TRUE((*slots)->save_free("sk-free-0001", {"deepseek-v4-flash", "glm-5"}, std::nullopt));
  // A borrowed pointer to an object owned by the local `slots`, which is gone before the fixture's
  // `state_` is.
  state_->stored_slots = slots->get();
  auto created = sessions_.create(project_.string(), std::nullopt,
                                  session_settings::PermissionMode::AcceptEdits, std::nullopt);
  ASSERT_TRUE(created) << created.error().display();
  const std::vector<vintrel::kernel::Message> turn = {
      vintrel::kernel::Message::user("登录"), vintrel::kernel::Message::assistant("好。", {})};
  ASSERT_TRUE(sessions_.save_kernel_messages(created->id, created->working_dir, turn));

  const ipc::Answer answer = call(
      "session_auto_name", Json{{"workingDir", created->working_dir}, {"sessionId", created->id}});
  ASSERT_TRUE(answer.ok) << vintrel::json::dump(answer.value);
  // Besides making the title readable, the wait ensures that no naming job is still using `slots`
  // when the test ends.
  state_->jobs.wait_idle();
  EXPECT_EQ(sessions_.load("", created->id)->name, "登录后的标题");
  // Fatal on purpose: the lines below index the first request, which would be out of range if none
  // had arrived.
  ASSERT_EQ(model.requests().size(), 1U);
  // The path shows which base was used: the free slot adds "/coding/v1" to the origin, while the
  // hosted slot of the test above is given a base ending in "/v1".
  EXPECT_EQ(model.requests()[0].target, "/coding/v1/chat/completions");
  EXPECT_EQ(model.requests()[0].header("authorization"), "Bearer sk-free-0001");
  // Cleared before `slots` is destroyed, so that the state is not left with a dangling pointer
  // during the fixture's teardown.
  state_->stored_slots = nullptr;
}

// The session itself is valid and stored; what is missing is the window configuration, as
// `config_` holds no templates to build a new window from.
TEST_F(WindowAndNameCommandsTest, ASessionWindowNeedsTheMainWindowsTemplate) {
  auto created = sessions_.create(project_.string(), std::nullopt,
                                  session_settings::PermissionMode::AcceptEdits, std::nullopt);
  ASSERT_TRUE(created);
  const ipc::Answer answer =
      call("session_open_in_new_window",
           Json{{"workingDir", created->working_dir}, {"sessionId", created->id}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "main window config not found");
  // The refusal comes before any window is made, so the platform has none to list.
  EXPECT_TRUE(platform_.window_labels().empty());
}

}  // namespace
}  // namespace kelvane::session_commands
