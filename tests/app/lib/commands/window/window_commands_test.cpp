// The window, path and data-reset commands through the dispatcher, on the headless platform with
// real files in the case's own HOME.
#include "app/lib/commands/window/window_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_home/app_home.h"
#include "app/lib/ipc/arguments.h"
#include "app/platform/app_handle.h"
#include "app/platform/headless_platform.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell_handles.h"
#include "tests/support/temp_dir.h"

namespace kelvane::window_commands {
namespace {

namespace stdfs = std::filesystem;
using ipc::testing::Answers;
using platform::HeadlessPlatform;
using testing::ScopedEnv;
using testing::TempDir;
using vintrel::json::Json;
using OpenKind = HeadlessPlatform::OpenKind;

// Sends window, path and reset commands through the dispatcher and checks what the headless
// platform recorded: opened paths, dialogs, restart requests and window state. `call` dispatches,
// drains the queued runtime and returns the one answer; `ok` and `failed` add the expected outcome
// and hand back its value. HOME points into a temporary folder, so the data folder that the
// commands open or delete belongs to the case. The platform's records grow during a test, so later
// checks compare counts or look at the last entry.
class WindowCommandsTest : public ::testing::Test {
 protected:
  // Two windows exist so that a command's effect on its caller can be told from an effect on
  // "main". The session window starts without a minimize button, which the minimize test needs in
  // order to see a change.
  WindowCommandsTest() {
    register_window_commands(handlers_);
    config_.windows.push_back(context::main_window_config());
    EXPECT_TRUE(platform_.create_window(context::main_window_config()));
    context::WindowConfig session = context::main_window_config();
    session.label = "session-1";
    session.minimizable = false;
    EXPECT_TRUE(platform_.create_window(session));
    stdfs::create_directories(home_);
  }

  ipc::Answer call(std::string_view command, Json args, std::string_view window = "main") {
    auto answers = std::make_shared<Answers>();
    EXPECT_TRUE(ipc::command_dispatcher(
        context_, ipc::testing::invocation(command, std::move(args), answers,
                                           platform_.calling_window(window))));
    // The handler's work waits in the queue, so no answer can be expected until it has been run.
    runtime_.run_all();
    EXPECT_EQ(answers->received.size(), 1U) << command;
    // A missing answer has already failed the check above; the empty one avoids indexing an empty
    // list and lets the test go on to report it.
    return answers->received.empty() ? ipc::Answer{} : answers->received[0];
  }
  Json failed(std::string_view command, Json args = Json::object()) {
    const ipc::Answer answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << ": " << vintrel::json::dump(answer.value);
    return answer.value;
  }
  Json ok(std::string_view command, Json args = Json::object(), std::string_view window = "main") {
    const ipc::Answer answer = call(command, std::move(args), window);
    EXPECT_TRUE(answer.ok) << command << ": " << vintrel::json::dump(answer.value);
    return answer.value;
  }

