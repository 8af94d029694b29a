/*
 * Covers how a project id, a working directory and an optional group folder become a ProjectScope,
 * an ordered list of roots. The fixture starts a service, makes real folders and creates one
 * project over three of them; the tests resolve scopes and compare roots, fingerprints, JSON and
 * the answers of contains_root. The folder list comes from the registry while availability
 * reflects the disk, and several tests change one of the two to show which results follow it.
 * Order matters throughout, because the first root is the task root.
 */
#include "app/workspace/project_scope.h"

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

// A project of three folders: "a" (primary, a git repository), "b" and "c"; plus a worktree
// folder and a folder that belongs to no project.
class ProjectScopeTest : public testing::RegistryTest {
 protected:
  // A fatal failure here keeps googletest from running the test body, so the tests can use
  // service_ and project_ without checking them again.
  void SetUp() override {
    service_ = start();
    ASSERT_TRUE(service_);
    a_ = folder("a");
    b_ = folder("b");
    c_ = folder("c");
    sub_ = folder("a/sub");
    worktree_ = folder("worktree");
    other_ = folder("other");
    git_ = std::make_unique<testing::TestGit>(home());
    // Without git, a_ stays a plain folder. The test that expects a repository asks available()
    // again and skips itself.
    if (git_->available()) git_->init(a_);
    auto created = service_->create_project("Trio", {a_, b_, c_}, a_);
    ASSERT_TRUE(created) << created.error().display();
    project_ = *created;
  }

  static bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
  }
  static std::vector<std::string> paths_of(const ProjectScope& scope) {
    std::vector<std::string> paths;
    for (const ProjectRoot& root : scope.accessible_roots) paths.push_back(root.path);
    return paths;
  }

  std::shared_ptr<WorkspaceService> service_;
  std::unique_ptr<testing::TestGit> git_;
  // A copy taken at creation. Later changes made through service_ do not reach it, so a test that
  // changes the project has to read the current revision again.
  WorkspaceInfo project_;
  std::string a_, b_, c_, sub_, worktree_, other_;
};

// Checks what every root of `scope` says of itself: the task root first, then project folders
// with their own ids and names.
void expect_roots(const ProjectScope& scope, const std::vector<std::string>& paths,
                  const WorkspaceInfo& project) {
  std::vector<std::string> found;
  for (const ProjectRoot& root : scope.accessible_roots) {
    found.push_back(root.path);
    // Stays empty for a scope without a project: a_ is still a folder of `project` there, yet its
    // root must carry no folder id.
    std::string folder_id;
    for (const WorkspaceFolderInfo& f : project.folders) {
      if (f.path == root.path && !scope.project_id.empty()) folder_id = f.id;
    }
    EXPECT_EQ(root.folder_id, folder_id) << root.path;
    EXPECT_EQ(root.name, folder_name_from_path(root.path)) << root.path;
    // Compares addresses rather than paths, so exactly the first element has to be marked, even if
    // a later root had the same path.
    EXPECT_EQ(root.is_task_root, &root == &scope.accessible_roots.front()) << root.path;
  }
  EXPECT_EQ(found, paths);
  // `paths` must not be empty, since its first entry is the expected task root.
  EXPECT_EQ(scope.task_root, paths.front());
}

