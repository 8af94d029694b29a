/*
 * Checks the shell commands a page can send: the open and save dialogs, restart, and showing files
 * in the file manager. Option parsing and the shape of the answer are tested as plain functions.
 * The remaining tests send an invocation through ShellPlugins::handle, whose resolver writes into
 * an Answered, and then compare that answer with what the headless platform recorded. Reading both
 * sides shows that a refused command was answered and also never reached the platform.
 */
#include "app/lib/gui/shell_plugins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/ipc/command_dispatcher.h"
#include "app/platform/headless_platform.h"
#include "app/platform/save_choices.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

using platform::FileDialog;
using platform::HeadlessPlatform;
using vintrel::json::Json;

TEST(ShellPluginsTest, TheOpenDialogsOptionsAreReadOrRefused) {
  struct Case {
    std::string_view name;
    Json args;
    std::optional<FileDialog> dialog;  // none: refused
    std::string_view error;
  };
  // FileDialog lists title, folder and multiple in that order, so {"", false, true} is an untitled
  // choice of several files. Missing and null options both mean the defaults, whereas a value of
  // the wrong type is refused with a text that names the option. The defaultPath in the folder
  // case is accepted without an error.
  const Case cases[] = {
      {"no options", Json::object(), FileDialog{}, ""},
      {"null options", Json{{"options", nullptr}}, FileDialog{}, ""},
      {"a folder with a title",
       Json{{"options", {{"directory", true}, {"title", "选择文件夹"}, {"defaultPath", "/x"}}}},
       FileDialog{"选择文件夹", true, false}, ""},
      {"several files", Json{{"options", {{"multiple", true}}}}, FileDialog{"", false, true}, ""},
      {"options not an object", Json{{"options", "dir"}}, std::nullopt,
       "dialog options must be an object"},
      {"a flag given as a text", Json{{"options", {{"directory", "yes"}}}}, std::nullopt,
       "dialog option directory must be a boolean"},
      {"a title given as a number", Json{{"options", {{"title", 3}}}}, std::nullopt,
       "dialog option title must be a string"},
      {"arguments not an object", Json::array(), std::nullopt,
       "dialog arguments must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto parsed = parse_open_dialog(c.args);
    // A case without a dialog expects a refusal; it ends here because a failed result has no
    // parsed value to compare.
    if (!c.dialog) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->title, c.dialog->title);
    EXPECT_EQ(parsed->folder, c.dialog->folder);
    EXPECT_EQ(parsed->multiple, c.dialog->multiple);
  }
}

// The form of the answer follows what was asked for: a bare path for a single choice, a list when
// several were allowed. An empty choice is null for both, so a caller never gets an empty list.
TEST(ShellPluginsTest, TheAnswerIsNullAPathOrTheListOfPaths) {
  const FileDialog single{"", true, false};
  const FileDialog several{"", false, true};
  EXPECT_EQ(open_dialog_answer(single, {}), Json(nullptr));
  EXPECT_EQ(open_dialog_answer(several, {}), Json(nullptr));
  EXPECT_EQ(open_dialog_answer(single, {"/work/app"}), Json("/work/app"));
  EXPECT_EQ(open_dialog_answer(several, {"/a", "/b"}), Json::array({"/a", "/b"}));
}

// The optional separates "not answered yet" from "answered with null", which a cancelled dialog
// produces.
struct Answered {
  std::optional<ipc::Answer> answer;
};

// Builds an invocation whose resolver keeps a reference to the given Answered, so that object must
// live until the command has been answered.
ipc::Invocation call(std::string command, Json args, Answered& into) {
  ipc::Invocation invocation;
  invocation.command = std::move(command);
  invocation.payload = std::move(args);
  invocation.resolver =
      ipc::Resolver([&into](ipc::Answer answer) { into.answer = std::move(answer); });
  return invocation;
}

TEST(ShellPluginsTest, TheDialogRunsOnThePlatformAndOtherCommandsAreNotAvailable) {
  HeadlessPlatform platform;
  const context::CommandAuthority authority = context::CommandAuthority::builtin();
  const context::PackageInfo package = context::package_info().value();
  ShellPlugins plugins(platform, authority, package);

  Answered opened;
  plugins.handle(
      call("plugin:dialog|open", Json{{"options", {{"directory", true}, {"title", "T"}}}}, opened),
      {});
  ASSERT_TRUE(opened.answer);
  EXPECT_TRUE(opened.answer->ok);
  EXPECT_EQ(opened.answer->value, Json(nullptr));  // nobody chose anything
  // The size is asserted first because the next two lines index the list.
  ASSERT_EQ(platform.file_dialogs().size(), 1U);
  EXPECT_TRUE(platform.file_dialogs()[0].folder);
  EXPECT_EQ(platform.file_dialogs()[0].title, "T");

  Answered refused;
  // The options are a number, so parsing fails and the page gets an error answer.
  plugins.handle(call("plugin:dialog|open", Json{{"options", 5}}, refused), {});
  ASSERT_TRUE(refused.answer);
  EXPECT_FALSE(refused.answer->ok);
  // The count is still 1 from the first call: the refusal came before a dialog was opened.
  EXPECT_EQ(platform.file_dialogs().size(), 1U);

  Answered other;
  plugins.handle(call("plugin:dialog|message", Json::object(), other), {});
  ASSERT_TRUE(other.answer);
  EXPECT_FALSE(other.answer->ok);
  // An unknown command is also answered, with a text that names it, so the page's call does not
  // stay open.
  EXPECT_EQ(other.answer->value, Json(ipc::not_available_text("plugin:dialog|message")));
}

