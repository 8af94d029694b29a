// Restores of what a file system holds besides plain files: odd and non-UTF-8 names, modes, links,
// folders that replace files, and files the project stores converted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "tests/engine/capabilities/session/restore_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using testing::Files;
using testing::point;
using testing::records;
using testing::RestoreTest;
using Error = WorkspaceCheckpointError;

TEST_F(RestoreTest, NonAsciiNamesAreCheckedRestoredAndCompensatedByTheirOwnBytes) {
  // The names are spelled as bytes, so what is tested does not depend on the encoding the compiler
  // assumes for this source.
  const std::string cafe = "\xC3\xA9t\xC3\xA9/caf\xC3\xA9.txt";      // été/café.txt
  const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC.md";           // 日本.md
  const std::string created = "\xC3\xBCn\xC3\xAF/\xE6\x96\xB0.txt";  // ünï/新.txt
  const std::string naive = "na\xC3\xAFve.txt";                      // naïve.txt
  init_repository();
  write(cafe, "caf\xC3\xA9 v1\n");
  write(nihon, "\xE6\x97\xA5\xE6\x9C\xAC\n");
  write(naive, "naive v1\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  const std::string before = capture_tree(*store);
  const Files before_files = workspace_files();
  write(cafe, "agent\n");
  remove(nihon);
  write(created, "agent made this\n");
  const std::string after = capture_tree(*store);
  const Files after_files = workspace_files();
  // The agent left this file alone, so the user's edit must not block the restore and has to
  // survive both the restore and the compensation.
  write(naive, "user\n");

  // The user's edit of a file the restore would write is named by its own text.
  write(cafe, "user\n");
  auto refused = store->restore(before, after);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "workspace changed after checkpoint: " + cafe);
  // The refusal comes before any change: the user's text is still there, and so is the agent's new
  // file, which the restore would have deleted.
  EXPECT_EQ(read_file(workspace() / cafe), "user\n");
  EXPECT_TRUE(stdfs::exists(workspace() / created));
  // Puts back the content that "after" recorded, which removes the conflict for the second
  // attempt.
  write(cafe, "agent\n");

  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  // The receipt names each path that differs between the two trees, in byte order, including
  // "created", which the restore deletes.
  EXPECT_EQ(receipt->paths, (std::vector<std::string>{cafe, created, nihon}));
  Files restored = before_files;
  restored[naive] = "user\n";
  EXPECT_EQ(workspace_files(), restored);
  // The pre-restore tree is the workspace as the restore found it, so it holds the user's edit on
  // top of the agent's changes. Compensating from "after" would lose that edit.
  Files pre_restore = after_files;
  pre_restore[naive] = "user\n";
  EXPECT_EQ(store_files(receipt->pre_restore_tree), pre_restore);

  auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
  ASSERT_TRUE(undone) << undone.error().display();
  EXPECT_EQ(workspace_files(), pre_restore);
}

