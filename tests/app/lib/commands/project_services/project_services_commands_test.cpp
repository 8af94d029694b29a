// The attachment, drop, picker and avatar commands through the dispatcher, on the headless
// platform with real files in the case's own folders.
#include "app/lib/commands/project_services/project_services_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/platform/app_handle.h"
#include "app/platform/headless_platform.h"
#include "engine/toolkit/base64.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::project_services {
namespace {

namespace stdfs = std::filesystem;
using ipc::testing::Answers;
using platform::HeadlessPlatform;
using testing::ScopedEnv;
using testing::TempDir;
using vintrel::json::Json;

// Drives the attachment, picker and avatar commands by name and checks both the answer and what
// reached the disk. Each case goes through call(), which dispatches one invocation, runs the
// queued work and returns the one answer. The cases share nothing, because gtest builds a new
// fixture, with its own folder and platform, for each. Member order matters: the environment
// variable takes its value from the folder, and the dispatch context is built from the three
// members above it.
class ProjectServicesCommandsTest : public ::testing::Test {
 protected:
  ProjectServicesCommandsTest() {
    register_project_services_commands(handlers_);
    workspace_commands::register_file_commands(handlers_);
    // call() asks platform_ for the window "main" when from_window is set, so a window is created
    // before any case runs.
    EXPECT_TRUE(platform_.create_window(context::main_window_config()));
  }

  ipc::Answer call(std::string_view command, ipc::Payload payload,
                   std::vector<ipc::Header> headers = {}, bool from_window = false) {
    auto answers = std::make_shared<Answers>();
    ipc::Invocation invocation =
        ipc::testing::invocation(command, std::move(payload), answers,
                                 from_window ? platform_.calling_window("main") : nullptr);
    invocation.headers = std::move(headers);
    EXPECT_TRUE(ipc::command_dispatcher(context_, std::move(invocation)));
    // The work queued on runtime_ runs here, on the test's thread, so the answer is looked for
    // only after this.
    runtime_.run_all();
    EXPECT_EQ(answers->received.size(), 1U) << command;
    // EXPECT_EQ does not stop the function, so an empty list has to be handled before the first
    // element is read.
    return answers->received.empty() ? ipc::Answer{} : answers->received[0];
  }

  // Declared before runtime_dir_, whose initialiser reads its path. Destruction runs the other
  // way, so the folder outlives the variable that points into it.
  TempDir dir_;
  // Where the drops folder goes in these tests.
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", dir_.path().string()};
  HeadlessPlatform platform_;
  ipc::testing::GivenManagedState managed_{nullptr};
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
  const ipc::DispatchContext context_{handlers_, managed_, runtime_};
};

TEST_F(ProjectServicesCommandsTest, ADroppedFileIsStagedFromTheRawBodyUnderItsHeaderName) {
  const ipc::Answer answer =
      call("stage_dropped_attachment", ipc::RawBody{"png bytes"},
           {{"X-Kelvane-File-Name", vintrel::base64::encode("桌面/截图.png")}});
  ASSERT_TRUE(answer.ok) << vintrel::json::dump(answer.value);
  const stdfs::path staged(answer.value.get<std::string>());
  // The header named "桌面/截图.png", but the file lies directly in the drops folder: only the last
  // part of the name is kept, behind a prefix that ends in an underscore.
  EXPECT_EQ(staged.parent_path(), dir_.path() / "kelvane-drops");
  EXPECT_TRUE(staged.filename().string().ends_with("_截图.png")) << staged;
  EXPECT_EQ(testing::read_file(staged), "png bytes");
}

TEST_F(ProjectServicesCommandsTest, ADropNeedsItsNameHeaderAndRawBytes) {
  const ipc::Header good{"x-kelvane-file-name", vintrel::base64::encode("a.txt")};
  struct Case {
    std::string_view name;
    ipc::Payload payload;
    std::vector<ipc::Header> headers;
    std::string_view error;
  };
  // Each case spoils one thing and keeps the other valid, so the error can be pinned to it.
  // "a.txt" fails as base64 because the dot is outside that alphabet. The lower-case header is
  // found just like the mixed-case one in the test above.
  const Case cases[] = {
      {"no header", ipc::RawBody{"a"}, {}, "缺少文件名"},
      {"a header that is not base64", ipc::RawBody{"a"}, {{good.name, "a.txt"}}, "文件名编码无效"},
      {"a JSON body", Json{{"bytes", "a"}}, {good}, "附件内容须以二进制流传输"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ipc::Answer answer = call("stage_dropped_attachment", c.payload, c.headers);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  // Checked once after all three refusals: none of them got as far as creating the folder.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "kelvane-drops"));
}

TEST_F(ProjectServicesCommandsTest, APreparedDocumentIsCopiedIntoTheProject) {
  const stdfs::path project = dir_.path() / "project";
  stdfs::create_directories(project);
  const stdfs::path source = dir_.write("elsewhere/notes.md", "# notes");
  const ipc::Answer answer =
      call("prepare_attachment", Json{{"sourcePath", source.string()}, {"projectPath", project}});
  ASSERT_TRUE(answer.ok) << vintrel::json::dump(answer.value);
  // The answer gives the path relative to the project, while the copy is read back through the
  // full path.
  EXPECT_EQ(answer.value["relative_path"], "attachments/notes.md");
  EXPECT_EQ(testing::read_file(project / "attachments" / "notes.md"), "# notes");

  const ipc::Answer missing =
      call("prepare_attachment", Json{{"sourcePath", "/no/such/file"}, {"projectPath", project}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "源路径不存在：/no/such/file");
}

TEST_F(ProjectServicesCommandsTest, AnAvatarAddressIsCheckedBeforeAnyRequest) {
  struct Case {
    std::string_view url;
    std::string_view error;
  };
  // The cases follow the order of the checks. Two blanks count as empty, the second address fails
  // on its scheme alone, and the third has the right scheme and is refused for its loopback host.
  const Case cases[] = {
      {"  ", "头像地址为空"},
      {"http://cdn.example.com/a.png", "头像地址必须是 https"},
      {"https://127.0.0.1:1/a.png", "头像地址指向内网/受限地址，已拒绝"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ipc::Answer answer = call("fetch_avatar", Json{{"url", c.url}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
}

TEST_F(ProjectServicesCommandsTest, ThePickerAnswersThePickedPathsOrNull) {
  struct Case {
    std::string_view name;
    std::vector<std::string> picked;
    Json answer;
  };
  // An empty pick stands for a cancelled chooser and must come back as null, not as an empty
  // array.
  const Case cases[] = {
      {"files and a folder",
       {"/home/ada/a.png", "/home/ada/docs"},
       Json::array({"/home/ada/a.png", "/home/ada/docs"})},
      {"cancelled", {}, Json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.answer_file_choosers(c.picked);
    // The picker is the one command here that is called from a window; the other cases pass a null
    // one.
    const ipc::Answer answer = call("attachment_pick_paths", Json::object(), {}, true);
    ASSERT_TRUE(answer.ok) << vintrel::json::dump(answer.value);
    EXPECT_EQ(answer.value, c.answer);
  }
  const std::vector<platform::FileDialog> dialogs = platform_.file_dialogs();
  // One chooser per case, two in all. The assertion also guards the indexing below.
  ASSERT_EQ(dialogs.size(), 2U);
  EXPECT_EQ(dialogs[0].title, "选择附件");
  EXPECT_TRUE(dialogs[0].files_and_folders);
  EXPECT_TRUE(dialogs[0].multiple);
  EXPECT_TRUE(dialogs[0].create_folders);
}

}  // namespace
}  // namespace kelvane::project_services