TEST_F(ProjectScopeTest, ScopesWithoutProjectHaveOneRoot) {
  struct Case {
    std::string_view name;
    std::optional<std::string> project_id;
    std::string working_dir;
    std::string root;
  };
  // The two inputs are trimmed differently. The working directory loses its outer blanks, but " "
  // + project_.id is looked up as it stands and finds nothing. An id that finds nothing gives the
  // same scope as no id at all: a_ alone, without b_ and c_.
  const Case cases[] = {
      {"no project id", std::nullopt, a_, a_},
      {"project id of blanks", "  \t", "  " + a_ + " ", a_},
      {"unknown project id", "no-such-project", b_, b_},
      {"project id is not trimmed", " " + project_.id, a_, a_},
      {"the root folder is named workspace", std::nullopt, "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The group folder is blanks in each case, which counts as none and explains the empty
    // source_dir below.
    const ProjectScope scope = service_->resolve_scope(c.project_id, c.working_dir, "  ");
    EXPECT_EQ(scope.project_id, "");
    EXPECT_EQ(scope.revision, 0u);
    EXPECT_EQ(scope.source_dir, std::nullopt);
    EXPECT_FALSE(scope.task_root_detached);
    expect_roots(scope, {c.root}, project_);
    EXPECT_EQ(scope.fingerprint(), "#0#" + c.root);
  }
  // expect_roots gets its expected name from folder_name_from_path, so it cannot show what the
  // name of "/" is. The literal here does.
  EXPECT_EQ(service_->resolve_scope(std::nullopt, "/", std::nullopt).accessible_roots[0].name,
            "workspace");
}

TEST_F(ProjectScopeTest, ProjectScopesPutTheTaskRootFirst) {
  struct Case {
    std::string_view name;
    std::string working_dir;
    std::optional<std::string> group_dir;
    std::vector<std::string> roots;
    bool detached;
  };
  // The group folder says which project folder the working directory stands in for. With worktree_
  // for b_, b_ drops out and {worktree_, a_, c_} remain, not detached. other_ is no project
  // folder, so nothing is replaced, all three folders stay behind worktree_ and the task root is
  // detached. sub_ lies inside a_ but is not itself a project folder, so it is detached as well.
  const Case cases[] = {
      {"primary folder", a_, std::nullopt, {a_, b_, c_}, false},
      {"second folder comes first, once", b_, std::nullopt, {b_, a_, c_}, false},
      {"a subfolder is an extra, detached root", sub_, std::nullopt, {sub_, a_, b_, c_}, true},
      {"a worktree replaces its project folder", worktree_, b_, {worktree_, a_, c_}, false},
      {"a worktree of a foreign folder", worktree_, other_, {worktree_, a_, b_, c_}, true},
      {"a group folder of blanks is none", a_, "   ", {a_, b_, c_}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProjectScope scope = service_->resolve_scope(project_.id, c.working_dir, c.group_dir);
    EXPECT_EQ(scope.project_id, project_.id);
    EXPECT_EQ(scope.revision, project_.revision);
    // source_dir repeats the group folder even when it is foreign to the project, as other_ is; a
    // group folder of blanks becomes nullopt.
    const bool has_source = c.group_dir && !is_blank(*c.group_dir);
    EXPECT_EQ(scope.source_dir, has_source ? c.group_dir : std::nullopt);
    EXPECT_EQ(scope.task_root_detached, c.detached);
    expect_roots(scope, c.roots, project_);
  }
}

TEST_F(ProjectScopeTest, ARemovedProjectStillGivesItsScope) {
  // Resolving must not pass over removed projects. If it did, this id would be treated like an
  // unknown one and give an empty project_id with a_ as the only root.
  ASSERT_TRUE(service_->remove_project(project_.id));
  const ProjectScope scope = service_->resolve_scope(project_.id, a_, std::nullopt);
  EXPECT_EQ(scope.project_id, project_.id);
  EXPECT_EQ(paths_of(scope), (std::vector<std::string>{a_, b_, c_}));
}

TEST_F(ProjectScopeTest, RootsReportAvailabilityAndRepositories) {
  if (!git_->available()) GTEST_SKIP() << "git is not installed";
  // Deleted only after the project was created, so the registry still lists c_ while the disk no
  // longer has it.
  stdfs::remove_all(c_);
  const ProjectScope scope = service_->resolve_scope(project_.id, sub_, std::nullopt);
  struct Expected {
    std::string path;
    bool available;
    bool is_git_repo;
  };
  const Expected expected[] = {
      {sub_, true, true},  // inside the repository of "a": found by searching upward
      {a_, true, true},
      {b_, true, false},
      {c_, false, false},  // gone: listed with its stored text
  };
  ASSERT_EQ(scope.accessible_roots.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(scope.accessible_roots[i].path, expected[i].path);
    EXPECT_EQ(scope.accessible_roots[i].available, expected[i].available);
    EXPECT_EQ(scope.accessible_roots[i].is_git_repo, expected[i].is_git_repo);
  }
}

TEST_F(ProjectScopeTest, FingerprintNamesProjectRevisionAndRootPaths) {
  const ProjectScope scope = service_->resolve_scope(project_.id, a_, std::nullopt);
  // The form is id#revision#first|second|third, with the paths in root order. Since the task root
  // comes first, another working directory gives another fingerprint even at the same revision.
  EXPECT_EQ(scope.fingerprint(),
            project_.id + "#" + std::to_string(project_.revision) + "#" + a_ + "|" + b_ + "|" + c_);
  const ProjectScope single = service_->resolve_scope("  ", a_, std::nullopt);
  EXPECT_EQ(single.fingerprint(), "#0#" + a_);

  // The same registry read by a new service (a new run) gives the same fingerprint.
  service_.reset();
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->resolve_scope(project_.id, a_, std::nullopt).fingerprint(), scope.fingerprint());
}

TEST_F(ProjectScopeTest, FingerprintFollowsTheFolderSetNotTheDisk) {
  // Resolves again on each call with the same arguments, so a difference between two results comes
  // from the registry or the disk, not from the input.
  const auto fingerprint = [&] {
    return service_->resolve_scope(project_.id, a_, std::nullopt).fingerprint();
  };
  const std::string before = fingerprint();

  // A folder that goes missing, a name and a repository do not count.
  stdfs::remove_all(c_);
  ASSERT_TRUE(service_->rename_project(project_.id, "Renamed"));
  // The revision is part of the text, so this equality also shows that renaming a project does not
  // raise its revision.
  EXPECT_EQ(fingerprint(), before);

  struct Change {
    std::string_view name;
    std::vector<std::string> folders;
  };
  const std::string d = folder("d");
  // The changes build on one another: {a, b, c} becomes {a, c, b}, then {a, c, b, d}, then {a, d}.
  // c_ is already gone from the disk, and the first two updates must still accept it.
  const Change changes[] = {
      {"reordered", {a_, c_, b_}},
      {"added", {a_, c_, b_, d}},
      {"removed", {a_, d}},
  };
  std::string previous = before;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Read again in each round because the update before it raised the number. The prefix check
    // below allows a step of exactly one: an update made at revision 3 has to give a fingerprint
    // that starts with the id and #4#.
    const std::uint64_t revision = service_->get_by_id(project_.id)->revision;
    auto updated =
        service_->update_project(project_.id, std::nullopt, change.folders, a_, revision);
    ASSERT_TRUE(updated) << updated.error().display();
    const std::string now = fingerprint();
    EXPECT_NE(now, previous);
    EXPECT_TRUE(now.starts_with(project_.id + "#" + std::to_string(revision + 1) + "#"));
    previous = now;
  }
}

