/*
 * Tests the stored form of the project registry and the steps that tidy it, working on plain
 * ProjectStore values without a service. The format tests fix the JSON text and show what the
 * readers accept, refuse or salvage. The record tests cover a single project: its primary folder,
 * first values and id. The step tests build a store, change it in place or derive the legacy lists
 * from it, and then check projects by position, so the order in the store is part of what they
 * hold.
 */
#include "app/workspace/project_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/project_ids.h"
#include "app/workspace/store_paths.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

// added_at is 5 for each folder made here, which is the number the expected JSON text below
// contains.
StoredWorkspaceFolder folder(std::string id, std::string path, std::string name = "") {
  return StoredWorkspaceFolder{
      .id = std::move(id), .path = std::move(path), .name = std::move(name), .added_at = 5};
}

StoredWorkspaceProject project(std::string id, std::vector<StoredWorkspaceFolder> folders,
                               bool hidden = false) {
  StoredWorkspaceProject p;
  p.id = std::move(id);
  // The order of these lines matters. The first folder's id has to be read before `folders` is
  // moved from, and the name is built from p.id because `id` has been moved from already: "p1"
  // gives "n-p1".
  p.primary_folder_id = folders.empty() ? "" : folders.front().id;
  p.name = "n-" + p.id;
  p.folders = std::move(folders);
  p.hidden = hidden;
  return p;
}

TEST(ProjectStoreFormatTest, AnEmptyStoreIsWrittenAsTwoEmptyArrays) {
  // Keys are written even when their lists are empty, an empty array stays on one line, and no
  // newline ends the text.
  EXPECT_EQ(serialize_project_store({}),
            "{\n  \"projects\": [],\n  \"absorbed_legacy_removed_paths\": []\n}");
  EXPECT_EQ(serialize_legacy_store({}), "{\n  \"recent\": [],\n  \"removed_paths\": []\n}");
}

TEST(ProjectStoreFormatTest, WritesEveryKeyInOrderAndLeavesOutOnlyAMissingGitRoot) {
  ProjectStore store;
  StoredWorkspaceProject p =
      project("p1", {folder("f1", "/w/项目", "项目"), folder("f2", "/w/b", "b")});
  // Only the second folder gets a git_root, so the first one shows the key being left out.
  // display_name and removed_at are unset too, but they appear as null.
  p.folders[1].git_root = "0123456789abcdef0123456789abcdef01234567";
  p.last_opened_at = 7;
  p.added_at = 3;
  p.sort_order = 2;
  p.revision = 4;
  store.projects.push_back(p);
  store.absorbed_legacy_removed_paths = {"/gone"};
  const std::string expected = R"({
  "projects": [
    {
      "id": "p1",
      "folders": [
        {
          "id": "f1",
          "path": "/w/项目",
          "name": "项目",
          "added_at": 5
        },
        {
          "id": "f2",
          "path": "/w/b",
          "name": "b",
          "added_at": 5,
          "git_root": "0123456789abcdef0123456789abcdef01234567"
        }
      ],
      "primary_folder_id": "f1",
      "name": "n-p1",
      "last_opened_at": 7,
      "added_at": 3,
      "display_name": null,
      "sort_order": 2,
      "is_permanent_worktree": false,
      "hidden": false,
      "removed_at": null,
      "revision": 4
    }
  ],
  "absorbed_legacy_removed_paths": [
    "/gone"
  ]
})";
  EXPECT_EQ(serialize_project_store(store), expected);
  // Reads the literal rather than the writer's output, so reader and writer cannot drift away from
  // this format together.
  auto read = parse_project_store(expected);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, store);
}

TEST(ProjectStoreFormatTest, LegacyStoreRoundTrips) {
  LegacyWorkspaceStore legacy;
  // Each field set here is neither zero, empty nor false, so a value lost in writing or reading
  // would show up in the comparison.
  legacy.recent.push_back({.path = "/w/a",
                           .name = "a",
                           .last_opened_at = 9,
                           .added_at = 2,
                           .display_name = "Alpha",
                           .sort_order = 1,
                           .is_worktree = true});
  legacy.removed_paths = {"/w/old"};
  auto read = parse_legacy_store(serialize_legacy_store(legacy));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, legacy);
}

