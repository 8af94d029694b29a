// The workspace service's projects once it has started: open, create, update, remove, order and
// the questions asked of the opened folders.
#include "app/workspace/workspace_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/workspace/project_ids.h"
#include "tests/app/workspace/registry_fixture.h"
#include "tests/app/workspace/workspace_service_fixture.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using testing::WorkspaceServiceTest;

// Removing a project keeps its record, so opening the folder again brings back the same id,
// folders, revision and adding time; only the time of last opening moves.
TEST_F(WorkspaceServiceTest, OpenMakesAProjectAndRevivesItWhole) {
  auto service = start();
  ASSERT_TRUE(service);
  const std::string app = folder("app");
  auto opened = service->open(app + "/.");
  ASSERT_TRUE(opened) << opened.error().display();
  // The id is derived from the canonical path, so opening "app/." and opening "app" reach the same
  // project.
  EXPECT_EQ(opened->id, path_project_id(app));
  EXPECT_EQ(opened->path, app);
  EXPECT_EQ(opened->name, "app");
  EXPECT_EQ(opened->revision, 0u);
  EXPECT_EQ(opened->last_opened_at, now());
  EXPECT_EQ(opened->added_at, now());
  ASSERT_EQ(opened->folders.size(), 1u);
  EXPECT_TRUE(opened->folders[0].is_primary);
  EXPECT_TRUE(opened->available);

  // A second project gives the list an order, so that the revived one can be seen to return to the
  // front.
  ASSERT_TRUE(service->open(folder("other")));
  ASSERT_TRUE(service->remove_project(opened->id));
  EXPECT_EQ(paths(service->recent()), std::vector<std::string>{folder("other")});

  // Without this step both times would equal `kRegistryStart`, and a revival that wrongly reset
  // `added_at` would pass unnoticed.
  advance(60);
  auto revived = service->open(app);
  ASSERT_TRUE(revived);
  EXPECT_EQ(revived->id, opened->id);
  EXPECT_EQ(revived->folders, opened->folders);
  EXPECT_EQ(revived->revision, opened->revision);
  EXPECT_EQ(revived->last_opened_at, now());
  EXPECT_EQ(revived->added_at, opened->added_at);
  EXPECT_EQ(paths(service->recent()), (std::vector<std::string>{app, folder("other")}));
  // Index 0 is app because reviving moves the record to the front of the stored list as well.
  EXPECT_EQ(stored().projects[0].removed_at, std::nullopt);
}

// Opening looks for a project whose primary folder is the path. Here b is only a secondary folder
// of "Both", so a new project is made, and from then on a lookup of b prefers the project that has
// it as primary.
TEST_F(WorkspaceServiceTest, OpeningASecondaryFolderMakesItsOwnProject) {
  auto service = start();
  ASSERT_TRUE(service);
  auto created = service->create_project("Both", {folder("a"), folder("b")}, folder("a"));
  ASSERT_TRUE(created) << created.error().display();
  auto opened = service->open(folder("b"));
  ASSERT_TRUE(opened);
  EXPECT_NE(opened->id, created->id);
  EXPECT_EQ(opened->folders.size(), 1u);
  EXPECT_EQ(service->project_id_for_path(folder("b")), opened->id);
}

// Ten projects stay visible, newest first. After p0 to p10 are opened, the list runs from p10 down
// to p1 and p0 is the one hidden.
TEST_F(WorkspaceServiceTest, AnEleventhOpenHidesTheLastVisibleProject) {
  auto service = start();
  ASSERT_TRUE(service);
  std::vector<std::string> opened;
  for (int i = 0; i < 11; ++i) {
    auto info = service->open(folder("p" + std::to_string(i)));
    ASSERT_TRUE(info);
    opened.push_back(info->id);
  }
  const std::vector<WorkspaceInfo> recent = service->recent();
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front().id, opened.back());
  const std::vector<std::string> recent_ids = ids(recent);
  EXPECT_EQ(std::find(recent_ids.begin(), recent_ids.end(), opened.front()), recent_ids.end());
  // Hidden, still findable.
  EXPECT_TRUE(service->get_by_id(opened.front()));
  EXPECT_EQ(service->project_id_for_path(folder("p0")), opened.front());
  // The stored list is newest first too, so the hidden p0 is at its end. The file keeps all eleven
  // projects, while workspaces.json gets the visible ten.
  EXPECT_TRUE(stored().projects.back().hidden);
  EXPECT_EQ(legacy().recent.size(), 10u);
}

