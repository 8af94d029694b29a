/*
 * Follows project folders that the user moved or renamed outside the program, from recognising
 * them to linking them again. While a folder is still present, its repository's root commit is
 * recorded; once it is missing, a newly chosen folder is matched against it by that commit or by
 * name. Relocation then replaces the stored path under the same checks that apply to saving a
 * project. The tests move real folders and compare the service's answers with the saved registry,
 * so identities have to be recorded before a folder is moved.
 */
#include "app/workspace/moved_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/store_paths.h"
#include "app/workspace/workspace_service.h"
#include "engine/toolkit/json.h"
#include "tests/app/workspace/registry_fixture.h"
#include "tests/app/workspace/test_git.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using testing::kMissingOpenPath;

class MovedFoldersTest : public testing::RegistryTest {
 protected:
  void SetUp() override {
    service_ = start();
    ASSERT_TRUE(service_);
    git_ = std::make_unique<testing::TestGit>(home());
  }

  // A project of `folders` (the first primary), opened now.
  WorkspaceInfo project(std::string_view name, const std::vector<std::string>& folders) {
    // `folders` must not be empty, because front() is used as the primary. The check below is an
    // EXPECT since a fatal assertion cannot be used in a function that returns a value; on failure
    // the caller gets an empty WorkspaceInfo.
    auto created = service_->create_project(name, folders, folders.front());
    EXPECT_TRUE(created) << created.error().display();
    return created ? *created : WorkspaceInfo{};
  }
  // A repository with one commit at `path`; returns its root commit. The message names the path:
  // two empty commits made in the same second with one message would be the same commit.
  std::string repository(const std::string& path) {
    git_->init(path);
    return git_->commit(path, "first in " + path);
  }
  // The canonical path of `relative` under the work tree, not created.
  std::string work(std::string_view relative) const {
    // Resolves the home folder, which exists, and appends the rest as text, so the result can name
    // a place that is yet to be created.
    return (stdfs::canonical(home()) / "work" / relative).string();
  }
  // Moves a folder away on disk, as the user would.
  void move(const std::string& from, const std::string& to) {
    // rename() does not create the folders above its destination.
    stdfs::create_directories(stdfs::path(to).parent_path());
    stdfs::rename(from, to);
  }
  // Reads the registry again on each call and returns a reference into stored_, so the reference
  // is good only until the next call. The project id has to exist, as the lookup result is
  // dereferenced unchecked.
  const StoredWorkspaceFolder& stored_folder(const std::string& project_id, std::size_t index) {
    stored_ = stored();
    return stored_.find_by_id(project_id)->folders.at(index);
  }

  std::shared_ptr<WorkspaceService> service_;
  std::unique_ptr<testing::TestGit> git_;
  ProjectStore stored_;
};

// ---- Recording git identities ------------------------------------------------------------------

TEST_F(MovedFoldersTest, RecordsEachRepositoryFolderOnce) {
  if (!git_->available()) GTEST_SKIP() << "git is not installed";
  const std::string repo = folder("repo");
  const std::string root = repository(repo);
  const std::string plain = folder("plain");
  const WorkspaceInfo info = project("Both", {repo, plain});

  auto recorded = service_->record_git_roots();
  ASSERT_TRUE(recorded) << recorded.error().display();
  EXPECT_EQ(*recorded, 1u);
  EXPECT_EQ(stored_folder(info.id, 0).git_root, root);
  EXPECT_EQ(stored_folder(info.id, 1).git_root, std::nullopt);

  // Nothing left to record: nothing is written.
  stdfs::remove(data("projects.json"));
  auto again = service_->record_git_roots();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_FALSE(stdfs::exists(data("projects.json")));
}

TEST_F(MovedFoldersTest, RecordingSkipsRemovedProjectsAndWritesNothingWithoutRepositories) {
  if (!git_->available()) GTEST_SKIP() << "git is not installed";
  const std::string repo = folder("removed-repo");
  repository(repo);
  const WorkspaceInfo removed = project("Removed", {repo});
  // The project goes but its repository stays on disk, so a count of 0 comes from the project's
  // removal and not from a missing folder.
  ASSERT_TRUE(service_->remove_project(removed.id));
  project("Plain", {folder("plain")});
  stdfs::remove(data("projects.json"));

  auto recorded = service_->record_git_roots();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, 0u);
  EXPECT_FALSE(stdfs::exists(data("projects.json")));
}