TEST(ProjectStoreFormatTest, ReadingIsStrictAboutWhatItKnowsAndIgnoresTheRest) {
  const std::string folder_json = R"({"id":"f","path":"/w","name":"w","added_at":1})";
  // Ends in a comma with the project object still open. A case that uses it adds the last keys and
  // closes everything itself, for example with "last_opened_at":0,"added_at":1}]}.
  const std::string project_head =
      R"({"id":"p","folders":[)" + folder_json + R"(],"primary_folder_id":"f","name":"w",)";
  struct Case {
    std::string_view name;
    std::string text;
    bool parses;
  };
  // Optional keys differ in how they treat null. display_name, sort_order and removed_at accept
  // it, whereas hidden may be left out but not be null. The "projects" list itself may be absent,
  // but a project inside it needs added_at, and a folder needs its path.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"unknown keys", R"({"projects":[],"future":{"x":1}})", true},
      {"defaults of optional keys",
       R"({"projects":[)" + project_head + R"("last_opened_at":0,"added_at":1}]})", true},
      {"null optional values",
       R"({"projects":[)" + project_head +
           R"("last_opened_at":0,"added_at":1,"display_name":null,)"
           R"("sort_order":null,"removed_at":null}]})",
       true},
      {"project without added_at", R"({"projects":[)" + project_head + R"("last_opened_at":0}]})",
       false},
      {"folder without path",
       R"({"projects":[{"id":"p","folders":[{"id":"f","name":"w","added_at":1}],)"
       R"("primary_folder_id":"f","name":"w","last_opened_at":0,"added_at":1}]})",
       false},
      {"key given twice", R"({"projects":[],"projects":[]})", false},
      {"wrong type", R"({"projects":{}})", false},
      {"negative time",
       R"({"projects":[)" + project_head + R"("last_opened_at":-1,"added_at":1}]})", false},
      {"null boolean",
       R"({"projects":[)" + project_head + R"("last_opened_at":0,"added_at":1,"hidden":null}]})",
       false},
      {"not an object", "[]", false},
      {"truncated", R"({"projects":[)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_project_store(c.text).has_value(), c.parses);
  }
  // A legacy entry is looser than a project about added_at: the second text has none and still
  // parses, so the first one is refused for last_opened_at alone.
  EXPECT_FALSE(parse_legacy_store(R"({"recent":[{"path":"/w","name":"w"}]})"))
      << "last_opened_at is required";
  EXPECT_TRUE(parse_legacy_store(R"({"recent":[{"path":"/w","name":"w","last_opened_at":1}]})"));
}

TEST(ProjectStoreFormatTest, SalvageKeepsOnlyTheRemovedPathTexts) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<std::string> removed;
  };
  // Salvaging reports no error. Text that is not JSON gives an empty store, and entries that are
  // not strings are passed over with the order kept, so ["/w/a",3,null,"/w/b"] leaves /w/a and
  // /w/b. A lone string in place of the array is not taken as an entry.
  const Case cases[] = {
      {"wrong recent, mixed removed",
       R"({"recent":5,"removed_paths":["/w/a",3,null,"/w/b"]})",
       {"/w/a", "/w/b"}},
      {"removed not an array", R"({"removed_paths":"/w/a"})", {}},
      {"not an object", R"(["/w/a"])", {}},
      {"not JSON", "{{", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LegacyWorkspaceStore salvaged = salvage_legacy_store(c.text);
    EXPECT_TRUE(salvaged.recent.empty());
    EXPECT_EQ(salvaged.removed_paths, c.removed);
  }
}

