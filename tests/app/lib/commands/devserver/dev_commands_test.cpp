// The preview panel's commands through the dispatcher: which folders may run or serve a preview,
// what each command asks of the session's dev-server manager (a recording one), and the real
// probe and preview proxy on loopback.
#include "app/lib/commands/devserver/dev_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/devserver/dev_server.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/platform/app_handle.h"
#include "app/platform/headless_platform.h"
#include "app/preview_proxy/preview_proxy.h"
#include "app/preview_screenshot/preview_screenshot.h"
#include "tests/app/devserver/node_project.h"
#include "tests/app/lib/commands/devserver/recording_dev_server.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/shell_view.h"
#include "tests/support/temp_dir.h"

namespace kelvane::dev_commands {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::RecordingDevServer;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ShellView;
using kelvane::testing::TempDir;
using vintrel::json::Json;

class Managed final : public ipc::ManagedState {
 public:
  Managed(ipc::AppState* state, ipc::DevServer* dev) : state_(state), dev_(dev) {}
  ipc::AppState* app_state() override { return state_; }
  ipc::DevServer* dev_server() override { return dev_; }
  ipc::TerminalManager* terminal_manager() override { return nullptr; }
  ipc::AppHandle* app_handle() override { return nullptr; }

 private:
  ipc::AppState* state_;
  ipc::DevServer* dev_;
};

class DevCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_dev_commands(handlers_);
    auto workspace = workspace::WorkspaceService::new_default();
    ASSERT_TRUE(workspace) << workspace.error().display();
    state_ = std::make_unique<ShellView>(*workspace);
    managed_ = std::make_unique<Managed>(state_.get(), &dev_);
    // A session worktree: admitted without being an opened project.
    (void)dir_.write(".kelvane/worktrees/app/package.json", R"({"scripts":{"dev":"vite"}})");
    (void)dir_.write(".kelvane/worktrees/app/index.html", "<p>");
    (void)dir_.write(".kelvane/worktrees/app/other.html", "<p>");
    (void)dir_.write("elsewhere/index.html", "<p>");
  }

  ipc::Answer call(std::string_view command, Json args) {
    const ipc::DispatchContext context{handlers_, *managed_, runtime_};
    return ipc::testing::answer_of(context, runtime_, command, std::move(args));
  }

  [[nodiscard]] std::string app() const {
    return (dir_.path() / ".kelvane/worktrees/app").string();
  }
  [[nodiscard]] std::string general_root() const {
    return (dir_.path() / "home/Documents/kelvane-desktop/general-workspace").string();
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv vintrel_home_{"VINTREL_HOME", std::nullopt};
  RecordingDevServer dev_;
  std::unique_ptr<ShellView> state_;
  std::unique_ptr<Managed> managed_;
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
};

TEST_F(DevCommandsTest, PreviewFileAdmitsTheFolderThenPicksTheServer) {
  fs::create_directories(general_root());
  struct Case {
    std::string_view name;
    Json args;
    bool dev_process;
    Json answer;  // null, or the start of the error text
    std::vector<std::string> calls;
  };
  const std::string other = dir_.path() / "elsewhere";
  const Case cases[] = {
      {"a folder outside every place of work",
       {{"workingDir", other}, {"path", "index.html"}},
       false,
       std::string(kPreviewOutOfScope),
       {}},
      {"the general workspace's root",
       {{"workingDir", general_root()}, {"path", "index.html"}},
       false,
       std::string(kNothingToPreview),
       {}},
      {"a file that is not there",
       {{"workingDir", app()}, {"path", "gone.html"}},
       false,
       "预览文件不存在：",
       {}},
      {"the project's index starts its dev server",
       {{"workingDir", app()}, {"path", "index.html"}},
       false,
       nullptr,
       {"resend s1", "start s1 app"}},
      {"a starting dev server is kept",
       {{"workingDir", app()}, {"path", "index.html"}, {"force", false}},
       true,
       nullptr,
       {"resend s1"}},
      {"force restarts it",
       {{"workingDir", app()}, {"path", "index.html"}, {"force", true}},
       true,
       nullptr,
       {"start s1 app force"}},
      {"another page goes to the static server",
       {{"workingDir", app()}, {"path", "other.html"}},
       true,
       nullptr,
       {"static s1 app other.html"}},
      {"staticOnly serves even the index statically",
       {{"workingDir", app()}, {"path", "index.html"}, {"staticOnly", true}},
       true,
       nullptr,
       {"static s1 app index.html"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev_.calls.clear();
    dev_.dev_process = c.dev_process;
    Json args = c.args;
    args["sessionId"] = "s1";
    const ipc::Answer answer = call("dev_preview_file", args);
    if (c.answer.is_null()) {
      EXPECT_TRUE(answer.ok) << vintrel::json::dump(answer.value);
      EXPECT_EQ(answer.value, nullptr);
    } else {
      EXPECT_FALSE(answer.ok);
      ASSERT_TRUE(answer.value.is_string());
      EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.answer.get<std::string>()))
          << answer.value;
    }
    EXPECT_EQ(dev_.calls, c.calls);
  }
}

