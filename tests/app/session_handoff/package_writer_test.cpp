#include "app/session_handoff/package_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/session_handoff/package_documents.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::session_handoff {
namespace {

namespace stdfs = std::filesystem;
using testing::files_below;
using testing::read_file;
using testing::TempDir;

// The stream is a temporary, so it is flushed and closed before the function returns and the file
// can be read at once. Binary mode keeps the bytes as given.
void put(const stdfs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

bool is_empty_dir(const stdfs::path& dir) {
  return stdfs::is_empty(dir);
}

// The constructor creates both folders because the writer refuses an export folder that does not
// exist.
class PackageWriterTest : public ::testing::Test {
 protected:
  PackageWriterTest() {
    inventory_.session_id = "abc";
    inventory_.source_path = "/h/.claude/projects/p/abc.jsonl";
    inventory_.tool = "claude";
    inventory_.vendor = "anthropic";
    inventory_.state.work_dir = "/work/shop";
    inventory_.main_wire.lines = 3;
    inventory_.generated_at = "2026-01-02T03:04:05+08:00";
    stdfs::create_directories(out_);
    stdfs::create_directories(home_);
  }

  Result<stdfs::path, std::string> write() {
    return write_package_in(inventory_, draft_, "m1", out_, home_);
  }

  // Must be declared before out_ and home_: members are initialised in declaration order, and both
  // paths are built from this one.
  TempDir dir_;
  const stdfs::path out_ = dir_.path() / "out";
  const stdfs::path home_ = dir_.path() / "home";
  SourceInventory inventory_;
  HandoffDraft draft_{"修复登录", {"用 sqlite"}, {{"high", "推送分支"}}, {"测试未跑"}, {}};
};

TEST_F(PackageWriterTest, WritesTheFiveDocumentsUnderThePackageFolder) {
  auto folder = write();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, out_ / "handoff-abc");
  const stdfs::path root = out_ / "handoff-abc" / "abc";
  // Comparing the whole map also proves that no sixth file, such as a temporary one, is left
  // behind. The README lies beside the session folder, the other four inside it.
  const std::map<std::string, std::string> expected = {
      {"README.md", render_package_readme(inventory_)},
      {"abc/START-HERE.md", render_pickup_prompt(inventory_, root)},
      {"abc/handoff-draft.md", render_handoff_draft(inventory_, draft_, "m1")},
      {"abc/manifest/source-inventory.md", render_source_inventory(inventory_)},
      {"abc/review/drift-audit.md", render_drift_audit(inventory_, draft_)},
  };
  EXPECT_EQ(files_below(*folder), expected);
  EXPECT_NE(expected.at("abc/START-HERE.md").find("Package root: " + root.string() + "\n"),
            std::string::npos);
}

TEST_F(PackageWriterTest, ASecondPackageForTheSameSessionIsRefusedAndTheFirstKept) {
  ASSERT_TRUE(write());
  const auto first = files_below(out_);
  // The second draft differs from the first, so an overwritten document would show up in the
  // comparison below.
  draft_.objective = "另一个目标";
  auto again = write();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "目标目录已存在，为避免覆盖已中止：" + (out_ / "handoff-abc").string());
  EXPECT_EQ(files_below(out_), first);
}

TEST_F(PackageWriterTest, AnythingAtThePackagePathEndsTheWritingUntouched) {
  struct Case {
    std::string_view name;
    // Puts something at the package path; it also gets the export folder, where the link cases
    // place or name their target.
    void (*make)(const stdfs::path& at, const stdfs::path& out);
  };
  const Case cases[] = {
      {"a file",
       [](const stdfs::path& at, const stdfs::path&) {
         put(at, "mine");
       }},
      {"an incomplete earlier package",
       [](const stdfs::path& at, const stdfs::path&) {
         stdfs::create_directories(at / "abc");
       }},
      {"a link to a folder",
       [](const stdfs::path& at, const stdfs::path& out) {
         stdfs::create_directories(out / "elsewhere");
         stdfs::create_directory_symlink(out / "elsewhere", at);
       }},
      {"a dangling link",
       [](const stdfs::path& at, const stdfs::path& out) {
         // stdfs::exists follows links and would report false for this one, although the path is
         // taken. The writer has to refuse it too, and must not create the target through it.
         stdfs::create_symlink(out / "nowhere", at);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(out_);
    stdfs::create_directories(out_);
    const stdfs::path at = out_ / "handoff-abc";
    c.make(at, out_);
    const auto before = files_below(out_);
    auto written = write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "目标目录已存在，为避免覆盖已中止：" + at.string());
    EXPECT_EQ(files_below(out_), before);
    EXPECT_FALSE(stdfs::exists(out_ / "nowhere"));
    EXPECT_FALSE(stdfs::exists(out_ / "elsewhere" / "README.md"));
  }
}

// Two generations of one session racing for the same export folder: exactly one writes.
TEST_F(PackageWriterTest, OfTwoWritersRacingForOnePackageExactlyOneWins) {
  // Optionals give each thread an empty slot of its own to fill; the inventory and draft are
  // shared, but only read.
  std::optional<Result<stdfs::path, std::string>> first;
  std::optional<Result<stdfs::path, std::string>> second;
  {
    // Both threads are joined when this block ends, so the results are complete before they are
    // looked at.
    std::jthread a([&] { first = write(); });
    std::jthread b([&] { second = write(); });
  }
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->has_value(), second->has_value());
  const auto& lost = first->has_value() ? *second : *first;
  EXPECT_EQ(lost.error(), "目标目录已存在，为避免覆盖已中止：" + (out_ / "handoff-abc").string());
  // The loser must not have removed or disturbed the winner's files, so all five are there.
  EXPECT_EQ(files_below(out_ / "handoff-abc").size(), 5U);
}

