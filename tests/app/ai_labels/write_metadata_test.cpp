/*
 * Runs single tool calls through the labelling middleware and checks which files gain a label.
 * Each call goes through the before hook, then an optional body that makes the tool's file
 * changes, then the after hook, which does the labelling. Write tools are labelled by the path in
 * their arguments, while search_replace and bash are judged by what changed on disk. The remaining
 * tests cover path resolution, the choice of the folder that stores sidecars, and the limits of
 * the folder scan.
 */
#include "app/ai_labels/write_metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/ai_labels/aigc_label.h"
#include "engine/toolkit/json.h"
#include "tests/app/ai_labels/zip_check.h"
#include "tests/support/guard_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/step_clock.h"
#include "tests/support/temp_dir.h"

namespace kelvane::ai_labels {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using vintrel::kernel::ToolResult;

std::string args(const vintrel::json::Json& value) {
  return vintrel::json::dump(value);
}

// before and after of call "c1", as the turn loop runs them; returns the result after the
// middleware.
ToolResult run(AiWriteMetadataMiddleware& labels, std::string_view tool, std::string_view arguments,
               bool is_error = false, const std::function<void()>& body = {}) {
  // The before hook may only observe: the call has to continue with its arguments unchanged.
  const auto checked = testing::check_call(labels, tool, arguments);
  EXPECT_TRUE(
      std::holds_alternative<vintrel::kernel::BeforeOutcome::Continue>(checked.outcome.form));
  EXPECT_EQ(checked.arguments_after, arguments);
  // Must run between the two hooks, so that its changes count as made by the call and not as
  // already there.
  if (body) body();
  ToolResult result{"c1", "output", {}, is_error};
  // Labelling is a side effect on disk. The hook offers no replacement result and leaves the one
  // passed in as it was, for failed calls as well.
  EXPECT_EQ(labels.after(result, nullptr), std::nullopt);
  EXPECT_EQ(result, (ToolResult{"c1", "output", {}, is_error}));
  return result;
}

bool has_sidecars(const fs::path& root, std::string_view rel) {
  // True only when both sidecars exist for the path, which is taken relative to the root.
  const auto [json, xmp] = aigc_sidecar_paths(rel);
  return fs::is_regular_file(root / json) && fs::is_regular_file(root / xmp);
}

void set_mtime(const fs::path& file, std::chrono::system_clock::time_point when) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  // Splits the time into whole seconds and the nanoseconds left over: 1.5 s is 1500000000 ns,
  // stored as 1 and 500000000. Both access and modification time are set.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(AiWriteMetadata, ArgumentPaths) {
  struct Case {
    std::string arguments;
    std::optional<std::string> path;
  };
  // A usable path is a non-blank string, and it comes back trimmed. "path" wins over "file_path",
  // but a blank or non-string value falls through to the next key. An array, invalid JSON or an
  // object without a path key gives no path.
  for (const Case& c : std::vector<Case>{
           {R"({"file_path":"  docs/x.md "})", "docs/x.md"},
           {R"({"path":"a","file_path":"b"})", "a"},
           {R"({"path":"  ","file":"c"})", "c"},
           {R"({"path":3,"file_path":"d"})", "d"},
           {R"({"pattern":"x"})", std::nullopt},
           {R"(["path"])", std::nullopt},
           {"not json", std::nullopt},
       }) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(label_path_from_args(c.arguments), c.path);
  }
}

TEST(AiWriteMetadata, WriteToolsLabelTheirTarget) {
  TempDir dir;
  const fs::path root = dir.path() / "w";
  dir.write("w/docs/x.md", "x");
  dir.write("w/a.txt", "a");
  dir.write("w/b.txt", "b");
  // With no project folders given, sidecars are stored under the working folder itself.
  AiWriteMetadataMiddleware labels(root, {});

  run(labels, "write_file", args({{"file_path", "  docs/x.md  "}}));
  EXPECT_TRUE(has_sidecars(root, "docs/x.md"));
  // Only the path that the argument rules pick is labelled. b.txt stays clean here, and the calls
  // below rely on that.
  run(labels, "edit_file", args({{"path", "a.txt"}, {"file_path", "b.txt"}}));
  EXPECT_TRUE(has_sidecars(root, "a.txt"));
  EXPECT_FALSE(has_sidecars(root, "b.txt"));
  // b.txt is a valid target this time, so the error flag alone keeps it from being labelled.
  run(labels, "write_file", args({{"path", "b.txt"}}), /*is_error=*/true);
  EXPECT_FALSE(has_sidecars(root, "b.txt"));
  // Neither a reading tool nor bash_start labels anything, even with a path that exists.
  run(labels, "read_file", args({{"path", "b.txt"}}));
  run(labels, "bash_start", args({{"command", "true"}}));
  EXPECT_FALSE(has_sidecars(root, "b.txt"));
  // Whatever the before hook remembered about a call must be gone after it, including for failed
  // calls and tools that label nothing, or entries would pile up.
  EXPECT_EQ(labels.pending_count(), 0u);
}