TEST(ProjectRecordTest, ThePrimaryIsTheNamedFolderElseTheFirst) {
  StoredWorkspaceProject p = project("p", {folder("a", "/w/a"), folder("b", "/w/b")});
  p.primary_folder_id = "b";
  EXPECT_EQ(p.primary_path(), "/w/b");
  // An id that matches no folder falls back to the first one. With no folders at all, primary() is
  // null, so its callers must check it, while primary_path() gives an empty text.
  p.primary_folder_id = "nothing";
  EXPECT_EQ(p.primary_path(), "/w/a");
  p.folders.clear();
  EXPECT_EQ(p.primary(), nullptr);
  EXPECT_EQ(p.primary_path(), "");
}

TEST(ProjectRecordTest, NewProjectForPathHasOneFolderAndRevisionZero) {
  // 42 is the creation time. It goes to added_at of both the project and its folder, while
  // last_opened_at stays 0. Both names come from the last part of the path.
  const StoredWorkspaceProject p = new_project_for_path("id", "/w/app", 42, true);
  ASSERT_EQ(p.folders.size(), 1u);
  EXPECT_EQ(p.folders[0].path, "/w/app");
  EXPECT_EQ(p.folders[0].name, "app");
  EXPECT_EQ(p.folders[0].added_at, 42u);
  EXPECT_EQ(p.folders[0].git_root, std::nullopt);
  EXPECT_EQ(p.primary_folder_id, p.folders[0].id);
  EXPECT_EQ(p.name, "app");
  EXPECT_EQ(p.last_opened_at, 0u);
  EXPECT_EQ(p.added_at, 42u);
  EXPECT_TRUE(p.hidden);
  EXPECT_EQ(p.removed_at, std::nullopt);
  EXPECT_EQ(p.revision, 0u);
}

TEST(ProjectRecordTest, NewProjectIdIsThePathIdUnlessTaken) {
  ProjectStore store;
  EXPECT_EQ(new_project_id(store, "/w/app"), path_project_id("/w/app"));
  // This project lies in another folder and merely holds the id computed from /w/app, so the clash
  // has to be found by id, not by path.
  store.projects.push_back(project(path_project_id("/w/app"), {folder("f", "/elsewhere")}));
  const std::string other = new_project_id(store, "/w/app");
  EXPECT_NE(other, path_project_id("/w/app"));
  // Character 14 is the version digit. 4 means that a random id was used in place of the taken
  // one, which would have 5 there.
  EXPECT_EQ(other[14], '4');
}

TEST(RegistryStepsTest, TheRecentLimitHidesTheEleventhVisibleProjectAndLater) {
  ProjectStore store;
  for (int i = 0; i < 13; ++i) {
    store.projects.push_back(
        project("p" + std::to_string(i), {folder("f", "/w/" + std::to_string(i))}));
  }
  store.projects[1].hidden = true;   // not counted
  store.projects[2].removed_at = 1;  // not counted
  apply_recent_limit(store);
  std::vector<bool> hidden;
  for (const auto& p : store.projects) hidden.push_back(p.hidden);
  // Of the 13 projects, 1 is hidden and 2 is removed, which leaves eleven that count: 0 and 3 to
  // 12. The first ten, 0 and 3 to 11, stay visible and 12 becomes hidden. Project 2 keeps hidden
  // as false, since the limit passes over removed projects.
  const std::vector<bool> expected = {false, true,  false, false, false, false, false,
                                      false, false, false, false, false, true};
  EXPECT_EQ(hidden, expected);
}