TEST_F(PackageWriterTest, TheExportFolderMustBeAnExistingDirectory) {
  put(dir_.path() / "a-file", "x");
  stdfs::create_directory_symlink(out_, dir_.path() / "linked");
  struct Case {
    std::string_view name;
    stdfs::path out;
    std::optional<std::string> error;
  };
  // An empty error stands for success. A link to a folder is accepted as an export folder, unlike
  // a link at the package path itself, and the package then appears in the link's target, out_.
  const Case cases[] = {
      {"missing", dir_.path() / "missing", "导出目录不存在：" + (dir_.path() / "missing").string()},
      {"a file", dir_.path() / "a-file", "导出目录不存在：" + (dir_.path() / "a-file").string()},
      {"a link to a folder", dir_.path() / "linked", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_package_in(inventory_, draft_, "m1", c.out, home_);
    if (c.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), *c.error);
    } else {
      EXPECT_TRUE(written) << written.error();
    }
  }
  EXPECT_TRUE(stdfs::exists(out_ / "handoff-abc" / "abc" / "START-HERE.md"));
  // The writer must not create a missing export folder on its own.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "missing"));

  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  auto refused = write_package_in(inventory_, draft_, "m1", dir_.path() / "missing", home_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The export folder does not exist: " + (dir_.path() / "missing").string());
}

TEST_F(PackageWriterTest, AnExportFolderInsideAScannedToolFolderIsRefusedBeforeAnythingIsMade) {
  const stdfs::path claude = home_ / ".claude";
  stdfs::create_directories(claude / "exports");
  auto written = write_package_in(inventory_, draft_, "m1", claude / "exports", home_);
  ASSERT_FALSE(written);
  // The message names the tool folder, not the subfolder that was chosen, so the user can see
  // which whole tree is ruled out.
  EXPECT_EQ(written.error(), "不能写入被扫描的工具目录（" + claude.string() + "），请选择其他目录");
  EXPECT_TRUE(is_empty_dir(claude / "exports"));
}

TEST_F(PackageWriterTest, ASessionIdThatIsNoPlainFolderNameIsRefusedAndNothingMade) {
  // The last ID is given with its length, since a plain literal would end at the NUL and become
  // the valid name "a". The others are empty, refer to a folder itself or its parent, or contain a
  // separator; the backslash is refused as well, although it is an ordinary character in Linux
  // file names.
  const std::string_view ids[] = {"",     ".",    "..",   "a/b",
                                  "../x", "/abs", "a\\b", std::string_view("a\0b", 3)};
  for (const std::string_view id : ids) {
    SCOPED_TRACE(id);
    inventory_.session_id = std::string(id);
    auto written = write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "会话 ID 不能用作目录名，已中止：" + std::string(id));
    EXPECT_TRUE(is_empty_dir(out_));
    EXPECT_TRUE(is_empty_dir(dir_.path() / "out"));
  }
  // Taken from the export folder, "../x" would land here, outside it.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "x"));
}

TEST_F(PackageWriterTest, OneFileIsCreatedOrReplacedWhole) {
  const stdfs::path file = out_ / "note.md";
  ASSERT_TRUE(write_package_file(file, "first, longer text\n"));
  // The second text is shorter than the first, so a file that was overwritten without being cut
  // would keep a tail.
  ASSERT_TRUE(write_package_file(file, "second\n"));
  EXPECT_EQ(read_file(file), "second\n");
  // Below a file no file can be made.
  put(out_ / "plain", "x");
  const stdfs::path orphan = out_ / "plain" / "note.md";
  auto failed = write_package_file(orphan, "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("写入 " + orphan.string() + " 失败：")) << failed.error();
  // The message must be longer than its fixed prefix, so a reason follows; its wording is left
  // open because it comes from outside this test.
  EXPECT_GT(failed.error().size(), ("写入 " + orphan.string() + " 失败：").size());
}

}  // namespace
}  // namespace kelvane::session_handoff