TEST(AiWriteMetadata, HomePathsAreNeverJoinedToTheWorkingFolder) {
  TempDir dir;
  const fs::path root = dir.path() / "w";
  const fs::path home = dir.path() / "home";
  fs::create_directories(root);
  dir.write("home/x.txt", "x");
  testing::ScopedEnv env("HOME", home.string());
  AiWriteMetadataMiddleware labels(root, {root, home});
  // "~/" expands through HOME, set above for this test. Another user's home gives no path, and an
  // empty path means the working folder.
  EXPECT_EQ(labels.resolve("~/x.txt"), home / "x.txt");
  EXPECT_EQ(labels.resolve("~other/x.txt"), std::nullopt);
  EXPECT_EQ(labels.resolve(""), root);
  run(labels, "write_file", args({{"path", "~/x.txt"}}));
  // The label is stored under home because that is the project folder containing the file. Taking
  // "~" literally would have created a folder of that name in the working folder, which the next
  // check rules out.
  EXPECT_TRUE(has_sidecars(home, "x.txt"));
  EXPECT_FALSE(fs::exists(root / "~"));
  EXPECT_FALSE(fs::exists(root / ".kelvane"));
}

TEST(AiWriteMetadata, SearchReplaceLabelsTheFilesItChangedNotTheFolder) {
  TempDir dir;
  const fs::path root = dir.path() / "w";
  dir.write("w/src/a.txt", "foo");
  dir.write("w/src/b.txt", "bar");
  AiWriteMetadataMiddleware labels(root, {root});
  // The argument names a folder, so the target has to be found by what changed during the call.
  // The body touches only a.txt, which leaves b.txt and the folder itself without sidecars.
  run(labels, "search_replace", args({{"path", "src"}, {"search", "foo"}}), false,
      [&] { dir.write("w/src/a.txt", "foo replaced"); });
  EXPECT_TRUE(has_sidecars(root, "src/a.txt"));
  EXPECT_FALSE(has_sidecars(root, "src/b.txt"));
  EXPECT_FALSE(has_sidecars(root, "src"));
  // No path and no change this time, so there is nothing to label.
  run(labels, "search_replace", args({{"search", "foo"}}));
  EXPECT_FALSE(has_sidecars(root, "src/b.txt"));
}

TEST(AiWriteMetadata, BashLabelsOfficeDocumentsTheCommandChanged) {
  TempDir dir;
  const fs::path root = dir.path() / "p";
  fs::create_directories(root / "node_modules");
  fs::create_directories(root / "dist");
  testing::make_docx(dir, {root / "old.docx", root / "recent.docx"});
  set_mtime(root / "old.docx", std::chrono::system_clock::now() - std::chrono::hours(1));
  // recent.docx was modified just before the command, not by it.
  AiWriteMetadataMiddleware labels(root, {root});
  // recent.docx exists before the hook runs and must count as unchanged despite its fresh
  // modification time. Of the three documents made during the command, only the one outside
  // node_modules and dist may be labelled.
  run(labels, "bash", testing::bash_arguments("make report"), false, [&] {
    testing::make_docx(
        dir, {root / "report.docx", root / "node_modules/dep.docx", root / "dist/out.docx"});
    dir.write("p/notes.txt", "text");
  });
  const auto count = [&](const char* name) {
    const std::string seen = testing::inspect_docx(dir, root / name);
    // Keeps the first two lines. The search starts at 3, just past "ok\n", so it finds the end of
    // the second line: "ok\n1\n1\n" gives "ok\n1\n". That second line is 1 for a labelled document
    // and 0 for an unlabelled one.
    return seen.substr(0, seen.find("\n", 3) + 1);
  };
  EXPECT_EQ(count("report.docx"), "ok\n1\n");
  EXPECT_EQ(count("old.docx"), "ok\n0\n");
  EXPECT_EQ(count("recent.docx"), "ok\n0\n");
  EXPECT_EQ(count("node_modules/dep.docx"), "ok\n0\n");
  EXPECT_EQ(count("dist/out.docx"), "ok\n0\n");
  // Also shows that notes.txt got no sidecar: after bash only office documents are labelled, and
  // those carry the label inside.
  EXPECT_FALSE(fs::exists(root / ".kelvane"));

  // A failed command labels nothing.
  run(labels, "bash", testing::bash_arguments("false"), true,
      [&] { testing::make_docx(dir, root / "failed.docx"); });
  EXPECT_EQ(count("failed.docx"), "ok\n0\n");
}

