// The "open in" applications of a desktop of the test's own: desktop entries in a fixture XDG data
// folder, an icon in its hicolor theme, the user's default folder application, and a recorder that
// every entry starts.
#include "app/workspace_launcher/workspace_launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/base64.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::FakeDesktop;
using kelvane::testing::TempDir;
using kelvane::workspace_launcher::OpenTargetInfo;
using kelvane::workspace_launcher::WorkspaceOpenTarget;
namespace launcher = kelvane::workspace_launcher;

// The width and height a PNG's header gives; none for bytes that are not a PNG.
std::optional<std::pair<int, int>> png_size(std::string_view bytes) {
  // The signature takes 8 bytes and the header chunk's length and type take 8 more, so the width
  // starts at byte 16 and the height at byte 20. Reading both needs 24 bytes.
  if (bytes.size() < 24 || bytes.substr(0, 8) != "\x89PNG\r\n\x1a\n") return std::nullopt;
  // Reads four bytes with the highest first: 0, 0, 1, 0 gives 256. Each byte is made unsigned
  // before it is added, because a plain char above 127 could count as negative.
  auto be32 = [&](std::size_t at) {
    int value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value * 256 + static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return std::pair{be32(16), be32(20)};
}

// The folder and the desktop are shared by all tests of the suite and live behind static pointers,
// while the project path is a member set anew for each test. The desktop must be complete before
// the first call into the launcher, so it is built in the suite's set-up.
class WorkspaceLauncherTest : public ::testing::Test {
 protected:
  // One desktop for the whole program: GIO reads the XDG variables once per process.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    desktop_ = new FakeDesktop(dir_->path() / "desktop", kelvane::test_paths::kLauncherIcon);
    // This icon is given by name and has to be found through the theme. The file manager's entry
    // below gives a file path instead, so both ways of naming an icon are covered.
    desktop_->add_entry("code.desktop", "code %F", "Icon=fake-code\n");
    desktop_->add_theme_icon("fake-code");
    // Has no icon line, which is why the list is expected to show this target without a picture.
    desktop_->add_entry("trae-cn.desktop", "trae-cn %U");
    desktop_->add_entry("files.desktop", "files %U",
                        "Categories=System;FileManager;\nMimeType=inode/directory;\nIcon=" +
                            desktop_->icon_file().string() + "\n");
    desktop_->set_default("inode/directory", "files.desktop");
    // Two terminals are installed. The one added second is the one expected to start, so the order
    // in which they were added does not decide.
    desktop_->add_entry("zterm.desktop", "zterm", "Categories=System;TerminalEmulator;\n");
    // In a desktop entry "%%" stands for one percent sign and "%U" for the paths to open. Started
    // without a path, the command becomes aterm, --keep, 100%.
    desktop_->add_entry("aterm.desktop", "aterm --keep 100%% %U",
                        "Categories=System;TerminalEmulator;\n");
    desktop_->apply_to_process();
  }
  static void TearDownTestSuite() {
    // Goes first because the desktop's files lie inside the temporary folder.
    delete desktop_;
    delete dir_;
  }

  // Set when the test object is constructed, which is after the suite's set-up, so dir_ already
  // points to a folder.
  const stdfs::path project_ = make_project();

  static stdfs::path make_project() {
    // The blank in the name shows whether a path reaches the application as one argument or is
    // split in two.
    const stdfs::path folder = dir_->path() / "my app";
    // Runs once for each test on the same shared folder, and accepts that the folder is already
    // there.
    stdfs::create_directories(folder);
    (void)dir_->write("my app/main.c", "int main(void) { return 0; }\n");
    // Launches are compared by the text of their paths, so links in the temporary folder's path
    // are resolved beforehand.
    return stdfs::canonical(folder);
  }

  static TempDir* dir_;
  static FakeDesktop* desktop_;
};

TempDir* WorkspaceLauncherTest::dir_ = nullptr;
FakeDesktop* WorkspaceLauncherTest::desktop_ = nullptr;

TEST_F(WorkspaceLauncherTest, TheListHoldsTheInstalledTargetsInMenuOrderWithTheirIcons) {
  const std::vector<OpenTargetInfo> targets = launcher::compute_open_targets();
  struct Expected {
    WorkspaceOpenTarget value;
    std::string_view label;
    bool icon;
  };
  // Cursor, iTerm2 and Xcode have no entry on this desktop and must be missing from the list, with
  // the others keeping their order.
  const Expected expected[] = {
      {WorkspaceOpenTarget::Vscode, "VS Code", true},
      {WorkspaceOpenTarget::Trae, "Trae", false},
      {WorkspaceOpenTarget::FileManager, "访达", true},
      {WorkspaceOpenTarget::Terminal, "终端", false},
  };
  // Stops the test on a wrong size, because the loop uses one index for both lists.
  ASSERT_EQ(targets.size(), std::size(expected));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(targets[i].value, expected[i].value);
    EXPECT_EQ(targets[i].label, expected[i].label);
    ASSERT_EQ(targets[i].icon.has_value(), expected[i].icon);
    if (!expected[i].icon) continue;
    ASSERT_TRUE(targets[i].icon->starts_with(launcher::kPngDataUrlPrefix));
    auto png = vintrel::base64::decode(targets[i].icon->substr(launcher::kPngDataUrlPrefix.size()));
    ASSERT_TRUE(png);
    // The picture must come out at the fixed size in both directions, whichever way the icon was
    // found.
    EXPECT_EQ(png_size(*png), (std::pair{launcher::kIconSizePx, launcher::kIconSizePx}));
  }
}