// The snapshots are taken after a successful open, so both files exist with real content, and each
// refusal is checked against their exact bytes.
TEST_F(WorkspaceServiceTest, RefusedRequestsLeaveBothFilesUntouched) {
  auto service = start();
  ASSERT_TRUE(service);
  auto app = service->open(folder("app"));
  ASSERT_TRUE(app);
  const std::string registry = read_file(data("projects.json"));
  const std::string projection = read_file(data("workspaces.json"));
  struct Case {
    std::string_view name;
    std::function<Result<void, AppError>()> call;
    std::string expected;
  };
  // Discards the value and keeps the error, so that calls with different result types fit the one
  // `std::function` type. `remove_project` already returns no value and needs no wrapping.
  auto drop = [](auto result) -> Result<void, AppError> {
    if (!result) return vintrel::Err(result.error());
    return {};
  };
  // Built by hand because `folder()` would create it.
  const std::string gone = (home() / "work" / "gone").string();
  const Case cases[] = {
      {"open a missing folder", [&] { return drop(service->open(gone)); },
       "打开项目失败：目录不存在或已被移动"},
      {"create with a missing primary",
       [&] { return drop(service->create_project("x", {gone}, gone)); },
       "打开项目失败：目录不存在或已被移动"},
      {"update with a missing primary",
       [&] {
         // An opened project is at revision 0, so passing 0 here rules out a stale revision as the
         // reason for the refusal.
         return drop(service->update_project(app->id, std::nullopt, std::vector{gone}, gone, 0));
       },
       "打开项目失败：目录不存在或已被移动"},
      {"update with folders but no primary",
       [&] {
         // Folders and primary folder must be given together; either one alone gets the same
         // message.
         return drop(service->update_project(app->id, std::nullopt, std::vector{folder("app")},
                                             std::nullopt, 0));
       },
       "保存项目失败：修改文件夹时必须同时给出主文件夹"},
      {"update with a primary but no folders",
       [&] {
         return drop(
             service->update_project(app->id, std::nullopt, std::nullopt, folder("app"), 0));
       },
       "保存项目失败：修改文件夹时必须同时给出主文件夹"},
      {"update an unknown project",
       [&] { return drop(service->update_project("nope", "name", std::nullopt, std::nullopt, 0)); },
       "保存项目失败：项目不存在"},
      {"remove an unknown project", [&] { return service->remove_project("nope"); },
       "移除项目失败：项目不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = c.call();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.expected);
    EXPECT_EQ(read_file(data("projects.json")), registry);
    EXPECT_EQ(read_file(data("workspaces.json")), projection);
  }
}

// A blank name falls back to the name of the primary folder, not of the first one listed: lib
// comes first, yet the project is called "app". A created project starts at revision 1, where an
// opened one starts at 0.
TEST_F(WorkspaceServiceTest, CreateProjectNamesRevisesAndGuardsThePrimaryFolder) {
  auto service = start();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->open(folder("first")));
  auto created = service->create_project("  ", {folder("lib"), folder("app")}, folder("app"));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->name, "app");
  EXPECT_EQ(created->revision, 1u);
  EXPECT_EQ(created->primary_folder_id, created->folders[1].id);
  EXPECT_TRUE(created->folders[1].is_primary);
  EXPECT_FALSE(created->folders[0].is_primary);
  // In the text form of a UUID, index 14 is the version digit (8 digits, a dash, 4 digits, a
  // dash), and 4 marks a random one. Unlike an opened project's id, this one does not come from
  // the path.
  EXPECT_EQ(created->id[14], '4');
  EXPECT_EQ(service->recent().front().id, created->id);

  // A folder can be the primary of one project only. The message quotes the folder first and then
  // the project holding it.
  auto again = service->create_project("Again", {folder("app")}, folder("app"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "保存项目失败：「app」已经是项目「app」的主文件夹，可以编辑那个项目再添加其他文件夹");

  // Renamed before the removal so that the message shows which name it uses. A removed project
  // still holds its primary folder, and the message then points to opening the folder instead of
  // editing the project.
  ASSERT_TRUE(service->rename_project(created->id, "My App"));
  ASSERT_TRUE(service->remove_project(created->id));
  again = service->create_project("Again", {folder("app")}, folder("app"));
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.error().display(),
      "保存项目失败：「app」是你之前移除的项目「My App」的主文件夹。用「打开文件夹」打开它就能"
      "找回那个项目，再在里面添加其他文件夹");
}

