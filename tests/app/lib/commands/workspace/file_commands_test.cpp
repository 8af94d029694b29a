/*
 * Runs the commands that search, list, preview, save, export, restore and stamp files, through the
 * dispatcher and against real files in the case's own home. A test first lays out folders and
 * registers them as a project, session or opened workspace, because that registration decides
 * which folders a command accepts. It then sends JSON arguments through ok(), refused() or call()
 * and checks both the answer and what is left on disk. The restore tests add a git repository with
 * one commit as the state to return to. The first-batch test runs two searches on two threads and
 * relies on HeldFirstBatches to fix their order.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/frontend_events/event_names.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/platform/save_choices.h"
#include "tests/app/lib/commands/workspace/workspace_command_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace_commands::testing {
namespace {

namespace fs = std::filesystem;

// The commands that search, list or preview answer with this text. Saving and restoring refuse a
// foreign folder with a different one, so the two are not interchangeable in the cases below.
constexpr std::string_view kOutOfScope = "仅允许浏览已打开的项目、普通对话目录或工作树内的文件";

// Keeps the order of the answer, so comparing the result with a list checks the sorting as well as
// the members.
std::vector<std::string> paths_in(const Json& list, std::string_view key) {
  std::vector<std::string> paths;
  for (const Json& entry : list) paths.push_back(entry[std::string(key)].get<std::string>());
  return paths;
}

// `app_` and `lib_` stay empty until make_project() has run, so a test that uses them must call it
// first. Tests that need no project, such as the export one, leave it out.
class FileCommandTest : public WorkspaceCommandTest {
 protected:
  // A project of two folders, "app" (with a few files) and "lib"; answers its id and folder ids.
  struct Project {
    std::string id;
    std::string app_folder;
    std::string lib_folder;
  };
  Project make_project() {
    app_ = folder("app");
    lib_ = folder("lib");
    for (const char* file : {"src/main.rs", "src/lib.rs", "README.md"}) {
      put(fs::path(app_) / file, "x");
    }
    put(fs::path(lib_) / "main_lib.c", "x");
    // The order of the folders given here is the order in the answer, and the ids below are picked
    // by position: index 0 is "app" and index 1 is "lib".
    const Json created = create("p", {app_, lib_});
    return {created["id"].get<std::string>(), created["folders"][0]["id"].get<std::string>(),
            created["folders"][1]["id"].get<std::string>()};
  }

  std::string app_;
  std::string lib_;
};

TEST_F(FileCommandTest, SearchesAndListsAFolderOfAnOpenedProject) {
  make_project();
  const Json found = ok("workspace_search_files", Json{{"workingDir", app_}, {"query", "main"}});
  // "lib" belongs to the same project and holds "main_lib.c", which also matches "main". It is
  // absent because this command walks only the given working folder.
  EXPECT_EQ(found, Json::parse(R"([{"path":"src/main.rs","type":"file"}])"));
  for (const Json& path : {Json(nullptr), Json("")}) {
    SCOPED_TRACE(path.dump());
    Json args{{"workingDir", app_}};
    // The null round sends `path` as null and the other round leaves the key out. Both have to
    // list the working folder itself.
    if (!path.is_string()) args["path"] = path;
    const Json listed = ok("workspace_list_dir", args);
    // Folders come before files, so "src" precedes "README.md" although an ordinary text sort
    // would put the capital letter first.
    EXPECT_EQ(paths_in(listed, "path"), (std::vector<std::string>{"src", "README.md"}));
  }
  // The paths are relative to the working folder and not to the listed one, so a listed path can
  // be passed straight back as `path`.
  EXPECT_EQ(paths_in(ok("workspace_list_dir", Json{{"workingDir", app_}, {"path", "src"}}), "path"),
            (std::vector<std::string>{"src/lib.rs", "src/main.rs"}));
  // "lib" is an opened folder too, but the path has to stay below the working folder of this call.
  EXPECT_EQ(refused("workspace_list_dir", Json{{"workingDir", app_}, {"path", "../lib"}}),
            "非法路径");
}

TEST_F(FileCommandTest, FoldersOutsideWhatTheUserOpenedAreNotBrowsed) {
  make_project();
  const std::string elsewhere = folder("elsewhere");
  struct Case {
    std::string_view command;
    Json args;
  };
  // The refusal must not depend on how the folder is spelled. `app_ + "/../elsewhere"` begins with
  // the text of an opened folder yet leads out of it, and "/" contains the opened folders without
  // being one of them.
  const Case cases[] = {
      {"workspace_search_files", Json{{"workingDir", elsewhere}, {"query", ""}}},
      {"workspace_list_dir", Json{{"workingDir", elsewhere}}},
      {"workspace_list_dir", Json{{"workingDir", "~"}}},
      {"workspace_list_dir", Json{{"workingDir", app_ + "/../elsewhere"}}},
      {"workspace_search_files", Json{{"workingDir", "/"}, {"query", "etc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(refused(c.command, c.args), kOutOfScope);
  }
}

TEST_F(FileCommandTest, ProjectSearchReportsUnavailableFoldersUnlessSuperseded) {
  const Project project = make_project();
  // The folder goes only after the project was created, so the project still knows its id and name
  // and can report it as unavailable.
  fs::remove_all(lib_);
  // Generation 2 is sent first so that generation 1 below is older than one already seen for this
  // project.
  const Json found = ok("workspace_search_project_files",
                        Json{{"projectId", project.id}, {"query", "main"}, {"generation", 2}});
  EXPECT_EQ(found["generation"], 2);
  EXPECT_EQ(found["cancelled"], false);
  ASSERT_EQ(found["results"].size(), 1U);
  EXPECT_EQ(found["results"][0]["folder_id"], project.app_folder);
  EXPECT_EQ(found["results"][0]["relative_path"], "src/main.rs");
  ASSERT_EQ(found["unavailable_folders"].size(), 1U);
  EXPECT_EQ(found["unavailable_folders"][0]["folder_id"], project.lib_folder);
  // Comparing the whole text makes an additional key fail too, which the single lookup above would
  // not notice.
  EXPECT_EQ(found["unavailable_folders"][0].dump(),
            (Json{{"folder_id", project.lib_folder}, {"folder_name", "lib"}}.dump()));

  // An older generation of the same project is superseded: cancelled, and nothing else told.
  const Json stale = ok("workspace_search_project_files",
                        Json{{"projectId", project.id}, {"query", "main"}, {"generation", 1}});
  EXPECT_EQ(stale, Json::parse(R"({"results":[],"unavailable_folders":[],"generation":1,)"
                               R"("cancelled":true})"));

  // With both folders gone the search is still a success with no hits. Generation 3 is newer than
  // 2, so the answer is not cancelled and lists both folders.
  fs::remove_all(app_);
  const Json none = ok("workspace_search_project_files",
                       Json{{"projectId", project.id}, {"query", "main"}, {"generation", 3}});
  EXPECT_TRUE(none["results"].empty());
  EXPECT_EQ(none["cancelled"], false);
  EXPECT_EQ(none["unavailable_folders"].size(), 2U);
}

// The first batches of project searches as the main window receives them; the first one is held
// on its walking thread until the test lets it go, so the search cannot end before the test has
// looked. Going away lets a held batch go and waits until its thread has left.
class HeldFirstBatches {
 public:
  explicit HeldFirstBatches(platform::HeadlessPlatform& platform) : platform_(platform) {
    // The callback runs on the thread that emits the event, and that is what lets it hold up a
    // search by blocking.
    platform.observe_events([this](const platform::HeadlessPlatform::Emitted& event) {
      if (event.name != frontend_events::kWorkspaceSearchFirstBatch) return;
      std::unique_lock lock(mutex_);
      // Counted before anything can block, so the destructor knows that a callback is still using
      // the members.
      ++inside_;
      windows_.push_back(event.window.value_or(""));
      batches_.push_back(event.payload);
      changed_.notify_all();
      // Only the callback that stored the very first batch waits. A second search stores batch
      // number two, skips the wait and can finish while the first is held. Waiting gives up the
      // mutex, so the test thread can read the batches meanwhile.
      if (batches_.size() == 1) changed_.wait(lock, [&] { return released_; });
      --inside_;
      // Wakes a destructor that is waiting for `inside_` to reach zero.
      changed_.notify_all();
    });
  }
  ~HeldFirstBatches() {
    {
      std::unique_lock lock(mutex_);
      released_ = true;
      changed_.notify_all();
      // Without this wait a held callback would wake up and use the mutex and vectors after they
      // were destroyed.
      changed_.wait(lock, [&] { return inside_ == 0; });
    }
    // The observer captured `this`, so it is replaced by an empty one before the object is gone.
    platform_.observe_events({});
  }
  HeldFirstBatches(const HeldFirstBatches&) = delete;
  HeldFirstBatches& operator=(const HeldFirstBatches&) = delete;

  // The batches once `count` have arrived (fewer when they did not come in time).
  std::vector<Json> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // A timeout is recorded as a failure but does not end the test. The caller must check the size
    // of the result before indexing it.
    EXPECT_TRUE(changed_.wait_for(lock, kelvane::testing::kRealTimeLimit,
                                  [&] { return batches_.size() >= count; }));
    // Returned as a copy, so the caller can go through it without the lock while further batches
    // arrive.
    return batches_;
  }
  std::vector<std::string> windows() {
    const std::lock_guard lock(mutex_);
    return windows_;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    // Stays true from here on, so a callback that reaches its wait later passes straight through.
    released_ = true;
    changed_.notify_all();
  }

 private:
  platform::HeadlessPlatform& platform_;
  // Guards all the members declared below it. `changed_` is signalled when a batch arrives, when
  // the hold is lifted and when a callback leaves, so each waiter tests its own condition.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> batches_;
  std::vector<std::string> windows_;
  bool released_ = false;
  int inside_ = 0;
};

TEST_F(FileCommandTest, AProjectSearchsFirstBatchReachesItsWindowBeforeTheAnswer) {
  // More entries than a first batch is made from, one file in five a hit: the first batch is
  // taken in the middle of the walk and holds hits whatever order the walk takes.
  const std::string big = folder("big");
  // Ten folders of 500 files make 5000 entries. Every fifth file is named "main_", which gives 100
  // hits in each folder and 1000 in all.
  for (int dir = 0; dir < 10; ++dir) {
    for (int file = 0; file < 500; ++file) {
      const std::string name = (file % 5 == 0 ? "main_" : "note_") + std::to_string(file) + ".txt";
      put(fs::path(big) / ("d" + std::to_string(dir)) / name, "");
    }
  }
  const std::string id = create("big", {big})["id"].get<std::string>();
  // Locals are destroyed in reverse order. If a failed ASSERT leaves the test early, `held` goes
  // first and lifts the hold, and only then does this thread join. Declared the other way round,
  // the join would wait for a search that is still blocked.
  std::jthread first;  // joined after `held` has let its batch go
  HeldFirstBatches held(platform_);
  // Hands one search to the dispatcher without running it to its end. The shared `answers` object
  // collects what is answered later, and the calling window "main" is the one the batch has to be
  // addressed to.
  const auto search = [&](std::uint64_t generation) {
    auto answers = std::make_shared<ipc::testing::Answers>();
    EXPECT_TRUE(ipc::command_dispatcher(
        *context_,
        ipc::testing::invocation("workspace_search_project_files",
                                 Json{{"projectId", id}, {"query", "main"}, {"generation", generation}},
                                 answers, platform_.calling_window("main"))));
    return answers;
  };

  // The first search, held at its first batch: the batch is there, the answer is not.
  const auto first_answers = search(5);
  // The pending work runs on a second thread, because this one must stay free to look at the held
  // batch and to start the newer search.
  first = std::jthread([&] { runtime_.run_all(); });
  const std::vector<Json> batches = held.wait_for(1);
  ASSERT_EQ(batches.size(), 1U);
  // The emitting thread is still inside the callback here, so an answer at this point would mean
  // that the batch was not sent ahead of it.
  EXPECT_TRUE(first_answers->received.empty()) << "the search answered before its first batch";
  EXPECT_EQ(batches[0]["generation"], 5);
  EXPECT_EQ(batches[0]["project_id"], id);
  ASSERT_FALSE(batches[0]["results"].empty());
  for (const Json& hit : batches[0]["results"]) {
    // The slash ties the match to the start of the file's name, as in "d3/main_10.txt".
    EXPECT_TRUE(hit["relative_path"].get<std::string>().find("/main_") != std::string::npos)
        << hit.dump();
  }

  // A newer query while the first is held: it answers in full, and the first, let go, is
  // answered as superseded.
  const auto newer_answers = search(6);
  runtime_.run_all();
  ASSERT_EQ(newer_answers->received.size(), 1U);
  const Json newer_outcome = newer_answers->received[0].value;
  EXPECT_EQ(newer_outcome["cancelled"], false);
  // 1000 files match the query, but the answer carries ten of them.
  EXPECT_EQ(newer_outcome["results"].size(), 10U);
  // Index 0 is the held batch of generation 5, so the newer search's batch is the second.
  EXPECT_EQ(held.wait_for(2).at(1)["generation"], 6);
  // Must come before the join, since the first thread cannot finish while its batch is held.
  held.release();
  first.join();
  ASSERT_EQ(first_answers->received.size(), 1U);
  EXPECT_EQ(first_answers->received[0].value["cancelled"], true);
  EXPECT_EQ(held.windows(), (std::vector<std::string>{"main", "main"}));
}

TEST_F(FileCommandTest, ProjectListingRefusesUnknownProjectsAndGoneFolders) {
  const Project project = make_project();
  const Json listed = ok("workspace_list_project_dir",
                         Json{{"projectId", project.id}, {"folderId", project.app_folder}});
  const Json first{{"folder_id", project.app_folder},
                   {"folder_name", "app"},
                   {"relative_path", "src"},
                   {"type", "directory"}};
  // Without a `path` the folder's top level is listed, and its first entry is the subfolder "src".
  EXPECT_EQ(listed[0].dump(), first.dump());
  // The project keeps the id of "lib", so the second case below has a known folder that is missing
  // on disk.
  fs::remove_all(lib_);
  struct Case {
    std::string_view name;
    Json args;
    std::string error;
  };
  // A known folder that is gone and an id the project never had get the same text. An unknown
  // project has its own, even with a valid folder id.
  const Case cases[] = {
      {"unknown project", Json{{"projectId", "nope"}, {"folderId", project.app_folder}},
       "项目不存在"},
      {"a folder that is gone", Json{{"projectId", project.id}, {"folderId", project.lib_folder}},
       "该文件夹当前不可用"},
      {"a folder of no project", Json{{"projectId", project.id}, {"folderId", "other"}},
       "该文件夹当前不可用"},
      {"a path naming a file",
       Json{{"projectId", project.id}, {"folderId", project.app_folder}, {"path", "README.md"}},
       "不是目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused("workspace_list_project_dir", c.args), c.error);
  }
  // "app" is still on disk, so the refusal that follows comes from the project being gone and not
  // from the folder.
  ok("workspace_remove_project", Json{{"projectId", project.id}});
  EXPECT_EQ(refused("workspace_list_project_dir",
                    Json{{"projectId", project.id}, {"folderId", project.app_folder}}),
            "项目不存在");
}

// Every path below is one the user chose in the save dialog, unless the case says otherwise.
TEST_F(FileCommandTest, ExportWritesWholeTextsToAbsolutePathsOnly) {
  const fs::path base = home_.path() / "exports";
  // 16 * 1024 * 1024 is 16777216 bytes. A text of exactly this length is saved, and `limit + "a"`
  // is one byte too long.
  const std::string limit(16 * 1024 * 1024, 'a');
  struct Case {
    std::string_view name;
    std::string path;
    std::string contents;
    std::string error;  // empty: saved
    bool chosen = true;
  };
  // The order of the cases counts: "an existing file is replaced" needs the file that the case
  // before it wrote. The third case breaks two rules at once and fixes which is reported, the path
  // being checked before the size.
  const Case cases[] = {
      {"relative path", "notes.md", "x", "导出路径必须是绝对路径"},
      {"empty path", "", "x", "导出路径必须是绝对路径"},
      {"relative path, too large as well", "notes.md", limit + "a", "导出路径必须是绝对路径"},
      {"one byte over the limit", (base / "big.md").string(), limit + "a", "导出内容过大"},
      {"exactly the limit", (base / "limit.md").string(), limit, ""},
      {"missing folders are made", (base / "a/b/c.md").string(), "text", ""},
      {"an existing file is replaced", (base / "a/b/c.md").string(), "new", ""},
      {"a path never chosen", (base / "x/unchosen.md").string(), "text",
       "只能导出到在保存对话框中选择的位置", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Granted anew in each round because an export uses its grant up. Relative and empty paths are
    // granted too, so their refusal comes from the path itself.
    if (c.chosen) platform::SaveChoices::process().grant(c.path);
    const ipc::Answer answer =
        call("export_save_file", Json{{"path", c.path}, {"contents", c.contents}});
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(kelvane::testing::read_file(c.path), c.contents);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, c.error);
    }
  }
  // A refused export leaves no trace: no partial file, no file in the test's current folder, where
  // "notes.md" would resolve to, and no parent folder "x".
  EXPECT_FALSE(fs::exists(base / "big.md"));
  EXPECT_FALSE(fs::exists("notes.md"));
  EXPECT_FALSE(fs::exists(base / "x"));
  // "/" is absolute and granted, so it gets past both checks and fails only at the write. Only the
  // prefix is compared, as the rest of the message depends on the failure.
  platform::SaveChoices::process().grant("/");
  const std::string root = refused("export_save_file", Json{{"path", "/"}, {"contents", "x"}});
  EXPECT_TRUE(root.starts_with("写入失败：")) << root;

  // A choice is good for one export: the page cannot write the chosen file again and again.
  const std::string once = (base / "once.md").string();
  platform::SaveChoices::process().grant(once);
  EXPECT_TRUE(call("export_save_file", Json{{"path", once}, {"contents", "1"}}).ok);
  EXPECT_EQ(refused("export_save_file", Json{{"path", once}, {"contents", "2"}}),
            "只能导出到在保存对话框中选择的位置");
  // The first text is still there, so the second call was refused before it touched the file.
  EXPECT_EQ(kelvane::testing::read_file(once), "1");
}

class RestoreCommandTest : public FileCommandTest {
 protected:
  void git(const std::vector<std::string>& args) { git_in(repo_, args); }
  void write(std::string_view relative, std::string_view text) {
    put(fs::path(repo_) / relative, text);
  }
  void SetUp() override {
    FileCommandTest::SetUp();
    // GTEST_SKIP() returns from SetUp and the test body is then not run, so no test sees an empty
    // `repo_`.
    if (!kelvane::testing::find_program("git")) GTEST_SKIP() << "git is not installed";
    repo_ = folder("repo");
    git({"init", "-q"});
    write("a.txt", "committed");
    // "b.txt" has a committed label file and "a.txt" has none. The tests thereby cover a label
    // that can be brought back and, with "new.txt", one that can only be deleted.
    write(".kelvane/aigc/b.txt.kelvane-aigc.json", "tracked label");
    write("b.txt", "committed");
    git({"add", "-A"});
    git({"commit", "-qm", "start"});
    // Registers the repository as an opened folder. The restore command turns away folders that
    // are not.
    ok("workspace_open", Json{{"path", repo_}});
  }

  std::string repo_;
};

TEST_F(RestoreCommandTest, RestoresPathsWithTheirLabelsWhenAsked) {
  struct Case {
    std::string_view name;
    bool sidecars;
    bool untracked_label_left;
  };
  const Case cases[] = {{"with labels", true, false}, {"without labels", false, true}};
  // Each round dirties the files again, since the restore of the round before has undone the
  // changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("a.txt", "changed");
    write("new.txt", "untracked");
    write(".kelvane/aigc/new.txt.kelvane-aigc.json", "label");
    write(".kelvane/aigc/b.txt.kelvane-aigc.json", "changed label");
    fs::remove(fs::path(repo_) / "b.txt");  // a deleted tracked file comes back
    // One call covers three kinds of path: changed "a.txt" returns to its committed text,
    // untracked "new.txt" is deleted, and missing "b.txt" is written again.
    ok("git_restore_paths", Json{{"workingDir", repo_},
                                 {"paths", {"a.txt", "new.txt", "b.txt"}},
                                 {"includeAigcSidecars", c.sidecars}});
    EXPECT_EQ(kelvane::testing::read_file(fs::path(repo_) / "a.txt"), "committed");
    EXPECT_FALSE(fs::exists(fs::path(repo_) / "new.txt"));
    EXPECT_EQ(kelvane::testing::read_file(fs::path(repo_) / "b.txt"), "committed");
    EXPECT_EQ(fs::exists(fs::path(repo_) / ".kelvane/aigc/new.txt.kelvane-aigc.json"),
              c.untracked_label_left);
    // The label follows the flag and not its file: "b.txt" is restored in both rounds, but its
    // label keeps the changed text when labels were not asked for.
    EXPECT_EQ(
        kelvane::testing::read_file(fs::path(repo_) / ".kelvane/aigc/b.txt.kelvane-aigc.json"),
        c.sidecars ? "tracked label" : "changed label");
    fs::remove(fs::path(repo_) / ".kelvane/aigc/new.txt.kelvane-aigc.json");
  }
  // An empty list is accepted and is not an error.
  ok("git_restore_paths", Json{{"workingDir", repo_}, {"paths", Json::array()}});
}

TEST_F(RestoreCommandTest, RefusesPathsThatLeaveTheWorkingFolderAndFoldersOutOfScope) {
  write("sub/keep.txt", "committed");
  git({"add", "-A"});
  git({"commit", "-qm", "sub"});
  write("sub/keep.txt", "changed");
  write("outside.txt", "untracked");
  const std::string sub = (fs::path(repo_) / "sub").string();
  // Makes the subfolder a working folder of its own, with the repository's root one level above
  // it. A check against the repository alone would therefore let "../outside.txt" through.
  ok("workspace_open", Json{{"path", sub}});
  // "../outside.txt" is inside the repository but outside the working folder: it stays.
  EXPECT_EQ(refused("git_restore_paths",
                    Json{{"workingDir", sub}, {"paths", {"keep.txt", "../outside.txt"}}}),
            "非法路径：../outside.txt");
  EXPECT_TRUE(fs::exists(fs::path(repo_) / "outside.txt"));
  // Paths are handled in the order given: "keep.txt" was restored before the second path was
  // refused, and the refusal does not take that back.
  EXPECT_EQ(kelvane::testing::read_file(fs::path(sub) / "keep.txt"), "committed");

  const std::string stranger = folder("stranger");
  EXPECT_EQ(refused("git_restore_paths", Json{{"workingDir", stranger}, {"paths", {"a"}}}),
            "这个目录不属于当前任务，已取消操作");
}

TEST_F(FileCommandTest, ThePreviewsReadOnlyWhereTheUserWorks) {
  make_project();
  // The explicit length gives exactly the four bytes whose base64 form and size are checked below.
  put(fs::path(app_) / "logo.png", std::string("\x89PNG", 4));
  put(fs::path(app_) / "doc.pdf", "%PDF");
  const std::string elsewhere = folder("elsewhere");
  put(fs::path(elsewhere) / "secret.txt", "secret");
  // The blanks around the path are trimmed, and the answer names the trimmed path.
  const Json text = ok("workspace_read_file", Json{{"workingDir", app_}, {"path", " README.md "}});
  EXPECT_EQ(text["path"], "README.md");
  EXPECT_EQ(text["content"], "x");
  const Json image = ok("workspace_read_image", Json{{"workingDir", app_}, {"path", "logo.png"}});
  EXPECT_EQ(image["data"], "iVBORw==");
  EXPECT_EQ(image["size"], 4);
  EXPECT_EQ(ok("workspace_read_pdf", Json{{"workingDir", app_}, {"path", "doc.pdf"}})["data"],
            "JVBERg==");
  struct Case {
    std::string_view command;
    std::string dir;
    std::string path;
    std::string_view error;
  };
  // "a.png" and "a.pdf" were never created, so the scope refusal has to come before any look at
  // the file. The "../elsewhere" case starts from an accepted folder and is stopped by its path
  // instead.
  const Case cases[] = {
      {"workspace_read_file", elsewhere, "secret.txt", kOutOfScope},
      {"workspace_read_file", "/", "etc/passwd", kOutOfScope},
      {"workspace_read_image", elsewhere, "a.png", kOutOfScope},
      {"workspace_read_pdf", elsewhere, "a.pdf", kOutOfScope},
      {"workspace_read_file", app_, "../elsewhere/secret.txt", "非法文件路径"},
      {"workspace_read_image", app_, "README.md", "不是可预览的图片类型"},
      {"workspace_read_pdf", app_, "logo.png", "不是 PDF 文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.dir + " " + c.path);
    EXPECT_EQ(refused(c.command, Json{{"workingDir", c.dir}, {"path", c.path}}), c.error);
  }
}

TEST_F(FileCommandTest, ASavedFileStaysInTheSessionsRootsOrWhereTheUserWorks) {
  const Project project = make_project();
  // The session works in "app" and belongs to the project, which gives the cases below one valid
  // session id.
  add_session("s1", app_, std::nullopt, project.id);
  const std::string elsewhere = folder("elsewhere");
  put(fs::path(elsewhere) / "notes.txt", "old");
  struct Case {
    std::string_view name;
    Json session;  // null: none given
    std::string dir;
    std::string path;
    std::string_view error;  // empty: saved
  };
  // Naming a session does not widen what may be written, and an unknown session is refused even
  // for an opened folder. Saving edits existing files only, so "new.txt" is turned away in a valid
  // folder.
  const Case cases[] = {
      {"the session's root", "s1", app_, "README.md", ""},
      {"no session, a project folder", nullptr, lib_, "main_lib.c", ""},
      {"no session, outside every root", nullptr, elsewhere, "notes.txt",
       "这个目录不属于当前任务，已取消操作"},
      {"a session that does not own the folder", "s1", elsewhere, "notes.txt",
       "这个目录不属于当前任务，已取消操作"},
      {"a session that does not exist", "nobody", app_, "README.md", "会话不存在"},
      {"a file that does not exist yet", "s1", app_, "new.txt", "目标不是可编辑的文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json args{{"workingDir", c.dir}, {"path", c.path}, {"content", "saved"}};
    // For the null cases the key is left out completely, as a caller without a session would do.
    if (!c.session.is_null()) args["sessionId"] = c.session;
    const ipc::Answer answer = call("workspace_write_file", args);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(kelvane::testing::read_file(fs::path(c.dir) / c.path), "saved");
    } else {
      EXPECT_EQ(answer.value, c.error);
    }
  }
  // Two cases aimed at this file, one with a session and one without, and neither changed it.
  EXPECT_EQ(kelvane::testing::read_file(fs::path(elsewhere) / "notes.txt"), "old");
  EXPECT_FALSE(fs::exists(fs::path(app_) / "new.txt"));
}

TEST_F(FileCommandTest, AReviewStampIsTheHashOfAFileInsideTheFolderOrNothing) {
  make_project();
  put(fs::path(app_) / "hello.txt", "hello");
  const std::string elsewhere = folder("elsewhere");
  // Has the same text as "hello.txt", so following the link would yield the very stamp of the
  // first case and the mistake would show.
  put(fs::path(elsewhere) / "secret.txt", "hello");
  fs::create_symlink(fs::path(elsewhere) / "secret.txt", fs::path(app_) / "link.txt");
  struct Case {
    std::string_view name;
    std::string path;
    std::string_view stamp;
  };
  // "src/../hello.txt" leads back to a file inside the folder and still gets no stamp: a parent
  // part is ruled out by itself, wherever it ends up.
  const Case cases[] = {
      {"a file", "hello.txt", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"an absolute path", fs::path(app_) / "hello.txt", ""},
      {"a parent part", "src/../hello.txt", ""},
      {"a link out of the folder", "link.txt", ""},
      {"a missing file", "gone.txt", ""},
      {"a folder", "src", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes through ok(), so a path without a stamp is a successful answer and callers
    // have no error to handle.
    EXPECT_EQ(ok("review_file_stamp", Json{{"workingDir", app_}, {"path", c.path}}), c.stamp);
  }
}

}  // namespace
}  // namespace kelvane::workspace_commands::testing