TEST(RegistryStepsTest, RepairNormalisesAndDropsWhatCannotStand) {
  TempDir dir;
  // normalize_store resolves links, so the expected root + "/real" matches only if the root holds
  // no unresolved link itself.
  const std::string root = stdfs::canonical(dir.path()).string();
  stdfs::create_directories(root + "/real");
  stdfs::create_directory_symlink(root + "/real", root + "/link");

  ProjectStore store;
  // Folders: a link (canonicalised), the same folder again (dropped), an empty path (dropped),
  // a missing one (kept as trimmed), a blank name (filled).
  StoredWorkspaceProject first =
      project("p1", {folder("a", " " + root + "/link ", "x"), folder("b", root + "/real", "dup"),
                     folder("c", "   ", "empty"), folder("d", " /no/such/dir ", "  ")});
  first.primary_folder_id = "c";  // names a dropped folder: the first one becomes primary
  // A blank project name is filled from the path of the primary folder. That is folder "a" at root
  // + "/real" after the repair, so the name becomes "real" and not the folder's own name "x".
  first.name = " ";
  // Of two projects with the same id the earlier one stays. p2 goes as well, because its only
  // folder has an empty path and a project without folders is dropped.
  StoredWorkspaceProject repeated = project("p1", {folder("z", "/w/z", "z")});
  StoredWorkspaceProject empty = project("p2", {folder("y", "", "y")});
  StoredWorkspaceProject kept = project("p3", {folder("w", "/w/kept", "kept")});
  store.projects = {first, repeated, empty, kept};

  normalize_store(store);
  ASSERT_EQ(store.projects.size(), 2u);
  const StoredWorkspaceProject& repaired = store.projects[0];
  EXPECT_EQ(repaired.id, "p1");
  ASSERT_EQ(repaired.folders.size(), 2u);
  // Folder "b" is a duplicate only once "a" has been trimmed and its link resolved, so paths have
  // to be normalised before they are compared.
  EXPECT_EQ(repaired.folders[0].path, root + "/real");
  EXPECT_EQ(repaired.folders[0].name, "x");
  EXPECT_EQ(repaired.folders[1].path, "/no/such/dir");
  EXPECT_EQ(repaired.folders[1].name, "dir");
  EXPECT_EQ(repaired.primary_folder_id, "a");
  EXPECT_EQ(repaired.name, "real");
  EXPECT_EQ(store.projects[1].id, "p3");
}

