/*
 * Checks how a stored project becomes the view sent to the front end, and how that view is written
 * as JSON. project_to_info looks at the file system when it is called, so the folders' real
 * existence decides the availability flags. The JSON tests compare complete texts, which fixes the
 * key order as well as the values.
 */
#include "app/workspace/workspace_views.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

TEST(WorkspaceViewsTest, TheViewMarksThePrimaryAndTestsAvailabilityNow) {
  TempDir dir;
  const std::string here = stdfs::canonical(dir.path()).string();
  StoredWorkspaceProject project = new_project_for_path("p", here, 3, false);
  // This path is not created, so the two folders differ in availability as well as in being
  // primary.
  project.folders.push_back(
      StoredWorkspaceFolder{.id = "gone", .path = here + "/gone", .name = "gone", .added_at = 4});
  project.display_name = "Shown";
  project.sort_order = 1;
  project.revision = 2;

  const WorkspaceInfo info = project_to_info(project);
  EXPECT_EQ(info.path, here);
  EXPECT_EQ(info.primary_folder_id, project.folders[0].id);
  EXPECT_TRUE(info.available);
  ASSERT_EQ(info.folders.size(), 2u);
  EXPECT_TRUE(info.folders[0].is_primary);
  EXPECT_TRUE(info.folders[0].available);
  EXPECT_FALSE(info.folders[1].is_primary);
  EXPECT_FALSE(info.folders[1].available);

  // Only the primary id changes. The project's path and availability follow it to the missing
  // folder, although the first folder still exists.
  project.primary_folder_id = "gone";
  const WorkspaceInfo moved = project_to_info(project);
  EXPECT_FALSE(moved.available) << "the primary folder's availability";
  EXPECT_EQ(moved.path, here + "/gone");

  StoredWorkspaceProject empty = project;
  // The primary id now refers to nothing. The view gives an empty path and reports the project as
  // unavailable instead of failing.
  empty.folders.clear();
  const WorkspaceInfo none = project_to_info(empty);
  EXPECT_EQ(none.path, "");
  EXPECT_EQ(none.primary_folder_id, "gone") << "the stored id when there is no folder";
  EXPECT_FALSE(none.available);
}

TEST(WorkspaceViewsTest, JsonKeysComeInTheOrderTheFrontEndReads) {
  WorkspaceInfo info{.id = "p",
                     .path = "/w",
                     .name = "w",
                     .last_opened_at = 2,
                     .added_at = 1,
                     .display_name = std::nullopt,
                     .sort_order = 3,
                     .is_worktree = true,
                     .folders = {{.id = "f",
                                  .path = "/w",
                                  .name = "w",
                                  .added_at = 1,
                                  .available = true,
                                  .is_primary = true}},
                     .primary_folder_id = "f",
                     .available = true,
                     .revision = 0};
  // Compared as text because comparing two JSON objects might not notice a changed key order.
  EXPECT_EQ(vintrel::json::dump(to_json(info)),
            R"({"id":"p","path":"/w","name":"w","last_opened_at":2,"added_at":1,)"
            R"("display_name":null,"sort_order":3,"is_worktree":true,"folders":[{"id":"f",)"
            R"("path":"/w","name":"w","added_at":1,"available":true,"is_primary":true}],)"
            R"("primary_folder_id":"f","available":true,"revision":0})");
  EXPECT_EQ(vintrel::json::dump(to_json(PrimaryClaim{"/w", "p", "名字", false})),
            R"({"path":"/w","project_id":"p","project_name":"名字","visible":false})");
}

}  // namespace
}  // namespace kelvane::workspace