TEST(ShellPluginsTest, RestartAsksThePlatformAndAnswersItsRefusal) {
  HeadlessPlatform platform;
  const context::CommandAuthority authority = context::CommandAuthority::builtin();
  const context::PackageInfo package = context::package_info().value();
  ShellPlugins plugins(platform, authority, package);
  Answered restarted;
  plugins.handle(call("plugin:process|restart", Json::object(), restarted), {});
  // The request does reach the platform, which counts it and declines; its reason becomes the
  // error the page receives.
  EXPECT_EQ(platform.restart_requests(), 1);
  ASSERT_TRUE(restarted.answer);
  EXPECT_FALSE(restarted.answer->ok);
  EXPECT_EQ(restarted.answer->value, Json(std::string(platform::kHeadlessNoRestart)));
}

// The save dialog answers the path the user chose and grants it to one export; a cancelled
// dialog answers null and grants nothing.
TEST(ShellPluginsTest, TheSaveDialogGrantsThePathTheUserChose) {
  HeadlessPlatform platform;
  const context::CommandAuthority authority = context::CommandAuthority::builtin();
  const context::PackageInfo package = context::package_info().value();
  // Declared before the plugins that use it, so it is destroyed after them.
  platform::SaveChoices saves;
  ShellPlugins plugins(platform, authority, package, saves);
  const Json args{{"options", {{"title", "导出"}, {"defaultPath", "/home/u/对话.md"}}}};

  Answered cancelled;
  // No path has been prepared on the platform yet, which makes this dialog behave as one the user
  // closed.
  plugins.handle(call("plugin:dialog|save", args, cancelled), {});
  ASSERT_TRUE(cancelled.answer);
  EXPECT_TRUE(cancelled.answer->ok);
  EXPECT_EQ(cancelled.answer->value, Json(nullptr));

  platform.answer_save_dialogs("/home/u/导出/对话.md");
  Answered chosen;
  plugins.handle(call("plugin:dialog|save", args, chosen), {});
  ASSERT_TRUE(chosen.answer);
  EXPECT_EQ(chosen.answer->value, Json("/home/u/导出/对话.md"));
  // The cancelled dialog was shown as well, so the chosen one is the second entry, index 1.
  ASSERT_EQ(platform.save_dialogs().size(), 2U);
  EXPECT_EQ(platform.save_dialogs()[1].title, "导出");
  EXPECT_EQ(platform.save_dialogs()[1].default_path, "/home/u/对话.md");
  // A grant is used up by the first take, so the same path fails the second time. The suggested
  // defaultPath was never granted, since the user chose a different one.
  EXPECT_TRUE(saves.take("/home/u/导出/对话.md"));
  EXPECT_FALSE(saves.take("/home/u/导出/对话.md"));
  EXPECT_FALSE(saves.take("/home/u/对话.md"));

  Answered refused;
  plugins.handle(call("plugin:dialog|save", Json{{"options", {{"defaultPath", 3}}}}, refused), {});
  ASSERT_TRUE(refused.answer);
  EXPECT_FALSE(refused.answer->ok);
  EXPECT_EQ(refused.answer->value, "dialog option defaultPath must be a string");
  // Still the two dialogs from before: the bad option was refused without showing a third.
  EXPECT_EQ(platform.save_dialogs().size(), 2U);
}

TEST(ShellPluginsTest, RevealShowsExistingEntriesAndRefusesTheRestBeforeShowingAny) {
  HeadlessPlatform platform;
  const context::CommandAuthority authority = context::CommandAuthority::builtin();
  const context::PackageInfo package = context::package_info().value();
  ShellPlugins plugins(platform, authority, package);
  const testing::TempDir dir;
  // Paths come back with symbolic links resolved, so the expected ones are resolved too. The space
  // in the name shows that a path passes through unchanged.
  const std::string file = std::filesystem::canonical(dir.write("a b.txt", "x")).string();
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  // Points at the file above; revealing the link must show the file it leads to, not the link.
  const std::string link = (dir.path() / "link").string();
  std::filesystem::create_symlink(file, link);

  struct Case {
    std::string_view name;
    Json args;
    std::optional<std::string> error;  // none: shown
    std::vector<std::string> shown;
  };
  // The list {folder, link} is shown as {folder, file}, in the order given. In {file, gone} the
  // first entry is good, yet nothing may be shown: all entries are checked before the first is
  // revealed. The same holds for {file, 3}, where the wrong type comes second.
  const Case cases[] = {
      {"one path", Json{{"path", file}}, std::nullopt, {file}},
      {"a list of paths", Json{{"paths", {folder, link}}}, std::nullopt, {folder, file}},
      {"a relative path", Json{{"path", "a b.txt"}}, "not an absolute path: a b.txt", {}},
      {"a missing entry after a good one",
       Json{{"paths", {file, folder + "/gone"}}},
       "no such file or folder: " + folder + "/gone",
       {}},
      {"a list holding a number",
       Json{{"paths", {file, 3}}},
       "opener argument paths must be a string",
       {}},
      {"no path at all", Json::object(), "opener argument path must be a string", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The platform is shared by all cases and its list keeps growing, so each case looks only at
    // the entries added after this count.
    const std::size_t before = platform.opened().size();
    Answered answered;
    plugins.handle(call("plugin:opener|reveal_item_in_dir", c.args, answered), {});
    ASSERT_TRUE(answered.answer);
    EXPECT_EQ(answered.answer->ok, !c.error);
    if (c.error) {
      EXPECT_EQ(answered.answer->value, Json(*c.error));
    }
    std::vector<std::string> shown;
    for (std::size_t i = before; i < platform.opened().size(); ++i) {
      EXPECT_EQ(platform.opened()[i].kind, HeadlessPlatform::OpenKind::Reveal);
      shown.push_back(platform.opened()[i].path);
    }
    // Compared for refused cases too, where the expected list is empty.
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
}  // namespace kelvane::gui