// Session folders become hidden projects at the end, in their order: each folder once, however it
// is spelled, none that is already a project's primary path, and a folder inside another one as a
// project of its own.
TEST(RegistryStepsTest, SessionFoldersAddAHiddenProjectPerNewPrimaryPath) {
  const TempDir dir;
  stdfs::create_directories(dir.path() / "real");
  // Uses the store's own normalisation for the expected path, because the temporary directory may
  // itself be reached through a link.
  const std::string real = normalize_path_for_store((dir.path() / "real").string());
  const std::string kRandom = "random";  // an id that is not the path's own
  struct Expected {
    std::string path;
    std::string id;
    bool hidden;
  };
  StoredWorkspaceProject removed = project("r", {folder("f", "/w/r")});
  removed.removed_at = 3;
  const std::string taken = path_project_id("/w/x");
  struct Case {
    std::string_view name;
    std::vector<StoredWorkspaceProject> projects;
    std::vector<std::string> dirs;
    std::vector<Expected> expected;
  };
  // `expected` is the whole store afterwards: the given projects in their places, then the added
  // ones. Only primary paths count as taken, so /w/c, the second folder of "p", still gets its own
  // project. A project that is already there is left as it was: "r" stays removed with hidden
  // false, and "h" stays hidden. In the last case the id of /w/x belongs to the project at /w/y,
  // so the new project needs another id.
  const Case cases[] = {
      {"new folders, in their order",
       {},
       {"/w/b", "/w/a"},
       {{"/w/b", path_project_id("/w/b"), true}, {"/w/a", path_project_id("/w/a"), true}}},
      {"a folder given again or spelled otherwise",
       {},
       {real, real + "/", (dir.path() / "." / "real").string(), " " + real + "\n", "/w/a", "/w/a"},
       {{real, path_project_id(real), true}, {"/w/a", path_project_id("/w/a"), true}}},
      {"a primary path is skipped, another folder of the project is not",
       {project("p", {folder("f1", "/w/a"), folder("f2", "/w/c")})},
       {"/w/a", "/w/c"},
       {{"/w/a", "p", false}, {"/w/c", path_project_id("/w/c"), true}}},
      {"folders inside one another",
       {project("p", {folder("f", "/w/a")})},
       {"/w", "/w/a/b", "/w/a"},
       {{"/w/a", "p", false},
        {"/w", path_project_id("/w"), true},
        {"/w/a/b", path_project_id("/w/a/b"), true}}},
      {"removed and hidden projects keep their paths",
       {removed, project("h", {folder("f", "/w/h")}, true)},
       {"/w/h", "/w/r"},
       {{"/w/r", "r", false}, {"/w/h", "h", true}}},
      {"blank folders are skipped", {}, {"", " \t"}, {}},
      {"a path id that a project elsewhere has",
       {project(taken, {folder("f", "/w/y")})},
       {"/w/x"},
       {{"/w/y", taken, false}, {"/w/x", kRandom, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectStore store;
    store.projects = c.projects;
    add_session_dir_projects(store, c.dirs, 77);
    // Stops this test if the sizes differ, because the loop indexes both lists with the same i.
    ASSERT_EQ(store.projects.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(i);
      const StoredWorkspaceProject& got = store.projects[i];
      const Expected& want = c.expected[i];
      EXPECT_EQ(got.primary_path(), want.path);
      EXPECT_EQ(got.hidden, want.hidden);
      // A random id cannot be known beforehand, so the check is that it differs from the path's
      // own id and has the usual length, taken from `taken`.
      if (want.id == kRandom) {
        EXPECT_NE(got.id, path_project_id(want.path));
        EXPECT_EQ(got.id.size(), taken.size());
      } else {
        EXPECT_EQ(got.id, want.id);
      }
      // Entries from this index on were added by the call. They must carry the time 77 passed to
      // it and hold a single folder, whereas the given projects keep their own values.
      if (i >= c.projects.size()) {
        EXPECT_EQ(got.added_at, 77u);
        EXPECT_EQ(got.folders.size(), 1u);
      }
    }
  }
}

TEST(RegistryStepsTest, TheLegacyProjectionListsVisibleAndRemovedProjects) {
  ProjectStore store;
  StoredWorkspaceProject visible = project("v", {folder("f", "/w/v")});
  visible.display_name = "Vee";
  visible.is_permanent_worktree = true;
  visible.last_opened_at = 8;
  visible.added_at = 6;
  StoredWorkspaceProject hidden = project("h", {folder("f", "/w/h")}, true);
  // Hidden and removed at once: its path must still be listed as removed. The project above is
  // hidden without being removed and appears in neither list.
  StoredWorkspaceProject removed = project("r", {folder("f", "/w/r")}, true);
  removed.removed_at = 3;
  StoredWorkspaceProject removed_again = project("r2", {folder("f", "/w/r")});
  removed_again.removed_at = 4;
  // removed and removed_again share the path /w/r, which has to come out once. "e" has no folders
  // and so no primary path, and it adds nothing to either list.
  store.projects = {visible, hidden, removed, removed_again, project("e", {})};

  const LegacyWorkspaceStore legacy = legacy_projection(store);
  ASSERT_EQ(legacy.recent.size(), 1u);
  // is_permanent_worktree is carried over as is_worktree. The name stays "n-v" beside the display
  // name "Vee" instead of being replaced by it, and the unset sort_order stays empty.
  EXPECT_EQ(legacy.recent[0], (LegacyWorkspaceEntry{.path = "/w/v",
                                                    .name = "n-v",
                                                    .last_opened_at = 8,
                                                    .added_at = 6,
                                                    .display_name = "Vee",
                                                    .sort_order = {},
                                                    .is_worktree = true}));
  EXPECT_EQ(legacy.removed_paths, std::vector<std::string>{"/w/r"});
}

}  // namespace
}  // namespace kelvane::workspace
