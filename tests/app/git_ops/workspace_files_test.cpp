/*
 * Runs the workspace preview and save functions on a real temporary directory and compares their
 * results, or the exact error text they display, with tables of cases. The fixture lays out a `ws`
 * folder beside an `outside` folder, with symlinks from the first into the second. Each table loop
 * prepares the file a row needs, calls the function and compares. Rows of one table share one
 * workspace, so a file made for an earlier row is still there for the later ones.
 */
#include "app/git_ops/workspace_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/git_ops/git_diff.h"
#include "tests/support/temp_dir.h"

namespace kelvane::git_ops {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;

// Doubles as a witness: after the refused writes, the outside file is compared with this text.
constexpr std::string_view kSecret = "outside the workspace\n";

// A workspace with links that lead out of it, beside a folder of files it must never reach.
class WorkspaceFilesTest : public ::testing::Test {
 protected:
  // The folders come before the links, because a symlink can only be created in a directory that
  // exists.
  void SetUp() override {
    dir_.write("outside/secret.txt", kSecret);
    dir_.write("outside/photo.png", kSecret);
    dir_.write("outside/doc.pdf", kSecret);
    dir_.write("ws/inside.txt", "inside\n");
    // Three bytes encode to exactly four base64 characters, "YWJj", with no padding; the image
    // test relies on it.
    dir_.write("ws/logo.png", "abc");
    stdfs::create_directories(workspace() / "sub");
    stdfs::create_symlink(dir_.path() / "outside/secret.txt", workspace() / "link.txt");
    stdfs::create_symlink(dir_.path() / "outside/photo.png", workspace() / "link.png");
    stdfs::create_symlink(dir_.path() / "outside/doc.pdf", workspace() / "link.pdf");
    stdfs::create_symlink(dir_.path() / "outside", workspace() / "linkdir");
    // A relative target is resolved from the link's own folder, so this link stays inside `ws`,
    // unlike the absolute ones above.
    stdfs::create_symlink("inside.txt", workspace() / "alias.txt");
  }

  stdfs::path workspace() const { return dir_.path() / "ws"; }
  std::string ws() const { return workspace().string(); }
  const TempDir& dir() const { return dir_; }

  // A file of `size` bytes that takes no room on the disk.
  void sized_file(std::string_view relative, std::uintmax_t size) const {
    // `resize_file` needs an existing file. Growing an empty one leaves a hole that reads back as
    // zero bytes.
    dir_.write("ws/" + std::string(relative), "");
    stdfs::resize_file(workspace() / relative, size);
  }