TEST_F(WorkspaceServiceTest, UpdateProjectChecksTheRevisionOfFolderEditsOnly) {
  // Written to disk before `start()`, so the service loads projects with known ids. The git root
  // is an invented value that shows whether an edit carries over a kept folder's stored data.
  StoredWorkspaceProject seeded = new_project_for_path("p", folder("a"), 1, false);
  seeded.folders[0].git_root = std::string(40, 'b');
  seeded.revision = 1;
  write_registry({seeded, new_project_for_path("q", folder("q"), 1, false)});
  auto service = start();
  ASSERT_TRUE(service);
  const std::string a = folder("a");
  const std::string b = folder("b");

  // The last argument is the revision the caller last saw. It matches the stored 1, so the edit is
  // applied and the revision becomes 2.
  auto added = service->update_project("p", std::nullopt, std::vector{a, b}, a, 1);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->revision, 2u);
  EXPECT_EQ(added->folders[0].id, seeded.folders[0].id) << "a kept folder keeps its id";
  EXPECT_EQ(service->stored_by_id("p")->folders[0].git_root, std::string(40, 'b'));

  // An edit that changes nothing does not use up a revision, which is why the next call still
  // passes 2.
  auto same = service->update_project("p", std::nullopt, std::vector{a, b}, a, 2);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 2u) << "the same folders, order and primary change nothing";

  // The folder order alone counts as a change, so the revision goes from 2 to 3.
  auto swapped = service->update_project("p", std::nullopt, std::vector{b, a}, a, 2);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->revision, 3u);

  // Moving the primary counts as well, from 3 to 4, and the project's path follows the primary
  // folder.
  auto primary_moved = service->update_project("p", std::nullopt, std::vector{b, a}, b, 3);
  ASSERT_TRUE(primary_moved);
  EXPECT_EQ(primary_moved->revision, 4u);
  EXPECT_EQ(primary_moved->path, b);

  // Another window changed the folders meanwhile: its revision 3 is stale for folders ...
  auto stale = service->update_project("p", std::nullopt, std::vector{a}, a, 3);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(),
            "保存项目失败：这个项目在你打开编辑窗口之后变过了，请重新打开再改一次");
  // ... but not for a name.
  auto named = service->update_project("p", " Named ", std::nullopt, std::nullopt, 0);
  // Revision 0 is far behind the current 4, yet the rename is accepted. It also leaves the
  // revision at 4, so a folder edit under way elsewhere does not become stale through a rename.
  ASSERT_TRUE(named);
  EXPECT_EQ(named->display_name, "Named");
  EXPECT_EQ(named->revision, 4u);
  auto cleared = service->update_project("p", "   ", std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->display_name, std::nullopt);
  // The primary folder is b by now, but the name still comes from the folder the project was made
  // with.
  EXPECT_EQ(cleared->name, "a") << "the stored name is never touched";

  // Revision 4 is current, so the refusal comes from q being another project's primary folder.
  auto claimed =
      service->update_project("p", std::nullopt, std::vector{b, folder("q")}, folder("q"), 4);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().display(),
            "保存项目失败：「q」已经是项目「q」的主文件夹，可以编辑那个项目再添加其他文件夹");
  // The project kept its place in the list.
  EXPECT_EQ(stored().projects[0].id, "p");
}

// A path without a project goes into the absorbed list of projects.json. It is trimmed first, so
// the second call finds it there and adds no duplicate.
TEST_F(WorkspaceServiceTest, RemoveRecentRemembersAPathWithoutAProjectOnce) {
  auto service = start();
  ASSERT_TRUE(service);
  const std::string loose = folder("loose");
  ASSERT_TRUE(service->remove_recent(" " + loose));
  ASSERT_TRUE(service->remove_recent(loose));
  EXPECT_EQ(stored().absorbed_legacy_removed_paths, std::vector<std::string>{loose});

  auto app = service->open(folder("app"));
  ASSERT_TRUE(app);
  ASSERT_TRUE(service->remove_recent(folder("app")));
  EXPECT_TRUE(service->recent().empty());
  EXPECT_EQ(service->stored_by_id(app->id)->removed_at, now());
  // Only the removed project's path shows up in workspaces.json; the loose path remembered above
  // does not.
  EXPECT_EQ(legacy().removed_paths, std::vector<std::string>{folder("app")});
}