TEST_F(WorkspaceLauncherTest, ConcurrentFirstCallersAllReceiveTheOneList) {
  std::vector<std::vector<OpenTargetInfo>> seen(4);
  {
    // The inner block matters: a jthread joins when it is destroyed, so all four lists are filled
    // before they are read. Each thread writes to its own element and the outer vector does not
    // grow, so the threads share no data here.
    std::vector<std::jthread> callers;
    for (auto& list : seen)
      callers.emplace_back([&list] { list = launcher::available_open_targets(); });
  }
  for (const auto& list : seen) EXPECT_EQ(list, seen.front());
  // The list handed to the callers must equal one computed afresh.
  EXPECT_EQ(seen.front(), launcher::compute_open_targets());
}

TEST_F(WorkspaceLauncherTest, APathGoesToItsTargetsApplicationAndFilesForFoldersToTheEditor) {
  const stdfs::path file = project_ / "main.c";
  struct Case {
    std::string_view name;
    stdfs::path path;
    WorkspaceOpenTarget target;
    FakeDesktop::Launch expected;
  };
  // Applications that receive the path as an argument start in the test's own working folder. The
  // terminal is the exception and starts in the project folder.
  const std::string cwd = stdfs::current_path().string();
  // A file goes to the editor for the terminal, the file manager and iTerm2 alike. The iTerm2 row
  // works although that application is not installed, so the file is redirected before the target
  // is looked up.
  const Case cases[] = {
      {"folder in the editor",
       project_,
       WorkspaceOpenTarget::Vscode,
       {cwd, {"code", project_.string()}}},
      {"file for the terminal",
       file,
       WorkspaceOpenTarget::Terminal,
       {cwd, {"code", file.string()}}},
      {"file for the file manager",
       file,
       WorkspaceOpenTarget::FileManager,
       {cwd, {"code", file.string()}}},
      {"file for iTerm2", file, WorkspaceOpenTarget::Iterm2, {cwd, {"code", file.string()}}},
      {"folder in the file manager",
       project_,
       WorkspaceOpenTarget::FileManager,
       {cwd, {"files", project_.string()}}},
      {"folder in Trae CN",
       project_,
       WorkspaceOpenTarget::Trae,
       {cwd, {"trae-cn", project_.string()}}},
      {"folder in the terminal",
       project_,
       WorkspaceOpenTarget::Terminal,
       {project_.string(), {"aterm", "--keep", "100%"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = launcher::open_path_in_app(c.path, c.target);
    ASSERT_TRUE(opened) << opened.error();
    // Reads back one launch for each open, before the next row starts another application, so a
    // launch is matched with its own row.
    EXPECT_EQ(desktop_->next_launch(), c.expected);
  }
  // This entry point takes the folder as text and must lead to the same launch as the terminal row
  // above.
  ASSERT_TRUE(launcher::resolve_open_target(project_.string(), WorkspaceOpenTarget::Terminal));
  EXPECT_EQ(desktop_->next_launch(),
            (FakeDesktop::Launch{project_.string(), {"aterm", "--keep", "100%"}}));
}

TEST_F(WorkspaceLauncherTest, WhatCannotBeOpenedIsRefusedWithItsText) {
  // File names on Linux are bytes and need not be UTF-8. The folder really exists, so the refusal
  // concerns its encoding and not a missing path.
  const stdfs::path odd = dir_->path() / "odd\xff";
  stdfs::create_directories(odd);
  struct Case {
    std::string_view name;
    launcher::Opened opened;
    std::string_view error;
  };
  // The calls run while the table is being built, and the loop only examines their results. The
  // file main.c is refused here because resolve_open_target requires a folder, whereas
  // open_path_in_app accepts files.
  const Case cases[] = {
      {"missing path", launcher::open_path_in_app(project_ / "gone", WorkspaceOpenTarget::Vscode),
       "路径不存在"},
      {"path not UTF-8", launcher::open_path_in_app(odd, WorkspaceOpenTarget::Vscode),
       "路径编码错误"},
      {"no Cursor here", launcher::open_path_in_app(project_, WorkspaceOpenTarget::Cursor),
       "未找到可打开的应用：Cursor"},
      {"no iTerm2 here", launcher::open_path_in_app(project_, WorkspaceOpenTarget::Iterm2),
       "未找到可打开的应用：iTerm2"},
      {"no Xcode here", launcher::open_path_in_app(project_, WorkspaceOpenTarget::Xcode),
       "未找到可打开的应用：Xcode"},
      {"project folder that is a file",
       launcher::resolve_open_target((project_ / "main.c").string(), WorkspaceOpenTarget::Vscode),
       "项目目录不存在"},
      {"missing project folder",
       launcher::resolve_open_target((project_ / "gone").string(), WorkspaceOpenTarget::Vscode),
       "项目目录不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.opened);
    EXPECT_EQ(c.opened.error(), c.error);
  }
}

}  // namespace