 private:
  TempDir dir_;
};

// Gives both outcomes a printable form, so a call that succeeds where an error was expected fails
// the comparison with "(success)" instead of reading an error that is not there.
template <typename T>
std::string error_of(const vintrel::Result<T, errors::AppError>& result) {
  return result ? std::string("(success)") : result.error().display();
}

TEST_F(WorkspaceFilesTest, RefusesPathsAndLinksOutOfTheWorkspace) {
  enum class Op { text, image, pdf, write };
  struct Case {
    Op op;
    std::string_view path;
    std::string_view error;
  };
  // The rows also pin the order of the checks. For an image, "../secret.txt" reports the wrong
  // type while "../photo.png" reports the bad path, so the extension is judged first; PDFs behave
  // alike. A link that leaves passes the path check and is refused by the containment check, whose
  // message differs between preview and edit. Writing needs an existing regular file, hence the
  // refusals of "missing.txt" and "sub".
  const Case cases[] = {
      {Op::text, "../outside/secret.txt", "非法文件路径"},
      {Op::text, "/etc/hosts", "非法文件路径"},
      {Op::text, "  \t ", "非法文件路径"},
      {Op::text, "link.txt", "只能预览当前工作区内的文件"},
      {Op::text, "linkdir/secret.txt", "只能预览当前工作区内的文件"},
      {Op::text, "linkdir", "只能预览当前工作区内的文件"},
      {Op::image, "../photo.png", "非法文件路径"},
      {Op::image, "../secret.txt", "不是可预览的图片类型"},
      {Op::image, "link.png", "只能预览当前工作区内的文件"},
      {Op::image, "linkdir/photo.png", "只能预览当前工作区内的文件"},
      {Op::pdf, "../secret.txt", "不是 PDF 文件"},
      {Op::pdf, "../doc.pdf", "非法文件路径"},
      {Op::pdf, "link.pdf", "只能预览当前工作区内的文件"},
      {Op::write, "../outside/secret.txt", "非法文件路径"},
      {Op::write, "/etc/hosts", "非法文件路径"},
      {Op::write, "", "非法文件路径"},
      {Op::write, "link.txt", "只能编辑当前工作区内的文件"},
      {Op::write, "linkdir/secret.txt", "只能编辑当前工作区内的文件"},
      {Op::write, "missing.txt", "目标不是可编辑的文件"},
      {Op::write, "sub", "目标不是可编辑的文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    switch (c.op) {
    case Op::text: error = error_of(read_workspace_file(ws(), c.path)); break;
    case Op::image: error = error_of(read_workspace_image(ws(), c.path)); break;
    case Op::pdf: error = error_of(read_workspace_pdf(ws(), c.path)); break;
    case Op::write: error = error_of(write_workspace_file(ws(), c.path, "overwritten")); break;
    }
    EXPECT_EQ(error, c.error);
  }
  // An error alone would not prove that nothing was written: "link.txt" and "linkdir/secret.txt"
  // both lead to this file.
  EXPECT_EQ(read_file(dir().path() / "outside/secret.txt"), kSecret);
  EXPECT_FALSE(stdfs::exists(workspace() / "missing.txt"));
}

TEST_F(WorkspaceFilesTest, TextPreviewShowsTextAndFlagsTheRest) {
  // `make` runs just before the read, and `want` describes the whole expected result, not just the
  // fields it names.
  struct Case {
    std::string_view name;
    std::string_view path;
    std::function<void()> make;
    FilePreviewContent want;
  };
  const std::string limit_text(kTextPreviewLimitBytes, 'x');
  // Fills the sniffed window completely, so the zero appended next sits at index
  // `kBinarySniffBytes`, the first one not sniffed. The "zero.txt" row uses one 'x' fewer, which
  // puts its zero on the last sniffed index.
  std::string late_zero(kBinarySniffBytes, 'x');
  late_zero += '\0';
  // "big.txt" consists of zero bytes yet is expected as too large and not as binary, so size
  // decides before content. "absent.PNG" does not exist and still succeeds, because its extension
  // settles the answer without a read, whatever its case. In "latin.txt" the lone byte E9 becomes
  // U+FFFD, encoded as EF BF BD.
  const Case cases[] = {
      {"a text file", " inside.txt\n", [] {}, {.path = "inside.txt", .content = "inside\n"}},
      {"a link inside the workspace",
       "alias.txt",
       [] {},
       {.path = "alias.txt", .content = "inside\n"}},
      {"a folder", "sub", [] {}, {.path = "sub", .is_dir = true}},
      {"a listed binary extension, not read",
       "absent.PNG",
       [] {},
       {.path = "absent.PNG", .binary = true}},
      {"exactly the limit",
       "limit.txt",
       [&] { dir().write("ws/limit.txt", limit_text); },
       {.path = "limit.txt", .content = limit_text}},
      {"one byte past the limit",
       "big.txt",
       [&] { sized_file("big.txt", kTextPreviewLimitBytes + 1); },
       {.path = "big.txt", .too_large = true}},
      {"a zero byte in the sniffed window",
       "zero.txt",
       [&] { dir().write("ws/zero.txt", std::string(kBinarySniffBytes - 1, 'x') + '\0'); },
       {.path = "zero.txt", .binary = true}},
      {"a zero byte past the window",
       "late.txt",
       [&] { dir().write("ws/late.txt", late_zero); },
       {.path = "late.txt", .content = late_zero}},
      {"invalid UTF-8 replaced",
       "latin.txt",
       [&] { dir().write("ws/latin.txt", "caf\xe9!"); },
       {.path = "latin.txt", .content = "caf\xEF\xBF\xBD!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto got = read_workspace_file(ws(), c.path);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << error_of(got);
    // Compares whole structs, so a flag that `want` leaves out must still have its default value.
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(WorkspaceFilesTest, TextPreviewReportsWhatCannotBeRead) {
  ASSERT_EQ(::mkfifo((workspace() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string_view path;
    std::string_view error;
  };
  // The part after the colon is the system's own text for the error code.
  const Case cases[] = {
      {"missing.txt", "读取文件失败：No such file or directory"},
      // Refused at once: a FIFO without a writer would hold the read forever.
      {"pipe", "读取文件失败：Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(read_workspace_file(ws(), c.path)), c.error);
  }
}

TEST_F(WorkspaceFilesTest, ImageAndPdfPreviewsCheckTypeAndSize) {
  struct Case {
    std::string_view name;
    bool pdf;
    std::string_view path;
    std::uintmax_t size;  // of a generated file; 0 for the files of the fixture
    std::string_view media_type;
    std::string_view error;
  };
  // The media type follows the extension alone: the small generated files all hold "abc". Both
  // size limits are exclusive only from one byte above, as "max.webp" at the limit is accepted.
  const Case cases[] = {
      {"png", false, "logo.png", 0, "image/png", ""},
      {"jpeg in capitals", false, "a/Photo.JPEG", 3, "image/jpeg", ""},
      {"icon", false, "favicon.ico", 3, "image/x-icon", ""},
      {"avif", false, "x.avif", 3, "image/avif", ""},
      {"not an image", false, "inside.txt", 0, "", "不是可预览的图片类型"},
      {"a listed binary that is no image", false, "movie.tiff", 3, "", "不是可预览的图片类型"},
      {"a folder", false, "sub.png", 0, "", "目标不是可预览的文件"},
      {"missing", false, "gone.gif", 0, "", "目标不是可预览的文件"},
      {"exactly 10 MiB", false, "max.webp", kImagePreviewLimitBytes, "image/webp", ""},
      {"past 10 MiB", false, "over.bmp", kImagePreviewLimitBytes + 1, "",
       "图片过大，暂不支持预览（上限 10 MB）"},
      {"pdf in capitals", true, "Doc.PDF", 3, "application/pdf", ""},
      {"not a pdf", true, "logo.png", 0, "", "不是 PDF 文件"},
      {"past 20 MiB", true, "over.pdf", kPdfPreviewLimitBytes + 1, "",
       "PDF过大，暂不支持预览（上限 20 MB）"},
  };
  // Made up front because its row has size 0, for which the loop creates nothing. The image
  // extension gets the folder past the type check, so the file check is what refuses it.
  stdfs::create_directories(workspace() / "sub.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Small files get real bytes so their encoding can be compared; larger ones are sparse and
    // only their lengths are checked.
    if (c.size == 3) dir().write("ws/" + std::string(c.path), "abc");
    if (c.size > 3) sized_file(c.path, c.size);
    const auto got = c.pdf ? read_workspace_pdf(ws(), c.path) : read_workspace_image(ws(), c.path);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(got), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << error_of(got);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->media_type, c.media_type);
    // The one successful row with size 0 is "logo.png", which the fixture wrote with three bytes.
    const std::uintmax_t size = c.size == 0 ? 3 : c.size;
    EXPECT_EQ(got->size, size);
    // Base64 turns each started group of three bytes into four characters: 3 bytes give 4, and
    // 10485760 bytes give 4 * 3495254 = 13981016.
    EXPECT_EQ(got->data.size(), 4 * ((size + 2) / 3));
    if (size == 3) {
      EXPECT_EQ(got->data, "YWJj");
    }
  }
}

TEST_F(WorkspaceFilesTest, WriteReplacesAnExistingFileAndKeepsItsMode) {
  // A mode unlike the common default of 0644, so a save that recreated the file with default
  // permissions would show.
  stdfs::permissions(workspace() / "inside.txt", stdfs::perms(0640));
  ASSERT_TRUE(write_workspace_file(ws(), " inside.txt ", "新的内容\n").has_value());
  EXPECT_EQ(read_file(workspace() / "inside.txt"), "新的内容\n");
  EXPECT_EQ(stdfs::status(workspace() / "inside.txt").permissions(), stdfs::perms(0640));

  // A link inside the workspace is saved through: the file it names changes, the link stays.
  ASSERT_TRUE(write_workspace_file(ws(), "alias.txt", "via the link\n").has_value());
  // A save that renamed a new file over the given path would turn the link into a regular file and
  // leave "inside.txt" unchanged.
  EXPECT_TRUE(stdfs::is_symlink(workspace() / "alias.txt"));
  EXPECT_EQ(read_file(workspace() / "inside.txt"), "via the link\n");
}

}  // namespace
}  // namespace kelvane::git_ops