TEST_F(RestoreTest, RestoreAndCompensationCarryModesLinksFolderSwapsAndOddNames) {
  // Each case starts from "keep.txt" and its own files, lets the agent change them, and restores.
  struct Case {
    std::string_view name;
    std::function<void(const RestoreTest&)> original;
    std::function<void(const RestoreTest&)> agent;
  };
  // Flips only the owner's bit, which is enough because git records a file as either executable or
  // not.
  const auto executable = [](const RestoreTest& t, std::string_view path, bool on) {
    stdfs::permissions(t.workspace() / path, stdfs::perms::owner_exec,
                       on ? stdfs::perm_options::add : stdfs::perm_options::remove);
  };
  // The old entry is removed first, as a symlink cannot be created over an existing name. The
  // target need not exist.
  const auto link = [](const RestoreTest& t, std::string_view path, std::string_view target) {
    t.remove(path);
    stdfs::create_symlink(std::string(target), t.workspace() / path);
  };
  const std::string newline = "new\nline.txt";
  // Neither 0xE9 before a space nor 0xFF is valid UTF-8, so any step that turns this path into
  // text would lose the file. The space also ends the hex escape, which would otherwise take in
  // the "d" of "dir".
  const std::string latin1 = "caf\xE9 dir/\xFF.txt";
  const std::vector<Case> cases = {
      {"a file made executable", [](const RestoreTest& t) { t.write("run.sh", "echo\n"); },
       [&](const RestoreTest& t) { executable(t, "run.sh", true); }},
      {"an executable made plain and edited",
       [&](const RestoreTest& t) {
         t.write("run.sh", "echo\n");
         executable(t, "run.sh", true);
       },
       [&](const RestoreTest& t) {
         t.write("run.sh", "echo agent\n");
         executable(t, "run.sh", false);
       }},
      {"a file replaced by a link", [](const RestoreTest& t) { t.write("l", "a file\n"); },
       [&](const RestoreTest& t) { link(t, "l", "keep.txt"); }},
      {"a link replaced by a file", [&](const RestoreTest& t) { link(t, "l", "keep.txt"); },
       [](const RestoreTest& t) {
         // The link goes first: opening it for writing would follow it and change "keep.txt"
         // instead.
         t.remove("l");
         t.write("l", "now a file\n");
       }},
      {"a link pointed elsewhere, one deleted, one created",
       [&](const RestoreTest& t) {
         link(t, "l", "keep.txt");
         link(t, "gone", "keep.txt");
       },
       [&](const RestoreTest& t) {
         // This link dangles, so it can only be captured by its target text, not by the file it
         // leads to.
         link(t, "l", "missing.txt");
         t.remove("gone");
         link(t, "made", "keep.txt");
       }},
      {"a file replaced by a deep folder", [](const RestoreTest& t) { t.write("a", "a file\n"); },
       [](const RestoreTest& t) {
         // "a" cannot be a file and a folder at once. The restore has to clear both files and the
         // folders "a/b" and "a" before it writes the file, and the compensation has to go the
         // other way.
         t.remove("a");
         t.write("a/b/c.txt", "deep\n");
         t.write("a/d.txt", "shallow\n");
       }},
      {"a deep folder replaced by a file",
       [](const RestoreTest& t) {
         t.write("a/b/c.txt", "deep\n");
         t.write("a/d.txt", "shallow\n");
       },
       [](const RestoreTest& t) {
         t.remove("a");
         t.write("a", "a file\n");
       }},
      {"a folder emptied, its sibling folder kept",
       [](const RestoreTest& t) {
         t.write("x/one.txt", "1\n");
         t.write("x/two.txt", "2\n");
         // The agent never touches this folder; it shows that clearing "x" again in the
         // compensation leaves its neighbour alone.
         t.write("y/three.txt", "3\n");
       },
       [](const RestoreTest& t) { t.remove("x"); }},
      {"names with spaces, a new line, a tab and bytes that are not UTF-8",
       [&](const RestoreTest& t) {
         t.write("with space.txt", "v1\n");
         t.write(newline, "v1\n");
         t.write("tab\there/x.txt", "v1\n");
         t.write(latin1, "v1\n");
       },
       [&](const RestoreTest& t) {
         t.write("with space.txt", "agent\n");
         t.remove(newline);
         t.remove("tab\there");
         // What was a folder is now a file, under a name with a tab in it, so the swap and the odd
         // name are tested together.
         t.write("tab\there", "now a file\n");
         t.write(latin1, "agent\n");
         t.write("caf\xE9 dir/new\n\xFE", "agent\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // Written before the case's own files, so links made by "original" already have their target.
    write("keep.txt", "keep\n");
    c.original(*this);
    commit_all();
    const auto store = open_roomy();
    ASSERT_TRUE(store);
    const std::string before = capture_tree(*store);
    const Files before_files = workspace_entries();
    c.agent(*this);
    const std::string after = capture_tree(*store);
    const Files after_files = workspace_entries();
    // Guards the case itself. For "a file made executable" only the mode differs, so this would
    // fail if workspace_entries did not report modes.
    ASSERT_NE(before_files, after_files);

    auto receipt = store->restore(before, after);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(workspace_entries(), before_files);
    // A git tree id is derived from names, modes and contents, so equal ids confirm the whole
    // state in one comparison.
    EXPECT_EQ(capture_tree(*store), before);
    auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ(workspace_entries(), after_files);
    EXPECT_EQ(capture_tree(*store), after);
  }
}

// Captures leave out ignored files, so comparing trees cannot reveal the user's "d". The restore
// has to notice on disk that a file stands where it needs a folder.
TEST_F(RestoreTest, AnUncapturedFileWhereTheRestoreWritesAFolderBackBlocksIt) {
  // The original has "d/x.txt"; the user's own file "d" at the end is one no capture keeps.
  struct Case {
    std::string_view name;
    std::function<void(const RestoreTest&)> agent;
    std::function<void(const RestoreTest&)> user;
    std::vector<std::string> refused;
  };
  // In the first case "d/x.txt" is missing from both "after" and the workspace, so only "d" is in
  // the way. In the second, "after" still has "d/x.txt" and the user has deleted it, so that path
  // is reported as changed as well.
  const std::vector<Case> cases = {
      {"the agent deleted the folder", [](const RestoreTest& t) { t.remove("d"); }, nullptr,
       {"d"}},
      {"the agent edited the file, the user deleted the folder",
       [](const RestoreTest& t) { t.write("d/x.txt", "agent\n"); },
       [](const RestoreTest& t) { t.remove("d"); }, {"d", "d/x.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write("d/x.txt", "x\n");
    commit_all();
    const auto store = open_roomy();
    ASSERT_TRUE(store);
    const std::string before = capture_tree(*store);
    c.agent(*this);
    const std::string after = capture_tree(*store);
    // The first case has no user step, and calling an empty std::function would throw.
    if (c.user) c.user(*this);
    // The ignore rule is what keeps "d" out of captures. ".gitignore" is itself new since "after",
    // but the restore has no need to write it, so it is not listed as a conflict.
    write(".gitignore", "d\n");
    write("d", "ignored but the user's\n");
    const Files changed = workspace_files();

    auto receipt = store->restore(before, after);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().display(), Error(Error::WorkspaceChanged{c.refused}).display());
    // A refused restore leaves everything in place, the ignored file included.
    EXPECT_EQ(workspace_files(), changed);
  }
}

// For each of these files the project's index holds other bytes than the workspace does. The store
// must keep the workspace's bytes and put them back unchanged, with no conversion either way.
TEST_F(RestoreTest, FilesTheProjectStoresConvertedAreCapturedAndRestoredWithTheirOwnBytes) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> config;
    std::string attributes;
    std::string path;
    std::string content;
    // Whether the project's index may still seed the store (it may not with "core.autocrlf").
    bool seeded;
  };
  // The fake filter cannot be reversed: clean reduces the 24 bytes to a line giving their size,
  // and smudge passes that line through as it is. A store that used the filters would therefore
  // restore the pointer line and not the data. Contents with NUL bytes are given with their
  // length, since the string would otherwise end at the first one; the six UTF-16LE bytes spell
  // "hi" and a line break.
  const std::vector<Case> cases = {
      {"a clean and smudge filter, as Git LFS has",
       {{"filter.fake-lfs.clean", "printf 'pointer size '; wc -c"},
        {"filter.fake-lfs.smudge", "cat"}},
       "*.bin filter=fake-lfs\n",
       "assets/data.bin",
       std::string("large\x01\x02\0binary contents\n", 24),
       true},
      {"line endings converted to the repository's",
       {},
       "*.txt text eol=crlf\n",
       "crlf.txt",
       "one\r\ntwo\r\n",
       true},
      {"text detected automatically", {}, "* text=auto\n", "auto.txt", "one\r\ntwo\r\n", true},
      {"an ident keyword", {}, "*.c ident\n", "id.c", "/* $Id: 0123456789 $ */\n", true},
      {"a working-tree encoding",
       {},
       "*.u16 working-tree-encoding=UTF-16LE\n",
       "utf16.u16",
       std::string("h\0i\0\n\0", 6),
       true},
      {"core.autocrlf", {{"core.autocrlf", "true"}}, "", "windows.txt", "one\r\ntwo\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // Must come before the commit, because the filters and line-ending settings take effect when
    // git adds the files.
    for (const auto& [key, value] : c.config) git({"config", key, value});
    if (!c.attributes.empty()) write(".gitattributes", c.attributes);
    write("plain.txt", "plain\n");
    write(c.path, c.content);
    // Older than the index that "git add" writes: the entries' stat data match, so nothing makes
    // git look at the files' contents again.
    const auto past = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const std::string& name :
         {std::string(".gitattributes"), std::string("plain.txt"), c.path}) {
      // Only cases with attributes write ".gitattributes", and setting the time of a missing file
      // would throw.
      if (stdfs::exists(workspace() / name)) stdfs::last_write_time(workspace() / name, past);
    }
    commit_all();
    // ":" before a path names its entry in the index. If that blob equalled the content, no
    // conversion had taken place and the case would prove nothing.
    ASSERT_NE(git({"cat-file", "blob", ":" + c.path}), c.content) << "git stored it unconverted";

    const auto store = open_roomy();
    ASSERT_TRUE(store);
    kelvane::testing::LogCapture logs;
    const std::string before = capture_tree(*store);
    EXPECT_EQ(logs.count("workspace checkpoint seeded from repository index"), c.seeded ? 1u : 0u);
    // The index's blobs are converted and its stat data match the files, so a seed taken over as
    // it stands would put the wrong bytes in the store. This comparison catches that.
    Files expected{{"plain.txt", "plain\n"}, {c.path, c.content}};
    if (!c.attributes.empty()) expected[".gitattributes"] = c.attributes;
    EXPECT_EQ(store_files(before), expected);

    write(c.path, "the agent's version\n");
    const std::string after = capture_tree(*store);
    auto receipt = store->restore(before, after);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->paths, (std::vector<std::string>{c.path}));
    // Line endings, the ident text and the encoding must all come back byte for byte, which a
    // checkout that applied the project's attributes could not promise.
    EXPECT_EQ(workspace_files(), expected);
  }
}

TEST_F(RestoreTest, ATrackedNameThatIsNotUtf8IsCapturedRestoredAndCompensated) {
  // One byte, 0xE9, stands for the accented letter. In UTF-8 that byte would have to start a
  // longer sequence, so this name is invalid there.
  const std::string latin1 = "caf\xE9.txt";      // "café.txt" in Latin-1
  const std::string folder = "d\xFF/inner.txt";  // a folder name that is no UTF-8 either
  init_repository();
  write(latin1, "latin-1 v1\n");
  write(folder, "inner v1\n");
  write("plain.txt", "plain\n");
  commit_all();
  const auto store = open_roomy();
  ASSERT_TRUE(store);
  kelvane::testing::LogCapture logs;
  const std::string before = capture_tree(*store);
  // Names that are not UTF-8 must not keep the store from being seeded from the project's index.
  EXPECT_EQ(logs.count("workspace checkpoint seeded from repository index"), 1u);
  const Files before_files = workspace_files();
  // Both maps are keyed by raw names, so a name altered on its way into the store would show up
  // here as a different key.
  EXPECT_EQ(store_files(before), before_files);

  write(latin1, "agent\n");
  remove("d\xFF");
  write("new\xE9.txt", "agent made this\n");
  const std::string after = capture_tree(*store);
  const Files after_files = workspace_files();
  EXPECT_EQ(store_files(after), after_files);
  // An unchanged workspace captures the same tree again.
  EXPECT_EQ(capture_tree(*store), after);

  // A conflict names the file by its bytes; its text replaces what is not UTF-8.
  write(latin1, "user\n");
  auto refused = store->restore(before, after);
  ASSERT_FALSE(refused);
  // get_if gives null when the error is of another kind, so this is checked before the paths are
  // read.
  const auto* changed = refused.error().get_if<Error::WorkspaceChanged>();
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->paths, (std::vector<std::string>{latin1}));
  EXPECT_EQ(refused.error().display(), "workspace changed after checkpoint: caf\xEF\xBF\xBD.txt");
  // Brings the file back to what "after" holds; otherwise the next restore would be refused as
  // well.
  write(latin1, "agent\n");

  auto receipt = store->restore(before, after);
  ASSERT_TRUE(receipt) << receipt.error().display();
  // Sorted by bytes: "caf", then "d", then "new". The deleted file is listed under its full path,
  // not by its folder.
  EXPECT_EQ(receipt->paths, (std::vector<std::string>{latin1, folder, "new\xE9.txt"}));
  EXPECT_EQ(workspace_files(), before_files);
  auto undone = store->compensate(receipt->pre_restore_tree, receipt->paths);
  ASSERT_TRUE(undone) << undone.error().display();
  EXPECT_EQ(workspace_files(), after_files);
}

}  // namespace
}  // namespace vintrel::session