TEST_F(ProjectScopeTest, ContainsOnlyTheRootsThemselves) {
  stdfs::create_directory_symlink(a_, home() / "link-to-a");
  stdfs::create_directory_symlink(other_, stdfs::path(a_) / "escape");
  const ProjectScope scope = service_->resolve_scope(project_.id, a_, std::nullopt);
  struct Case {
    std::string_view name;
    std::string path;
    bool expected;
  };
  // The answer is whether a path is a root, not whether it lies inside one, so sub_ is refused
  // although a_ contains it. Paths are resolved before they are compared whole: a_ + "/../b"
  // becomes b_ and matches, while a_ + "/escape" becomes other_ and does not.
  const Case cases[] = {
      {"a root", a_, true},
      {"another root", c_, true},
      {"a root with blanks and a trailing separator", "  " + a_ + "/ ", true},
      {"a root through a symbolic link", (home() / "link-to-a").string(), true},
      {"a subfolder of a root", sub_, false},
      {"a folder that is no root", other_, false},
      {"a link inside a root that leads out", a_ + "/escape", false},
      {"up and over to another root", a_ + "/../b", true},
      {"up and out of every root", a_ + "/../other", false},
      {"a text prefix of a root", a_.substr(0, a_.size() - 1), false},
      {"empty", "", false},
      {"blanks", "  ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scope.contains_root(c.path), c.expected);
  }
}

TEST_F(ProjectScopeTest, ContainsRootResolvesTheRootsAgain) {
  // A root reached through a link at resolution time follows the link as it is at the check.
  const stdfs::path link = home() / "moving";
  stdfs::create_directory_symlink(b_, link);
  const ProjectScope scope = ProjectScope::single(link.string(), std::nullopt);
  EXPECT_TRUE(scope.contains_root(b_));
  // Creating a symbolic link fails if the name exists, so the old one has to go first. remove
  // deletes the link itself and leaves b_ in place.
  stdfs::remove(link);
  stdfs::create_directory_symlink(other_, link);
  EXPECT_FALSE(scope.contains_root(b_));
  EXPECT_TRUE(scope.contains_root(other_));
}

TEST_F(ProjectScopeTest, JsonKeepsTheFieldOrder) {
  const ProjectScope scope = service_->resolve_scope(project_.id, worktree_, b_);
  // Keys are collected in iteration order and compared as a list, so adding, dropping or moving a
  // field fails here and not just a changed name.
  const vintrel::json::Json json = to_json(scope);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "task_root", "source_dir",
                                            "accessible_roots", "revision", "task_root_detached"}));
  std::vector<std::string> root_keys;
  for (const auto& item : json["accessible_roots"][0].items()) root_keys.push_back(item.key());
  EXPECT_EQ(root_keys, (std::vector<std::string>{"folder_id", "path", "name", "available",
                                                 "is_task_root", "is_git_repo"}));
  EXPECT_EQ(json["source_dir"], b_);
  // Without a group folder the key is still written, with null as its value.
  EXPECT_TRUE(to_json(ProjectScope::single(a_, std::nullopt))["source_dir"].is_null());
}

}  // namespace
}  // namespace kelvane::workspace
