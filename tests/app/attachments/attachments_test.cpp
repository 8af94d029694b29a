#include "app/attachments/attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/base64.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::attachments {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;
using vintrel::i18n::Locale;
using vintrel::json::Json;

std::string error_of(const vintrel::Result<PreparedAttachment, errors::AppError>& prepared) {
  return prepared ? std::string("(prepared)") : prepared.error().display();
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class PrepareAttachmentTest : public ::testing::Test {
 protected:
  PrepareAttachmentTest() : project_(dir_.path() / "project"), outside_(dir_.path() / "outside") {
    fs::create_directories(project_);
    fs::create_directories(outside_);
  }

  vintrel::Result<PreparedAttachment, errors::AppError> prepare(const fs::path& source) const {
    return prepare_attachment_inner(source.string(), project_.string());
  }

  TempDir dir_;
  fs::path project_;
  fs::path outside_;
};

TEST_F(PrepareAttachmentTest, ImagesComeBackInlineUpToFourMegabytes) {
  struct Case {
    std::string_view name;
    std::size_t size;
    std::string_view project;     // empty: the real project
    std::string_view media_type;  // empty: refused as too large
  };
  const Case cases[] = {
      {"limit.png", kMaxImageBytes, "", "image/png"},
      {"over.png", kMaxImageBytes + 1, "", ""},
      {"photo.JPG", 3, "", "image/jpeg"},
      {"clip.gif", 3, "/no/such/project", "image/gif"},
      {"face.webp", 3, "", "image/webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes(c.size, 'p');
    const fs::path source = dir_.write(std::string("outside/") + std::string(c.name), bytes);
    const std::string project = c.project.empty() ? project_.string() : std::string(c.project);
    auto prepared = prepare_attachment_inner(source.string(), project);
    if (c.media_type.empty()) {
      EXPECT_EQ(error_of(prepared), "图片过大：" + std::string(c.name) + "（最大 4MB）");
      kelvane::testing::ScopedLocale english(Locale::English);
      EXPECT_EQ(error_of(prepare_attachment_inner(source.string(), project)),
                "The image is too large: " + std::string(c.name) + " (at most 4MB)");
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(*prepared,
              PreparedAttachment(ImageAttachment{
                  std::string(c.media_type), vintrel::base64::encode(bytes), std::string(c.name)}));
  }
  EXPECT_FALSE(fs::exists(project_ / "attachments"));
}

TEST_F(PrepareAttachmentTest, DocumentsAreCopiedUnderNamesNotYetTaken) {
  struct Case {
    std::string_view source;
    std::string_view relative;
  };
  const Case cases[] = {
      {"a.txt", "attachments/a.txt"},     {"a.txt", "attachments/a_1.txt"},
      {"a.txt", "attachments/a_2.txt"},   {"README", "attachments/README"},
      {"README", "attachments/README_1"}, {"photo", "attachments/photo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const fs::path source = dir_.write(std::string("outside/") + std::string(c.source), "text");
    auto prepared = prepare(source);
    ASSERT_TRUE(prepared) << prepared.error().display();
    const fs::path copy = fs::canonical(project_) / c.relative;
    EXPECT_EQ(*prepared, PreparedAttachment(DocAttachment{std::string(c.relative), copy.string(),
                                                          std::string(c.source), 4, false}));
    EXPECT_EQ(read_file(copy), "text");
  }
}

TEST_F(PrepareAttachmentTest, ALinkAtATakenNameIsSteppedOverAndNeverFollowed) {
  fs::create_directories(project_ / "attachments");
  const fs::path target = outside_ / "victim.txt";
  fs::create_symlink(target, project_ / "attachments" / "notes.txt");
  auto prepared = prepare(dir_.write("outside/notes.txt", "new"));
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(std::get<DocAttachment>(*prepared).relative_path, "attachments/notes_1.txt");
  EXPECT_FALSE(fs::exists(target));

  // The attachments folder itself a link out of the project: nothing is copied through it.
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other / "attachments-elsewhere");
  fs::create_directories(other / "p");
  fs::create_symlink(other / "attachments-elsewhere", other / "p" / "attachments");
  auto through =
      prepare_attachment_inner(dir_.write("outside/b.txt", "b").string(), (other / "p").string());
  EXPECT_TRUE(error_of(through).starts_with("创建附件目录失败：")) << error_of(through);
  EXPECT_TRUE(fs::is_empty(other / "attachments-elsewhere"));
}

TEST_F(PrepareAttachmentTest, FoldersAreNamedWhereTheyAreAndNothingIsCopied) {
  fs::create_directories(project_ / "src" / "lib");
  const fs::path root = fs::canonical(project_);
  struct Case {
    std::string_view name;
    fs::path folder;
    std::string project;
    std::string relative;
  };
  const Case cases[] = {
      {"inside the project", project_ / "src" / "lib", project_.string(), "src/lib"},
      {"the project itself", project_, project_.string(), root.string()},
      {"outside the project", outside_, project_.string(), fs::canonical(outside_).string()},
      {"with an invalid project", project_ / "src", "/no/such/project", (root / "src").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = prepare_attachment_inner(c.folder.string(), c.project);
    ASSERT_TRUE(prepared) << prepared.error().display();
    const fs::path canonical = fs::canonical(c.folder);
    EXPECT_EQ(*prepared, PreparedAttachment(DocAttachment{c.relative, canonical.string(),
                                                          canonical.filename().string(), 0, true}));
  }
  EXPECT_FALSE(fs::exists(project_ / "attachments"));
}

TEST_F(PrepareAttachmentTest, RefusesWhatIsNeitherAFileNorAFolder) {
  const fs::path fifo = dir_.path() / "outside" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path doc = dir_.write("outside/report.pdf", "pdf");
  struct Case {
    std::string_view name;
    std::string source;
    std::string project;
    std::string error;
  };
  const Case cases[] = {
      {"missing", (outside_ / "gone.txt").string(), project_.string(),
       "源路径不存在：" + (outside_ / "gone.txt").string()},
      {"a FIFO, never opened", fifo.string(), project_.string(),
       "不是有效的文件或文件夹：" + fifo.string()},
      {"no name", "/", project_.string(), "无法获取文件名"},
      {"a document for no project", doc.string(), "/no/such/project", "项目目录无效"},
      {"a document for a file as project", doc.string(), doc.string(), "项目目录无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(prepare_attachment_inner(c.source, c.project)), c.error);
  }
}

TEST(UniqueDestinationTest, CountsFromTheSourcesStemAndExtension) {
  TempDir dir;
  struct Case {
    std::vector<std::string_view> taken;
    std::string_view name;
    std::string_view source;
    std::string_view expected;
  };
  const Case cases[] = {
      {{}, "a.txt", "/x/a.txt", "a.txt"},
      {{"a.txt"}, "a.txt", "/x/a.txt", "a_1.txt"},
      {{"a.txt", "a_1.txt"}, "a.txt", "/x/a.txt", "a_2.txt"},
      {{"archive.tar.gz"}, "archive.tar.gz", "/x/archive.tar.gz", "archive.tar_1.gz"},
      {{".env"}, ".env", "/x/.env", ".env_1"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const fs::path folder = dir.path() / std::to_string(round++);
    fs::create_directories(folder);
    for (std::string_view taken : c.taken) dir.write((folder / taken).string(), "");
    EXPECT_EQ(unique_destination(folder, c.name, c.source), folder / c.expected);
  }
  EXPECT_EQ(image_media_type("jpeg"), "image/jpeg");
  EXPECT_EQ(image_media_type("bmp"), "image/png");
}

TEST(PreparedAttachmentJsonTest, KeepsTheMembersInTheirOrder) {
  EXPECT_EQ(vintrel::json::dump(to_json(ImageAttachment{"image/png", "AAAA", "a.png"})),
            R"({"kind":"image","media_type":"image/png","data":"AAAA","file_name":"a.png"})");
  EXPECT_EQ(vintrel::json::dump(to_json(
                DocAttachment{"attachments/a.txt", "/p/attachments/a.txt", "a.txt", 4, false})),
            R"({"kind":"doc","relative_path":"attachments/a.txt",)"
            R"("absolute_path":"/p/attachments/a.txt","file_name":"a.txt","size":4,)"
            R"("is_dir":false})");
}

TEST(DecodeFileNameHeaderTest, TakesBase64OfUtf8Only) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    std::string expected;  // the name, or the error
  };
  const Case cases[] = {
      {"a Chinese name", vintrel::base64::encode("截图 1.png"), "截图 1.png"},
      {"missing", std::nullopt, "缺少文件名"},
      {"not base64", "a.png", "文件名编码无效"},
      {"unpadded", "YS5wbmc", "文件名编码无效"},
      {"invalid UTF-8", vintrel::base64::encode("\xFF\xFE.png"), "文件名编码无效"},
      {"a byte outside visible ASCII", "YS5w\xC3\xA9", "文件名编码无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_file_name_header(c.value);
    EXPECT_EQ(decoded ? *decoded : decoded.error().display(), c.expected);
  }
}

TEST(SafeDropNameTest, KeepsTheLastComponentWithoutControlCharacters) {
  const std::string long_stem(300, 'x');
  struct Case {
    std::string_view name;
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"folders dropped", "../../etc/passwd", "passwd"},
      {"trailing dot parts", "a/b/./", "b"},
      {"control characters", "a\nb\x7f.txt", "a_b_.txt"},
      {"empty", "", std::nullopt},
      {"parent", "..", std::nullopt},
      {"ending in a parent", "a/..", std::nullopt},
      {"only slashes", "///", std::nullopt},
      {"too long keeps its extension", long_stem + ".pdf", std::string(214, 'x') + ".pdf"},
      {"cut between characters", std::string(217, 'x') + "截图", std::string(217, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_drop_name(c.input), c.expected);
  }
}

class StageDroppedTest : public ::testing::Test {
 protected:
  fs::path drops() const { return dir_.path() / kDropsFolder; }

  TempDir dir_;
};

TEST_F(StageDroppedTest, StagesUnderAFreshNameInAPrivateFolder) {
  auto staged = stage_dropped_attachment_inner("docs/报告.pdf", "pdf bytes", dir_.path());
  ASSERT_TRUE(staged) << staged.error().display();
  const fs::path path(*staged);
  EXPECT_EQ(path.parent_path(), drops());
  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}_报告\\.pdf")))
      << path;
  EXPECT_EQ(read_file(path), "pdf bytes");
  EXPECT_EQ(mode_of(drops()), 0700U);
  EXPECT_EQ(mode_of(path), 0600U);

  auto again = stage_dropped_attachment_inner("docs/报告.pdf", "other", dir_.path());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *staged);
  EXPECT_EQ(read_file(path), "pdf bytes");
}

TEST_F(StageDroppedTest, TakesUpToFiftyMegabytesAndAValidName) {
  struct Case {
    std::string_view name;
    std::string file_name;
    std::size_t size;
    std::string_view error;  // empty: staged
    Locale locale = Locale::SimplifiedChinese;
  };
  const Case cases[] = {
      {"the limit", "big.bin", kMaxDroppedBytes, ""},
      {"one byte more", "big.bin", kMaxDroppedBytes + 1,
       "文档过大：拖入的文档不超过 50MB，大文件请改用上传按钮选择"},
      {"one byte more, in English", "big.bin", kMaxDroppedBytes + 1,
       "The document is too large: a dropped document may be at most 50MB; attach a larger "
       "file with the attach button",
       Locale::English},
      {"no name left", "a/..", 1, "无效文件名"},
      {"no name left, in English", "a/..", 1, "Not a valid file name", Locale::English},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::ScopedLocale language(c.locale);
    const std::string bytes(c.size, 'b');
    auto staged = stage_dropped_attachment_inner(c.file_name, bytes, dir_.path());
    if (c.error.empty()) {
      ASSERT_TRUE(staged) << staged.error().display();
      EXPECT_EQ(fs::file_size(*staged), c.size);
      fs::remove(*staged);
    } else {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().display(), c.error);
    }
  }
}

TEST_F(StageDroppedTest, ADropsFolderItCannotTrustIsNotUsed) {
  // Left open to others by an earlier run: closed again.
  fs::create_directories(drops());
  fs::permissions(drops(), fs::perms::all);
  ASSERT_TRUE(stage_dropped_attachment_inner("a.txt", "a", dir_.path()));
  EXPECT_EQ(mode_of(drops()), 0700U);

  // A link in its place: refused, nothing written where it points.
  TempDir other;
  const fs::path elsewhere = other.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, other.path() / kDropsFolder);
  auto staged = stage_dropped_attachment_inner("a.txt", "a", other.path());
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().display().starts_with("创建临时目录失败："))
      << staged.error().display();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace kelvane::attachments