TEST_F(WorkspaceServiceTest, NamingOrderingAndTheWorktreeFlag) {
  auto service = start();
  ASSERT_TRUE(service);
  auto a = service->open(folder("a"));
  auto b = service->open(folder("b"));
  auto c = service->open(folder("c"));
  ASSERT_TRUE(a && b && c);

  // Naming by path trims the text, and an empty name clears the display name instead of storing an
  // empty one.
  ASSERT_TRUE(service->rename(folder("a"), " Alpha "));
  EXPECT_EQ(service->get_by_id(a->id)->display_name, "Alpha");
  ASSERT_TRUE(service->rename(folder("a"), ""));
  EXPECT_EQ(service->get_by_id(a->id)->display_name, std::nullopt);

  // Unknown and repeated paths are skipped without using up a number: c gets 0, "nowhere" is
  // passed over, a gets 1 and the second c is ignored. The project b is not listed and has no sort
  // order.
  ASSERT_TRUE(service->reorder({folder("c"), folder("nowhere"), folder("a"), folder("c")}));
  EXPECT_EQ(service->get_by_id(c->id)->sort_order, 0u);
  EXPECT_EQ(service->get_by_id(a->id)->sort_order, 1u);
  EXPECT_EQ(service->get_by_id(b->id)->sort_order, std::nullopt);
  EXPECT_EQ(ids(service->recent()), (std::vector<std::string>{c->id, b->id, a->id}))
      << "the stored order does not change";
  // An empty list clears the sort order of projects that had one.
  ASSERT_TRUE(service->reorder_projects({}));
  EXPECT_EQ(service->get_by_id(c->id)->sort_order, std::nullopt);

  ASSERT_TRUE(service->set_worktree(folder("b"), true));
  EXPECT_TRUE(service->get_by_id(b->id)->is_worktree);
  ASSERT_TRUE(service->set_worktree_by_id(b->id, false));
  EXPECT_FALSE(service->get_by_id(b->id)->is_worktree);

  // By id, an unknown project still saves; by path, a path without a project saves nothing.
  stdfs::remove(data("projects.json"));
  // These calls report success whether or not they save, so the file is deleted first and its
  // return is the sign of a save.
  ASSERT_TRUE(service->rename(folder("nowhere"), "x"));
  ASSERT_TRUE(service->set_worktree(folder("nowhere"), true));
  EXPECT_FALSE(stdfs::exists(data("projects.json")));
  ASSERT_TRUE(service->rename_project("unknown", "x"));
  EXPECT_TRUE(stdfs::exists(data("projects.json")));
  stdfs::remove(data("projects.json"));
  ASSERT_TRUE(service->set_worktree_by_id("unknown", true));
  EXPECT_TRUE(stdfs::exists(data("projects.json")));
}