// ---- Candidates
// ----------------------------------------------------------------------------------

TEST_F(MovedFoldersTest, OffersMissingFoldersByGitIdentityThenByName) {
  if (!git_->available()) GTEST_SKIP() << "git is not installed";
  // "old": a repository that was moved and renamed; "named": a plain folder called "app" that
  // went missing; "other-repo": a different repository also called "app".
  const std::string old_repo = folder("old/service");
  const std::string root = repository(old_repo);
  const WorkspaceInfo by_git = project("ByGit", {old_repo});
  // Moving the clock between projects gives them distinct times, which the expected order of the
  // name matches relies on: "Newer" before "Older".
  advance(10);
  const std::string named = folder("gone/app");
  const WorkspaceInfo by_name_older = project("Older", {named});
  advance(10);
  const std::string named_newer = folder("gone2/app");
  // The folder that will go missing is the second one here, so its candidate has to report
  // is_primary as false.
  const WorkspaceInfo by_name_newer = project("Newer", {folder("keep"), named_newer});
  advance(10);
  const std::string other_repo = folder("elsewhere/app");
  repository(other_repo);
  const WorkspaceInfo different = project("Different", {other_repo});
  // This has to run while the repositories are in place. The recorded commits later identify
  // old_repo and rule out other_repo, whose folder name would match.
  ASSERT_TRUE(service_->record_git_roots());

  // The chosen folder is the moved repository, now named "app".
  const std::string chosen = work("new/app");
  move(old_repo, chosen);
  // Folders that are still present are not offered, so the remaining ones have to disappear before
  // the question is asked.
  stdfs::remove_all(named);
  stdfs::remove_all(named_newer);
  stdfs::remove_all(other_repo);

  auto candidates = service_->moved_folder_candidates(chosen);
  ASSERT_TRUE(candidates) << candidates.error().display();
  struct Expected {
    std::string project_id;
    std::string folder_path;
    bool is_primary;
    std::string_view matched_by;
  };
  // The other repository named "app" has another root commit: never offered.
  const Expected expected[] = {
      {by_git.id, old_repo, true, kMatchedByGit},
      {by_name_newer.id, named_newer, false, kMatchedByName},
      {by_name_older.id, named, true, kMatchedByName},
  };
  // The size is asserted first because the loop indexes both lists. It also proves the exclusion:
  // four folders are missing, three are offered.
  ASSERT_EQ(candidates->size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const MovedFolderCandidate& c = (*candidates)[i];
    EXPECT_EQ(c.project_id, expected[i].project_id);
    EXPECT_EQ(c.folder_path, expected[i].folder_path);
    EXPECT_EQ(c.folder_name, folder_name_from_path(expected[i].folder_path));
    EXPECT_EQ(c.is_primary, expected[i].is_primary);
    EXPECT_EQ(c.matched_by, expected[i].matched_by);
  }
  EXPECT_EQ((*candidates)[0].project_name, "ByGit");
  (void)root;
  (void)different;
}

TEST_F(MovedFoldersTest, AChosenPlainFolderMatchesByNameOnly) {
  const std::string missing = folder("before/site");
  const WorkspaceInfo info = project("Site", {missing});
  stdfs::remove_all(missing);
  // Shares the parent folder "before" but not the last name, so the match has to rest on the
  // folder's own name, not on its surroundings.
  const std::string unrelated = folder("before/other");
  project("Other", {unrelated});
  stdfs::remove_all(unrelated);

  auto candidates = service_->moved_folder_candidates(folder("after/site"));
  ASSERT_TRUE(candidates);
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ((*candidates)[0].project_id, info.id);
  EXPECT_EQ((*candidates)[0].matched_by, kMatchedByName);
}

