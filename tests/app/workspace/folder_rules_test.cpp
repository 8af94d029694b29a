/*
 * Pins down which folders may become a project and the exact message shown for each refusal.
 * Single paths are checked first, for existence, type, permission, system locations and git data;
 * then whole folder sets with their primary; then whether another project already claims that
 * primary. The path tests work on a real tree under a canonical root, because accepted paths are
 * compared as text with the resolved ones. Expected messages are spelled out in full, so a change
 * of wording fails here too.
 */
#include "app/workspace/folder_rules.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/app/workspace/test_git.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

constexpr std::string_view kSystemDirError =
    "打开项目失败：不能把系统目录作为项目，请选择你自己的代码目录";
constexpr std::string_view kGitDataError = "打开项目失败：所选文件夹是 Git 仓库的数据目录（.git "
                                           "或裸仓库），不是工作区；请选择项目本身的文件夹";

// A folder tree under a canonical temporary root: /p/app, /p/app/src, /p/application, a link to
// /p/app and a plain file.
class FolderRulesTest : public ::testing::Test {
 protected:
  // The temporary directory may itself be reached through a link. Resolving it once here lets at()
  // produce the same spelling that validation returns.
  void SetUp() override {
    root_ = stdfs::canonical(dir_.path()).string();
    for (const char* folder : {"p/app/src", "p/application", "p/lib", "p/other"}) {
      stdfs::create_directories(at(folder));
    }
    stdfs::create_directory_symlink(at("p/app"), at("p/app-link"));
    (void)dir_.write("p/file.txt", "text");
  }
  // Joins text without normalising it, so "..", a trailing slash or a link reaches the function
  // under test unchanged.
  std::string at(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  // Turns the outcome into one string for the case tables: empty means the set was accepted,
  // anything else is the message shown.
  std::string error_of(const std::vector<std::string>& folders, std::string_view primary) const {
    auto validated = validate_project_folders(folders, primary);
    return validated ? std::string() : validated.error().display();
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(FolderRulesTest, ValidateOpenPathReturnsTheCanonicalDirectory) {
  // The link has to be followed before ".." is applied. Shortening the text alone would give
  // p/app-link, not the expected p/app.
  auto opened = validate_open_path(at("p/app-link/src/.."));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, at("p/app"));

  struct Case {
    std::string_view name;
    std::string path;
    std::string expected;
  };
  // "Below a file" fails with ENOTDIR, not ENOENT, and so gets the general message with the
  // system's own text; that text is fetched at run time because it varies by platform. The leading
  // blank turns an absolute path into a relative one that does not exist, which shows that this
  // function does not trim its input.
  const Case cases[] = {
      {"missing", at("p/gone"), "打开项目失败：目录不存在或已被移动"},
      {"a file", at("p/file.txt"), "打开项目失败：所选路径不是目录"},
      {"below a file", at("p/file.txt/x"),
       "打开项目失败：无法读取该目录（" + std::system_category().message(ENOTDIR) + "）"},
      {"untrimmed is used as given", " " + at("p/app"), "打开项目失败：目录不存在或已被移动"},
      {"a system folder", "/usr/local", std::string(kSystemDirError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = validate_open_path(c.path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.expected);
  }
}

// A repository's data folder has no work tree: it and every folder inside it are refused, as is
// a bare repository, while the work tree and a folder merely named like git's are projects.
TEST_F(FolderRulesTest, ValidateOpenPathRefusesGitDataFolders) {
  workspace::testing::TestGit git(root_);
  if (!git.available()) GTEST_SKIP() << "git is not installed";
  git.init(at("repo"));
  stdfs::create_directories(at("repo/src"));
  stdfs::create_directories(at("bare.git"));
  git.run(at("bare.git"), {"init", "--quiet", "--bare"});
  // This folder gets HEAD and objects but no refs. Those two names alone must not make it look
  // like a repository, or ordinary folders would be refused.
  stdfs::create_directories(at("notes/objects"));
  (void)dir_.write("notes/HEAD", "not git's");

  struct Case {
    std::string_view name;
    std::string path;
    bool refused;
  };
  const Case cases[] = {
      {"the work tree", at("repo"), false},
      {"a folder of the work tree", at("repo/src"), false},
      {"its .git folder", at("repo/.git"), true},
      {"its .git folder with a slash", at("repo/.git/"), true},
      {"a folder inside .git", at("repo/.git/objects"), true},
      {"a bare repository", at("bare.git"), true},
      {"a folder inside a bare repository", at("bare.git/refs/heads"), true},
      {"HEAD and objects without refs", at("notes"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = validate_open_path(c.path);
    EXPECT_EQ(!opened, c.refused);
    if (!opened) {
      EXPECT_EQ(opened.error().display(), kGitDataError);
    }
  }
  // The same rule has to hold for the members of a folder set, not just for a folder opened on its
  // own.
  EXPECT_EQ(error_of({at("p/app"), at("repo/.git")}, at("p/app")), kGitDataError);
}

TEST_F(FolderRulesTest, ValidateOpenPathNamesAFolderItMayNotRead) {
  const std::string denied =
      "没有访问该目录的权限。若它在桌面/文档/下载或外置磁盘下，请到「系统设置 "
      "› 隐私与安全性 › 文件与文件夹」允许 Kelvane 访问后重试";
  struct Case {
    std::string_view name;
    int code;
    std::string expected;
  };
  // These messages carry no "打开项目失败：" prefix; validate_open_path puts it in front, as the last
  // check of this test shows. EACCES and EPERM share one text because both call for the same step
  // by the user.
  const Case cases[] = {
      {"gone", ENOENT, "目录不存在或已被移动"},
      {"not permitted to search", EACCES, denied},
      {"refused by policy", EPERM, denied},
      {"anything else", ELOOP,
       "无法读取该目录（" + std::system_category().message(ELOOP) + "）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolution_failure(std::error_code(c.code, std::system_category())), c.expected);
  }
  // Root reads every folder, so only another user meets a folder the kernel refuses.
  if (::geteuid() != 0) {
    // Taking the permissions from the outer folder blocks the lookup of "inner", so the failure
    // arises while resolving a path that does exist.
    stdfs::create_directories(at("locked/inner"));
    ::chmod(at("locked").c_str(), 0);
    auto refused = validate_open_path(at("locked/inner"));
    ::chmod(at("locked").c_str(), 0755);
    // The permissions are already restored at this point. A failed ASSERT returns at once and
    // would otherwise leave behind a folder that cannot be entered for clean-up.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "打开项目失败：" + denied);
  }
}

TEST_F(FolderRulesTest, RejectSystemDirLooksForTheMarkersAnywhere) {
  struct Case {
    std::string_view path;
    bool refused;
  };
  // The match is on text, is case-sensitive and needs the separator after the name:
  // "/usr/local/src" and "/home/a/usr/b" both contain "/usr/", while "/usr" and "/home/a/usr" end
  // too early.
  const Case cases[] = {
      {"/usr/local/src", true},  {"/home/a/usr/b", true},
      {"/System/Library", true}, {"C:\\Windows\\x", true},
      {"/usr", false},           {"/home/a/usr", false},
      {"/system/lower", false},  {"/home/ada/users/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = reject_system_dir(c.path);
    EXPECT_EQ(!checked, c.refused);
    if (!checked) {
      EXPECT_EQ(checked.error().display(), kSystemDirError);
    }
  }
}

TEST_F(FolderRulesTest, ValidateProjectFoldersRefusesInAFixedOrder) {
  // Eleven copies of one missing path break several rules at once: too many, missing and
  // duplicate. Getting the count message proves that the count is checked first.
  const std::vector<std::string> eleven(11, at("p/gone"));
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) {
    stdfs::create_directories(at("ten/" + std::to_string(i)));
    ten.push_back(at("ten/" + std::to_string(i)));
  }
  struct Case {
    std::string_view name;
    std::vector<std::string> folders;
    std::string primary;
    std::string expected;  // empty: accepted
  };
  // The duplicate is reported as "app", the resolved name, though it was listed as "app-link".
  // Nesting names the inner folder first whichever way round the two are listed, and compares
  // whole path components, so "application" is not inside "app".
  const Case cases[] = {
      {"no folders", {}, at("p/app"), "保存项目失败：至少需要一个文件夹"},
      {"eleven, before any path is looked at", eleven, at("p/gone"),
       "保存项目失败：一个项目最多关联 10 个文件夹"},
      {"ten are accepted", ten, ten[3], ""},
      {"missing primary", {at("p/app")}, at("p/gone"), "打开项目失败：目录不存在或已被移动"},
      {"blank folder", {at("p/app"), "  "}, at("p/app"), "保存项目失败：文件夹路径为空"},
      {"system folder", {at("p/app"), "/usr/local"}, at("p/app"), std::string(kSystemDirError)},
      {"the same folder through a link",
       {at("p/app"), at("p/app-link")},
       at("p/app"),
       "保存项目失败：「app」已在这个项目里"},
      {"primary not listed", {at("p/lib")}, at("p/app"), "保存项目失败：主文件夹不在所选文件夹里"},
      {"nested",
       {at("p/lib"), at("p/app"), at("p/app/src")},
       at("p/lib"),
       "保存项目失败：「src」在「app」里面，请只保留其中一个"},
      {"nested, inner listed first",
       {at("p/app/src"), at("p/app")},
       at("p/app"),
       "保存项目失败：「src」在「app」里面，请只保留其中一个"},
      {"a text prefix is no nesting", {at("p/app"), at("p/application")}, at("p/application"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.folders, c.primary), c.expected);
  }

  // Here the blanks around a listed folder are trimmed, unlike in validate_open_path. The primary
  // is matched after resolving, so it may be given as p/app while the list holds the link; the
  // result keeps the resolved paths in list order.
  auto accepted =
      validate_project_folders({" " + at("p/app-link") + " ", at("p/lib")}, at("p/app"));
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->folders, (std::vector<std::string>{at("p/app"), at("p/lib")}));
  EXPECT_EQ(accepted->primary, at("p/app"));
}

TEST_F(FolderRulesTest, EnsurePrimaryUnclaimedNamesTheClaimingProject) {
  ProjectStore store;
  auto add = [&](std::string id, std::string path, bool hidden, bool removed,
                 std::optional<std::string> display_name) {
    StoredWorkspaceProject project = new_project_for_path(std::move(id), path, 1, hidden);
    // A name different from the folder's shows which one a message uses: display_name where it is
    // set ("My App"), otherwise this stored name.
    project.name = "stored-name";
    project.display_name = std::move(display_name);
    if (removed) project.removed_at = 2;
    store.projects.push_back(std::move(project));
  };
  add("visible", at("p/app"), false, false, "My App");
  add("hidden", at("p/lib"), true, false, std::nullopt);
  add("removed", at("p/other"), false, true, std::nullopt);

  struct Case {
    std::string_view name;
    std::string primary;
    std::optional<std::string_view> ignored;
    std::string expected;
  };
  // The ignored id lets a project keep its own primary folder when it is saved again. It exempts
  // that project alone: p/lib is still refused with "visible" ignored, because "hidden" holds it.
  // Hidden and removed projects keep their claim, and their message explains how to get the
  // project back.
  const Case cases[] = {
      {"unclaimed", at("p/application"), std::nullopt, ""},
      {"claimed by the project itself", at("p/app"), "visible", ""},
      {"claimed by a visible project", at("p/app"), std::nullopt,
       "保存项目失败：「app」已经是项目「My App」的主文件夹，可以编辑那个项目再添加其他文件夹"},
      {"claimed by a hidden project", at("p/lib"), "visible",
       "保存项目失败：「lib」是你之前移除的项目「stored-name」的主文件夹。用「打开文件夹」打开它就"
       "能找回那个项目，再在里面添加其他文件夹"},
      {"claimed by a removed project", at("p/other"), std::nullopt,
       "保存项目失败：「other」是你之前移除的项目「stored-name」的主文件夹。用「打开文件夹」打开它"
       "就能找回那个项目，再在里面添加其他文件夹"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = ensure_primary_unclaimed(store, c.primary, c.ignored);
    EXPECT_EQ(checked ? std::string() : checked.error().display(), c.expected);
  }
}

TEST_F(FolderRulesTest, AccessibleMeansADirectoryNow) {
  struct Case {
    std::string_view name;
    std::string path;
    bool expected;
  };
  // Blanks and a newline around the path are trimmed before the check, and a path that is blank
  // after that counts as not accessible.
  const Case cases[] = {
      {"a folder, with blanks around", "  " + at("p/app") + "\n", true},
      {"through a link", at("p/app-link"), true},
      {"a file", at("p/file.txt"), false},
      {"missing", at("p/gone"), false},
      {"blank", "  ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workspace_path_is_accessible(c.path), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::workspace