TEST_F(DevCommandsTest, RunAdmitsTheFolderAndStarts) {
  fs::create_directories(general_root());
  const std::string other = dir_.path() / "elsewhere";
  struct Case {
    std::string_view name;
    Json args;
    Json answer;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"outside", {{"workingDir", other}}, std::string(kRunOutOfScope), {}},
      {"the general root", {{"workingDir", general_root()}}, std::string(kNothingToPreview), {}},
      {"no force is no force", {{"workingDir", app()}}, nullptr, {"start s1 app"}},
      {"force", {{"workingDir", app()}, {"force", true}}, nullptr, {"start s1 app force"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev_.calls.clear();
    Json args = c.args;
    args["sessionId"] = "s1";
    const ipc::Answer answer = call("dev_run", args);
    EXPECT_EQ(answer.ok, c.answer.is_null());
    EXPECT_EQ(answer.value, c.answer);
    EXPECT_EQ(dev_.calls, c.calls);
  }

  // The refusals read in the interface language.
  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  EXPECT_EQ(call("dev_run", {{"sessionId", "s1"}, {"workingDir", other}}).value,
            "Dev scripts may run only inside an opened project or a chat's folder");
  EXPECT_EQ(call("dev_preview_file",
                 {{"sessionId", "s1"}, {"workingDir", general_root()}, {"path", "index.html"}})
                .value,
            "This chat has nothing to preview yet");
}

TEST_F(DevCommandsTest, CanPreviewAndProbe) {
  fs::create_directories(general_root());
  (void)dir_.write(std::string(general_root()) + "/index.html", "<p>");
  fs::create_directories(dir_.path() / "empty");
  struct Case {
    std::string_view command;
    Json args;
    bool answer;
  };
  preview_proxy::PreviewProxy listening;
  const std::string open_url = listening.url_for("http://127.0.0.1:9").value();
  const Case cases[] = {
      {"dev_can_preview", {{"workingDir", app()}}, true},
      {"dev_can_preview", {{"workingDir", (dir_.path() / "elsewhere").string()}}, true},
      {"dev_can_preview", {{"workingDir", (dir_.path() / "empty").string()}}, false},
      {"dev_can_preview", {{"workingDir", general_root()}}, false},
      {"dev_probe", {{"url", open_url}}, true},
      {"dev_probe",
       {{"url", "http://127.0.0.1:" + std::to_string(devserver::testing::free_port())}},
       false},
      {"dev_probe", {{"url", "not a url"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + vintrel::json::dump(c.args));
    const ipc::Answer answer = call(c.command, c.args);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
}

TEST_F(DevCommandsTest, StatusStopAndTheProxyAddress) {
  EXPECT_EQ(call("dev_status", {{"sessionId", "s9"}}).value, Json({{"status", "stopped"},
                                                                   {"url", nullptr},
                                                                   {"message", nullptr},
                                                                   {"cmd", nullptr},
                                                                   {"working_dir", nullptr},
                                                                   {"session_id", "s9"}}));
  EXPECT_EQ(call("dev_stop", {{"sessionId", "s9"}}).value, nullptr);
  EXPECT_EQ(dev_.calls, std::vector<std::string>{"stop s9"});

  const ipc::Answer blank = call("preview_proxy_url", {{"url", "   "}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, preview_proxy::kEmptyUrl);
  const ipc::Answer proxied = call("preview_proxy_url", {{"url", "http://127.0.0.1:5173/app/"}});
  ASSERT_TRUE(proxied.ok);
  const auto state = preview_proxy::shared_proxy().state();
  ASSERT_TRUE(state);
  EXPECT_EQ(proxied.value, "http://127.0.0.1:" + std::to_string(state->port) + "/app");
}

TEST_F(DevCommandsTest, ScreenshotsOfTheCallingWindow) {
  platform::HeadlessPlatform platform;
  ASSERT_TRUE(platform.create_window(context::main_window_config()));
  platform.answer_snapshots(platform::PngImage{"abc"});
  const auto window = std::make_shared<platform::PlatformWindow>(platform, "main");
  const auto shot = [&](std::string_view command, Json region) {
    auto answers = std::make_shared<ipc::testing::Answers>();
    const ipc::DispatchContext context{handlers_, *managed_, runtime_};
    EXPECT_TRUE(ipc::command_dispatcher(
        context, ipc::testing::invocation(command, std::move(region), answers, window)));
    runtime_.run_all();
    EXPECT_EQ(answers->received.size(), 1U);
    return answers->received.empty() ? ipc::Answer{} : answers->received.front();
  };
  const Json region{{"x", 0}, {"y", 0}, {"w", 3}, {"h", 2}};
  struct Case {
    std::string_view command;
    Json region;
    bool ok;
    Json answer;
  };
  const Case cases[] = {
      {"screenshot_preview_region", region, true, "YWJj"},
      {"screenshot_region", region, true, nullptr},
      {"screenshot_preview_region",
       {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 2}},
       false,
       preview_screenshot::kInvalidRegion},
      {"screenshot_region",
       {{"x", 0}, {"y", 0}, {"w", 3}, {"h", -2}},
       false,
       preview_screenshot::kInvalidRegion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + vintrel::json::dump(c.region));
    const ipc::Answer answer = shot(c.command, c.region);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
  ASSERT_TRUE(platform.clipboard());
  EXPECT_EQ(platform.clipboard()->bytes, "abc");

  platform.answer_snapshots(vintrel::Err(std::string("web process gone")));
  EXPECT_EQ(shot("screenshot_region", region).value, "web process gone");
}

}  // namespace
}  // namespace kelvane::dev_commands