  TempDir dir_;
  const stdfs::path home_ = dir_.path() / "home";
  // Declared after `home_`, whose value it uses, and before the platform, configuration and
  // handlers, so HOME is already redirected when those are built.
  ScopedEnv home_env_{"HOME", home_.string()};
  HeadlessPlatform platform_;
  context::AppConfig config_;
  kelvane::testing::PlatformHandleOver handle_{platform_, config_};
  ipc::testing::GivenManagedState managed_{nullptr, &handle_};
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
  const ipc::DispatchContext context_{handlers_, managed_, runtime_};
};

TEST_F(WindowCommandsTest, ADeliverableOpensOrIsShownInTheFileManager) {
  const stdfs::path report = dir_.write("out/Report.PDF", "%PDF");
  const stdfs::path log = dir_.write("out/notes.log", "x");
  const stdfs::path bare = dir_.write("out/README", "x");
  const stdfs::path folder = dir_.path() / "out";
  stdfs::create_directory_symlink(folder, dir_.path() / "link");
  struct Case {
    std::string_view name;
    std::string path;
    OpenKind kind;
    stdfs::path opened;
  };
  // The first path is padded with blanks and a newline and must be trimmed. Folders and listed
  // document types open directly; other files are shown in the file manager.
  const Case cases[] = {
      {"a document, extension in capitals", "  " + report.string() + "\n", OpenKind::Open, report},
      {"a log file", log.string(), OpenKind::Reveal, log},
      {"a file without extension", bare.string(), OpenKind::Reveal, bare},
      {"a folder", folder.string(), OpenKind::Open, folder},
      {"a link to a folder opens its target", (dir_.path() / "link").string(), OpenKind::Open,
       folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok("deliverable_open_path", Json{{"path", c.path}}), nullptr);
    ASSERT_FALSE(platform_.opened().empty());
    EXPECT_EQ(platform_.opened().back().kind, c.kind);
    // Both sides are resolved paths: the link case must report the real folder, and the temporary
    // folder may itself be reached through a link.
    EXPECT_EQ(platform_.opened().back().path, stdfs::canonical(c.opened).string());
  }
  // Remembers the count so that the two refusals below can be shown to have opened nothing.
  const std::size_t opened = platform_.opened().size();
  EXPECT_EQ(failed("deliverable_open_path", Json{{"path", " \t "}}), "路径为空");
  const std::string missing = (dir_.path() / "gone.pdf").string();
  EXPECT_EQ(failed("deliverable_open_path", Json{{"path", "  " + missing + "  "}}),
            "文件不存在或无法访问：" + missing);
  EXPECT_EQ(platform_.opened().size(), opened);
}

TEST(DeliverableExtensionsTest, TheListIsComparedInLowerCase) {
  for (std::string_view extension : {"pdf", "PDF", "Docx", "7z", "gz", "heic"}) {
    EXPECT_TRUE(opens_directly(extension)) << extension;
  }
  // The extension is taken exactly as given, without a dot and without trimming: "gz" is listed,
  // yet "tar.gz" and "pdf " are not. A caller has to pass just the last part of the name.
  for (std::string_view extension : {"", "log", "exe", "tar.gz", "pdf "}) {
    EXPECT_FALSE(opens_directly(extension)) << extension;
  }
}

TEST_F(WindowCommandsTest, TheCallingWindowIsMinimizedAndKeepsItsMinimizeButton) {
  EXPECT_EQ(ok("minimize_main_window", Json::object(), "session-1"), nullptr);
  EXPECT_TRUE(platform_.window("session-1")->minimized);
  // The window was created with `minimizable` false, so the command has to switch it on and leave
  // it on. Despite the command's name, "main" stays untouched.
  EXPECT_TRUE(platform_.window("session-1")->minimizable);
  EXPECT_FALSE(platform_.window("main")->minimized);
}

TEST_F(WindowCommandsTest, TheBorderSwitchNeedsItsArgumentAndChangesNothing) {
  EXPECT_EQ(failed("window_border_color_set"),
            ipc::invalid_args_text("window_border_color_set", "dark",
                                   "command window_border_color_set missing required key dark"));
  EXPECT_EQ(ok("window_border_color_set", Json{{"dark", true}}), nullptr);
}

TEST_F(WindowCommandsTest, TheDataFolderIsCreatedBeforeItIsOpened) {
  const stdfs::path data = app_home::app_data_dir();
  // The fixture creates the home folder and nothing below it; were the data folder there already,
  // its existence afterwards would prove nothing.
  ASSERT_FALSE(stdfs::exists(data));
  EXPECT_EQ(ok("app_data_open"), nullptr);
  EXPECT_TRUE(stdfs::is_directory(data));
  ASSERT_EQ(platform_.opened().size(), 1U);
  EXPECT_EQ(platform_.opened()[0].kind, OpenKind::Open);
  EXPECT_EQ(platform_.opened()[0].path, data.string());
}

TEST_F(WindowCommandsTest, ACancelledResetChangesNothing) {
  const stdfs::path kept = dir_.write("home/.config/kelvane/kelvane.db", "rows");
  // Dialogs on the headless platform count as declined until `confirm_dialogs(true)` is called,
  // which this test leaves out.
  EXPECT_EQ(failed("reset_app_data"), "用户已取消");
  EXPECT_TRUE(stdfs::exists(kept));
  ASSERT_EQ(platform_.dialogs().size(), 1U);
  const platform::MessageDialog asked = platform_.dialogs()[0];
  EXPECT_EQ(asked.title, "清空 Kelvane 数据");
  EXPECT_EQ(asked.message,
            "将清空全部本地数据（登录、会话、密钥、设置）并重启，且不可恢复。确认继续？");
  EXPECT_EQ(asked.kind, platform::DialogKind::Warning);
  EXPECT_EQ(asked.buttons, platform::DialogButtons::OkCancel);
  EXPECT_EQ(platform_.restart_requests(), 0);
}

// A confirmed reset removes the data folder, and nothing a link in it points at, then restarts;
// the headless platform refuses the restart and that refusal is the answer.
TEST_F(WindowCommandsTest, AConfirmedResetRemovesTheDataFolderWithoutFollowingLinks) {
  // Lies beside the home folder, so a change to it could come only from following one of the two
  // links made below.
  const stdfs::path outside = dir_.write("precious/notes.txt", "keep");
  dir_.write("home/.config/kelvane/sessions/a/b.json", "{}");
  dir_.write("home/.config/kelvane/logs/exit.log", "x");
  const stdfs::path data = app_home::app_data_dir();
  // The parent folder `sessions` exists because of the write above; a link cannot be created in a
  // missing folder.
  stdfs::create_directory_symlink(outside.parent_path(), data / "sessions" / "linked");
  stdfs::create_symlink(outside, data / "file-link");
  platform_.confirm_dialogs(true);

  // The restart comes last, so its refusal is answered although the data is already gone.
  EXPECT_EQ(failed("reset_app_data"), platform::kHeadlessNoRestart);
  // `symlink_status` looks at the entry itself, so even a dangling link left in the folder's place
  // would be noticed.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(data)));
  EXPECT_EQ(testing::read_file(outside), "keep");
  EXPECT_EQ(platform_.restart_requests(), 1);

  // Without a data folder there is nothing to remove: the restart follows at once.
  EXPECT_EQ(failed("reset_app_data"), platform::kHeadlessNoRestart);
  EXPECT_EQ(platform_.restart_requests(), 2);
}

TEST(RemoveTreeTest, ALinkInTheFoldersPlaceGoesAloneAndAMissingPathIsNoError) {
  TempDir dir;
  const stdfs::path target = dir.write("real/kept.txt", "keep");
  // Here the path to remove is itself a link, unlike the reset test, where the links lie inside
  // the folder. The link has to go while its target keeps its file.
  stdfs::create_directory_symlink(target.parent_path(), dir.path() / "data");
  ASSERT_TRUE(remove_tree_no_follow(dir.path() / "data"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir.path() / "data")));
  EXPECT_TRUE(stdfs::exists(target));
  EXPECT_TRUE(remove_tree_no_follow(dir.path() / "never-there"));
}

}  // namespace
}  // namespace kelvane::window_commands