TEST(AiWriteMetadata, StoreRootIsTheLongestProjectFolder) {
  TempDir dir;
  const fs::path p = dir.path() / "p";
  dir.write("p/sub/a.txt", "a");
  AiWriteMetadataMiddleware labels(dir.path() / "w", {p, p / "sub"});
  // Both project folders contain this file, and the deeper one wins.
  EXPECT_EQ(labels.store_root_for(p / "sub/a.txt"), p / "sub");
  // Folders are matched by whole path components. "p/sub" is a string prefix of "p/subway" but
  // does not contain it, so p is chosen.
  EXPECT_EQ(labels.store_root_for(p / "subway/a.txt"), p);
  // A file in none of the project folders falls back to the working folder.
  EXPECT_EQ(labels.store_root_for("/elsewhere/a.txt"), dir.path() / "w");
  run(labels, "write_file", args({{"path", (p / "sub/a.txt").string()}}));
  EXPECT_TRUE(has_sidecars(p / "sub", "a.txt"));
}

TEST(AiWriteMetadata, ScanIsBoundedAndNeverFollowsLinks) {
  TempDir dir;
  const fs::path root = dir.path() / "p";
  const fs::path outside = dir.path() / "outside";
  testing::make_docx(dir, {outside / "secret.docx", root / "a/in.docx"});
  fs::create_directory_symlink(root, root / "a/loop");  // a loop back to the top
  fs::create_directory_symlink(outside, root / "out");  // a way out of the project
  fs::create_symlink(outside / "secret.docx", root / "linked.docx");
  const vintrel::RealClock clock;

  const FileScan scan = scan_files(root, ScanKind::OfficeDocuments, {}, clock);
  EXPECT_FALSE(scan.truncated);
  // Exactly one file proves all three links are passed over. Following the loop would list in.docx
  // again under a/loop, and following the others would reach secret.docx.
  ASSERT_EQ(scan.files.size(), 1u);
  EXPECT_EQ(scan.files.begin()->first, root / "a/in.docx");

  for (int i = 0; i < 50; ++i) dir.write("p/many/f" + std::to_string(i) + ".txt", "x");
  // The 50 files just written exceed the limit of 20 entries, so the scan stops early and says so.
  EXPECT_TRUE(scan_files(root, ScanKind::AllFiles, {.max_entries = 20}, clock).truncated);
  // A clock that passes the deadline within the walk stops it too.
  testing::StepClock slow(std::chrono::seconds(1));
  for (int i = 0; i < 300; ++i) dir.write("p/more/f" + std::to_string(i) + ".txt", "x");
  EXPECT_TRUE(
      scan_files(root, ScanKind::AllFiles, {.max_time = std::chrono::seconds(1)}, slow).truncated);

  AiWriteMetadataMiddleware labels(root, {root});
  // The command changes a document that is reachable from the project only through links. It must
  // stay unlabelled, and the link to it must not be replaced by a file.
  run(labels, "bash", testing::bash_arguments("touch"), false,
      [&] { testing::make_docx(dir, outside / "secret.docx"); });
  EXPECT_EQ(testing::inspect_docx(dir, outside / "secret.docx").substr(0, 5), "ok\n0\n");
  EXPECT_TRUE(fs::is_symlink(root / "linked.docx"));
}

TEST(AiWriteMetadata, OfficeFilesChangedSince) {
  TempDir dir;
  testing::make_docx(
      dir, {dir.path() / "a.docx", dir.path() / "vendor/b.docx", dir.path() / "old.xlsx"});
  const auto now = std::chrono::system_clock::now();
  set_mtime(dir.path() / "old.xlsx", now - std::chrono::hours(1));
  // Each of the other two is left out for its own reason: b.docx is recent but lies in vendor, and
  // old.xlsx is an hour old against a cutoff of one minute ago.
  EXPECT_EQ(office_files_changed_since(dir.path(), now - std::chrono::minutes(1)),
            std::vector<fs::path>{dir.path() / "a.docx"});
  // A missing folder gives an empty list instead of an error.
  EXPECT_TRUE(office_files_changed_since(dir.path() / "missing", now).empty());
}

}  // namespace
}  // namespace kelvane::ai_labels