// Being hidden does not close a project's folders, but removing it does.
TEST_F(WorkspaceServiceTest, IsWithinOpenedCountsEveryFolderOfProjectsNotRemoved) {
  auto service = start();
  ASSERT_TRUE(service);
  auto both = service->create_project("both", {folder("main"), folder("side")}, folder("main"));
  ASSERT_TRUE(both);
  auto hidden = service->open(folder("hidden"));
  auto removed = service->open(folder("removed"));
  ASSERT_TRUE(hidden && removed);
  ASSERT_TRUE(service->remove_project(removed->id));
  // Two projects are visible before this loop. The eighth filler makes ten, the ninth hides "both"
  // and the tenth hides "hidden", so the two projects asked about below are both out of the
  // visible list.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(service->open(folder("filler" + std::to_string(i))));
  ASSERT_TRUE(service->stored_by_id(hidden->id)->hidden);
  (void)home_.write("work/hidden/file.txt", "x");
  // Created so that the path exists, which leaves the component-wise comparison with "side" as the
  // reason for the answer.
  stdfs::create_directories(home() / "work" / "sidecar");

  struct Case {
    std::string_view name;
    std::string path;
    bool expected;
  };
  // The asked path is resolved before it is compared, so side/../side/. counts as side. A path
  // that does not exist is refused even below an opened folder.
  const Case cases[] = {
      {"a file inside a hidden project's folder", folder("hidden") + "/file.txt", true},
      {"a secondary folder", folder("side"), true},
      {"inside a secondary folder", folder("side") + "/../side/.", true},
      {"a removed project's folder", folder("removed"), false},
      {"a text prefix of a folder", folder("sidecar"), false},
      {"a path that does not exist", folder("main") + "/missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service->is_within_opened(c.path), c.expected);
  }
}

// Claims come back in the order asked and with the path text as given, so app is reported twice
// under its two spellings. Free folders and blank paths give no entry.
TEST_F(WorkspaceServiceTest, PrimaryClaimsNameTheClaimingProjects) {
  auto service = start();
  ASSERT_TRUE(service);
  auto app = service->open(folder("app"));
  auto old = service->open(folder("old"));
  ASSERT_TRUE(app && old);
  ASSERT_TRUE(service->rename_project(old->id, "Old One"));
  ASSERT_TRUE(service->remove_project(old->id));
  const std::string app_again = folder("app") + "/.";

  const std::vector<PrimaryClaim> claims = service->primary_claims(
      {app_again, folder("free"), folder("old"), "  ", folder("app")}, std::nullopt);
  // The last field is false for a project that was removed but still holds its primary folder.
  EXPECT_EQ(claims, (std::vector<PrimaryClaim>{
                        {app_again, app->id, "app", true},
                        {folder("old"), old->id, "Old One", false},
                        {folder("app"), app->id, "app", true},
                    }));
  // The second argument names a project to leave out, so its own primary folder is not reported as
  // taken.
  EXPECT_TRUE(service->primary_claims({folder("app")}, std::string_view(app->id)).empty());
}

// The display name, the sort order and a primary that is not the first folder are set so that the
// comparison covers more than default values.
TEST_F(WorkspaceServiceTest, TheRegistryRoundTripsThroughARestart) {
  auto service = start();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->open(folder("a")));
  auto both = service->create_project("Both", {folder("b"), folder("c")}, folder("c"));
  ASSERT_TRUE(both);
  ASSERT_TRUE(service->rename_project(both->id, "Named"));
  ASSERT_TRUE(service->reorder_projects({both->id}));
  const std::vector<WorkspaceInfo> before = service->recent();
  const std::string bytes = read_file(data("projects.json"));
  // Lets go of the first service before the second loads the same directory.
  service.reset();

  auto restarted = start();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->recent(), before);
  // Loading must leave the file as it was, byte for byte.
  EXPECT_EQ(read_file(data("projects.json")), bytes);
}

// A failed save is reported to the caller but not rolled back: the project is already in the list
// when `open()` returns its error.
TEST_F(WorkspaceServiceTest, AFailedSaveKeepsTheChangeInMemoryUntilTheNextSave) {
  auto service = start();
  ASSERT_TRUE(service);
  stdfs::remove(data("projects.json"));
  // A folder with content takes the place of the file, because a file cannot be renamed over it or
  // written in its stead.
  stdfs::create_directories(data("projects.json") / "in-the-way");
  auto opened = service->open(folder("app"));
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().display().empty());
  EXPECT_EQ(paths(service->recent()), std::vector<std::string>{folder("app")});

  stdfs::remove_all(data("projects.json"));
  // By id, even an unknown project leads to a save, so this call writes out what is in memory
  // without changing anything itself.
  ASSERT_TRUE(service->set_worktree_by_id("none", false));
  EXPECT_EQ(stored().projects.size(), 1u);
  EXPECT_EQ(legacy().recent.size(), 1u);
}

// Eight projects stay below the limit of ten, so none is hidden and both counts must be exactly 8.
// A lower count would mean that one operation overwrote another's result.
TEST_F(WorkspaceServiceTest, ConcurrentOperationsApplyOneAfterTheOther) {
  auto service = start();
  ASSERT_TRUE(service);
  std::vector<std::string> folders;
  for (int i = 0; i < 8; ++i) folders.push_back(folder("t" + std::to_string(i)));
  {
    // The block ends before the counts are read because a `std::jthread` joins when destroyed.
    std::vector<std::jthread> threads;
    for (const std::string& path : folders) {
      threads.emplace_back([&service, path] { EXPECT_TRUE(service->open(path)); });
    }
  }
  EXPECT_EQ(service->recent().size(), 8u);
  EXPECT_EQ(stored().projects.size(), 8u);
}

}  // namespace
}  // namespace kelvane::workspace