TEST_F(MovedFoldersTest, OffersNothingForAFolderInUseOrFromHiddenAndRemovedProjects) {
  const std::string gone_removed = folder("r/app");
  const WorkspaceInfo removed = project("Removed", {gone_removed, folder("r/used")});
  ASSERT_TRUE(service_->remove_project(removed.id));
  stdfs::remove_all(gone_removed);

  // A folder of a removed project is still in use.
  auto in_use = service_->moved_folder_candidates(work("r/used"));
  ASSERT_TRUE(in_use);
  EXPECT_TRUE(in_use->empty());

  // The only missing "app" belongs to a removed project.
  auto none = service_->moved_folder_candidates(folder("new/app"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto bad = service_->moved_folder_candidates(work("nowhere"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), kMissingOpenPath);
}

TEST_F(MovedFoldersTest, CandidateJsonKeepsItsKeyOrder) {
  // The fields are set by position, and the result is compared as text, so the order of the keys
  // counts as well as their values.
  const MovedFolderCandidate candidate{"p", "P", "f", "/x/app", "app", true, "git"};
  EXPECT_EQ(vintrel::json::dump(to_json(candidate)),
            R"({"project_id":"p","project_name":"P","folder_id":"f","folder_path":"/x/app",)"
            R"("folder_name":"app","is_primary":true,"matched_by":"git"})");
}

// ---- Relocation ---------------------------------------------------------------------------------

TEST_F(MovedFoldersTest, RelocatingTheMissingPrimaryFollowsItsNewPlace) {
  const std::string old_path = folder("old/app");
  const std::string second = folder("lib");
  // With an empty name the project is called after its primary folder, "app". That derived name is
  // what has to change along with the folder below.
  const WorkspaceInfo info = project("", {old_path, second});
  ASSERT_EQ(info.name, "app");
  project("Later", {folder("later")});  // now first in the list
  const std::string moved_to = work("new/renamed");
  move(old_path, moved_to);
  // Without this step, last_opened_at would equal now() even if relocating did not touch it.
  advance(60);

  auto relocated = service_->relocate_folder(info.id, info.primary_folder_id, moved_to);
  ASSERT_TRUE(relocated) << relocated.error().display();
  EXPECT_EQ(relocated->previous_path, old_path);
  const WorkspaceInfo& after = relocated->project;
  EXPECT_EQ(after.path, moved_to);
  EXPECT_EQ(after.name, "renamed") << "named after its primary folder, so the name follows";
  EXPECT_EQ(after.revision, info.revision + 1);
  EXPECT_EQ(after.last_opened_at, now());
  EXPECT_EQ(after.folders.front().id, info.primary_folder_id) << "the folder keeps its id";
  EXPECT_EQ(after.folders.front().name, "renamed");
  EXPECT_EQ(after.folders.front().added_at, info.folders.front().added_at);
  EXPECT_TRUE(after.available);
  // "Later" was in front until now, so this shows that relocating also counts as opening the
  // project.
  EXPECT_EQ(service_->recent().front().id, info.id);
  EXPECT_EQ(stored().projects.front().folders.front().path, moved_to) << "saved";
}

TEST_F(MovedFoldersTest, RelocationKeepsTheNameOfAProjectTheUserNamed) {
  const std::string old_path = folder("old/app");
  const WorkspaceInfo info = project("", {old_path});
  // Renaming fills display_name and leaves the stored name "app" alone. With a name chosen by the
  // user, the stored one no longer follows the folder: it stays "app" although the new folder is
  // called "x".
  ASSERT_TRUE(service_->rename_project(info.id, "Mine"));
  stdfs::remove_all(old_path);

  auto relocated = service_->relocate_folder(info.id, info.primary_folder_id, folder("new/x"));
  ASSERT_TRUE(relocated) << relocated.error().display();
  EXPECT_EQ(relocated->project.name, "app");
  EXPECT_EQ(relocated->project.display_name, "Mine");
}

TEST_F(MovedFoldersTest, RelocationReplacesOrClearsTheGitIdentity) {
  if (!git_->available()) GTEST_SKIP() << "git is not installed";
  const std::string repo = folder("old/repo");
  repository(repo);
  const WorkspaceInfo info = project("Repo", {repo});
  ASSERT_TRUE(service_->record_git_roots());
  // Makes sure there is an identity to lose; otherwise the check for none at the end would pass
  // without proving anything.
  ASSERT_TRUE(stored_folder(info.id, 0).git_root);
  stdfs::remove_all(repo);

  // The new folder is no repository. Keeping the old commit would tie the entry to a repository
  // that it no longer points to.
  ASSERT_TRUE(service_->relocate_folder(info.id, info.primary_folder_id, folder("plain")));
  EXPECT_EQ(stored_folder(info.id, 0).git_root, std::nullopt);
}

TEST_F(MovedFoldersTest, RefusalsLeaveTheRegistryUnchanged) {
  const std::string primary = folder("p/main");
  const std::string secondary = folder("p/lib");
  const std::string present = folder("p/present");
  const WorkspaceInfo info = project("P", {primary, secondary, present});
  const std::string secondary_id = info.folders[1].id;
  const std::string present_id = info.folders[2].id;
  // Just this folder is missing for the table below. The primary stays, so the failures come from
  // the request itself and not from the state of the project.
  stdfs::remove_all(secondary);
  const std::string target = folder("target");
  const std::string inside_main = folder("p/main/inner");
  const std::string claimed = folder("claimed");
  project("Claimer", {claimed});

  struct Case {
    std::string_view name;
    std::string project_id;
    std::string folder_id;
    std::string path;
    std::string message;
  };
  // A folder that is still in place cannot be relocated, even to a valid target. The last two
  // cases show that the new path is judged together with the project's other folders, with the
  // messages known from saving a project.
  const Case cases[] = {
      {"new path missing", info.id, secondary_id, work("none"), std::string(kMissingOpenPath)},
      {"unknown project", "nope", secondary_id, target, "关联文件夹失败：项目不存在"},
      {"unknown folder", info.id, "nope", target, "关联文件夹失败：项目里没有这个文件夹"},
      {"folder still there", info.id, present_id, target,
       "关联文件夹失败：「present」还在原来的位置"},
      {"nested in another folder", info.id, secondary_id, inside_main,
       "保存项目失败：「inner」在「main」里面，请只保留其中一个"},
      {"the same as another folder", info.id, secondary_id, present,
       "保存项目失败：「present」已在这个项目里"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole file before and after, so a changed time or revision would be noticed as
    // well as a changed path.
    const std::string before = read_file(data("projects.json"));
    auto relocated = service_->relocate_folder(c.project_id, c.folder_id, c.path);
    ASSERT_FALSE(relocated);
    EXPECT_EQ(relocated.error().display(), c.message);
    EXPECT_EQ(read_file(data("projects.json")), before);
  }

  // A missing primary folder is found by the folder-set check even when the secondary moves.
  stdfs::remove_all(primary);
  // The target itself is fine. The error concerns the primary, which was just deleted, because the
  // resulting set is validated as a whole.
  auto relocated = service_->relocate_folder(info.id, secondary_id, target);
  ASSERT_FALSE(relocated);
  EXPECT_EQ(relocated.error().display(), kMissingOpenPath);

  // A primary folder cannot move onto another project's primary folder.
  auto onto_claimed = service_->relocate_folder(info.id, info.primary_folder_id, claimed);
  ASSERT_FALSE(onto_claimed);
  EXPECT_EQ(
      onto_claimed.error().display(),
      "保存项目失败：「claimed」已经是项目「Claimer」的主文件夹，可以编辑那个项目再添加其他文件夹");
  EXPECT_EQ(service_->get_by_id(info.id)->revision, info.revision);
}

// ---- Planning
// ------------------------------------------------------------------------------------

TEST(PlanMissingFolderRelocationsTest, MovesTheFormerPrimaryAndDroppedMissingFolders) {
  WorkspaceInfo before;
  before.id = "p";
  before.primary_folder_id = "main";
  // The last two values are whether the folder is available and whether it is the primary. "here"
  // is the one available folder, and the planner has to go by these flags, as the paths are made
  // up.
  before.folders = {
      {"main", "/gone/main", "main", 1, false, true},
      {"kept", "/gone/kept", "kept", 1, false, false},
      {"dropped", "/gone/dropped", "dropped", 1, false, false},
      {"here", "/here", "here", 1, true, false},
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> folders;
    std::string primary;
    RelocationPlan expected;
  };
  // Each planned pair holds the old path and the new primary's path. In the last case the primary
  // changes from /gone/main to /new: main moves as the former primary, dropped moves because it is
  // missing and no longer listed, kept is still listed, and /here is available. In the case before
  // it, main moves even though it stays listed. Without a new primary there is no destination, so
  // the plan is empty.
  const Case cases[] = {
      {"blank primary", {"/gone/main"}, "  ", {}},
      {"primary unchanged", {"/gone/main", "/gone/kept", "/gone/dropped"}, "/gone/main", {}},
      {"former primary kept in the set still moves",
       {"/gone/main", "/gone/kept", "/gone/dropped", "/here"},
       "/here",
       {{"/gone/main", "/here"}}},
      {"dropped missing folders move, kept and available ones do not",
       {"/gone/kept", "/new"},
       "/new",
       {{"/gone/main", "/new"}, {"/gone/dropped", "/new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_missing_folder_relocations(before, c.folders, c.primary), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::workspace
