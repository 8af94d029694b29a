/*
 * Reverts one segment of a diff in real files under a temporary folder and checks both the error
 * text and the bytes left on disk. The table test writes a file, calls revert_segment_worktree and
 * reads the file back, so a row states its outcome in two strings, with an empty error for
 * success. Two more tests cover which paths are refused and what becomes of a link and of file
 * permissions. The last one leaves the disk alone and checks how a segment line is decoded from
 * JSON.
 */
#include "app/git_ops/segment_revert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::git_ops {
namespace {

namespace stdfs = std::filesystem;
using Line = DiffSegmentLine;
constexpr std::nullopt_t none = std::nullopt;

// Binary mode keeps "\r\n" and a missing final line feed exactly as given.
void write(const stdfs::path& file, std::string_view content) {
  stdfs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Success becomes an empty string, so one comparison covers both that a call worked and how a
// failure is worded.
std::string error_of(const vintrel::Result<void, errors::AppError>& done) {
  return done ? std::string() : done.error().display();
}

TEST(SegmentRevertTest, PutsTheBaseBackWhereTheSegmentWas) {
  struct Case {
    std::string_view name;
    std::string_view before;
    std::vector<Line> segment;
    std::string_view after;  // the file after the call (unchanged when it fails)
    std::string_view error = "";
  };
  const std::vector<Case> cases = {
      {"an added line", "a\nb\nc\n", {{"add", none, 2, "b"}}, "a\nc\n"},
      {"a changed line", "a\nB\nc\n", {{"del", 2, none, "b"}, {"add", none, 2, "B"}}, "a\nb\nc\n"},
      {"adds listed before dels",
       "a\nB\nc\n",
       {{"add", none, 2, "B"}, {"del", 2, none, "b"}},
       "a\nb\nc\n"},
      {"lines added above by another hunk shift the segment",
       "new\na\nb\nC\nd\n",
       {{"del", 3, none, "c"}, {"add", none, 4, "C"}},
       "new\na\nb\nc\nd\n"},
      {"lines removed above by another hunk shift the segment",
       "b\nC\nd\n",
       {{"del", 3, none, "c"}, {"add", none, 2, "C"}},
       "b\nc\nd\n"},
      {"two lines become three",
       "1\nX\nY\nZ\n4\n",
       {{"del", 2, none, "2"},
        {"del", 3, none, "3"},
        {"add", none, 2, "X"},
        {"add", none, 3, "Y"},
        {"add", none, 4, "Z"}},
       "1\n2\n3\n4\n"},
      {"adds in ascending order are removed bottom up",
       "x\ny\nz\n",
       {{"add", none, 1, "x"}, {"add", none, 2, "y"}},
       "z\n"},
      {"a deleted line", "a\nc\n", {{"del", 2, none, "b"}}, "a\nb\nc\n"},
      {"a deleted last line is appended", "a\n", {{"del", 2, none, "b"}}, "a\nb\n"},
      {"a deleted line placed by its new number below another hunk",
       "top\na\nc\n",
       {{"del", 2, 3, "b"}},
       "top\na\nb\nc\n"},
      {"context lines leave the file as it was", "a\r\nb\r\n", {{"ctx", 1, 1, "a"}}, "a\r\nb\r\n"},
      {"a \"\\r\\n\" file keeps its line ends, the lines put back too",
       "one\r\nTWO\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\nEIGHT\r\nnine\r\nten\r\n",
       {{"del", 2, none, "two"}, {"add", none, 2, "TWO"}},
       "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\nEIGHT\r\nnine\r\nten\r\n"},
      {"mixed line ends stay mixed",
       "a\nB\r\nc\n",
       {{"del", 2, none, "b"}, {"add", none, 2, "B"}},
       "a\nb\r\nc\n"},
      {"a line put back at the end takes the end of the line above",
       "a\r\n",
       {{"del", 2, none, "b"}},
       "a\r\nb\r\n"},
      {"a \"\\r\\n\" file without a final line feed stays without one",
       "a\r\nb",
       {{"del", 3, none, "c"}},
       "a\r\nb\r\nc"},
      {"no final line feed stays without one", "a\nb\nc", {{"add", none, 3, "c"}}, "a\nb"},
      {"an emptied file is empty", "x\n", {{"add", none, 1, "x"}}, ""},
      {"lines without numbers are skipped",
       "a\n",
       {{"add", none, none, "a"}, {"del", 0, none, "z"}},
       "a\n"},
      {"the file changed since the diff",
       "a\nX\nc\n",
       {{"add", none, 2, "b"}},
       "a\nX\nc\n",
       "a.txt:2 与 diff 不符，请刷新后重试"},
      {"an added line beyond the end",
       "a\n",
       {{"add", none, 9, "x"}},
       "a\n",
       "a.txt:9 超出文件范围，请刷新 diff 后重试"},
      {"line number zero", "a\n", {{"add", none, 0, "a"}}, "a\n", "a.txt: 无效 new 行号"},
      {"a deleted line beyond the end",
       "a\n",
       {{"del", 5, none, "x"}},
       "a\n",
       "a.txt:5 无法插入，请刷新后重试"},
      {"a later failure leaves the earlier removals unwritten",
       "a\nb\n",
       {{"add", none, 2, "b"}, {"add", none, 1, "not a"}},
       "a\nb\n",
       "a.txt:1 与 diff 不符，请刷新后重试"},
      {"an empty segment", "a\n", {}, "a\n", "segment 为空"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kelvane::testing::TempDir dir;
    const stdfs::path repo = dir.path() / std::to_string(index++);
    write(repo / "a.txt", c.before);
    EXPECT_EQ(error_of(revert_segment_worktree(repo.string(), "a.txt", c.segment)), c.error);
    EXPECT_EQ(read(repo / "a.txt"), c.after);
  }
}

TEST(SegmentRevertTest, RefusesFilesOutsideTheFolderAndUnreadableOnes) {
  const kelvane::testing::TempDir dir;
  const stdfs::path repo = dir.path() / "repo";
  const stdfs::path outside = dir.path() / "outside.txt";
  write(outside, "secret\n");
  write(repo / "inside.txt", "kept\n");
  // Byte E9 starts a three-byte UTF-8 sequence, and the line feed after it cannot continue one, so
  // the text is invalid.
  write(repo / "latin1.txt", "caf\xe9\n");
  stdfs::create_symlink(outside, repo / "leaves.txt");
  stdfs::create_directories(repo / "sub");
  // This link leads back to the temporary folder, so sub/up/outside.txt names the outside file
  // without any ".." in it.
  stdfs::create_directory_symlink(dir.path(), repo / "sub" / "up");
  // The segment matches the first line of outside.txt, so a call that got past the path check
  // would remove that line and the read at the end would show it.
  const std::vector<Line> segment = {{"add", none, 1, "secret"}};

  struct Case {
    std::string_view name;
    std::string repo_dir;
    std::string relative;
    // Compared as a prefix, since a read failure goes on with a reason after the colon.
    std::string_view error_start;
  };
  const std::vector<Case> cases = {
      {"a parent folder", repo.string(), "../outside.txt", "非法文件路径"},
      {"an absolute path", repo.string(), outside.string(), "非法文件路径"},
      {"a blank path", repo.string(), "  ", "非法文件路径"},
      {"a link to a file outside", repo.string(), "leaves.txt", "只能编辑当前工作区内的文件"},
      {"a link to a folder outside", repo.string(), "sub/up/outside.txt",
       "只能编辑当前工作区内的文件"},
      {"a missing file", repo.string(), "missing.txt", "读取 missing.txt 失败："},
      {"text that is not UTF-8", repo.string(), "latin1.txt", "读取 latin1.txt 失败："},
      {"a missing folder", (dir.path() / "gone").string(), "inside.txt", "读取 inside.txt 失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of(revert_segment_worktree(c.repo_dir, c.relative, segment));
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
  EXPECT_EQ(read(outside), "secret\n");
  EXPECT_EQ(read(repo / "latin1.txt"), "caf\xe9\n");
}

TEST(SegmentRevertTest, AFileReachedThroughALinkInsideKeepsTheLinkAndItsMode) {
  const kelvane::testing::TempDir dir;
  const stdfs::path repo = dir.path() / "repo";
  write(repo / "tools" / "run.sh", "#!/bin/sh\necho added\necho kept\n");
  stdfs::permissions(repo / "tools" / "run.sh", stdfs::perms(0755));
  // The target is relative and resolves from the link's own folder, so the file stays inside the
  // repository.
  stdfs::create_symlink("tools/run.sh", repo / "run.sh");

  const std::vector<Line> segment = {{"add", none, 2, "echo added"}};
  // The spaces around the name are trimmed before the path is looked up.
  ASSERT_EQ(error_of(revert_segment_worktree(repo.string(), " run.sh ", segment)), "");
  EXPECT_EQ(read(repo / "tools" / "run.sh"), "#!/bin/sh\necho kept\n");
  // Putting a new regular file at this path would give the right text but lose the link, and a
  // newly created script could lose its execute bits, which the next check covers.
  EXPECT_TRUE(stdfs::is_symlink(repo / "run.sh"));
  EXPECT_EQ(stdfs::status(repo / "tools" / "run.sh").permissions(), stdfs::perms(0755));
}

TEST(SegmentRevertTest, ReadsSegmentLinesAsObjectsOrArrays) {
  using vintrel::json::Json;
  struct Case {
    std::string_view name;
    std::string_view json;
    std::optional<Line> line;  // none: refused
  };
  // The array form is kind, old number, new number and text, and needs all four. In an object the
  // numbers may be missing or null, kind and text may not be missing, and an unknown key such as
  // "extra" is ignored. 4294967296 is 2^32, one more than an unsigned 32-bit number holds.
  const std::vector<Case> cases = {
      {"object", R"({"kind":"add","old_num":null,"new_num":3,"text":"x","extra":1})",
       Line{"add", none, 3, "x"}},
      {"object without numbers", R"({"kind":"del","text":""})", Line{"del", none, none, ""}},
      {"array", R"(["del",4,null,"y"])", Line{"del", 4, none, "y"}},
      {"missing text", R"({"kind":"add","new_num":1})", none},
      {"missing kind", R"({"new_num":1,"text":"x"})", none},
      {"number as text", R"({"kind":"add","new_num":"1","text":"x"})", none},
      {"negative number", R"(["add",null,-1,"x"])", none},
      {"number above 32 bits", R"(["add",null,4294967296,"x"])", none},
      {"array of three", R"(["add",1,"x"])", none},
      {"neither", R"("add")", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = vintrel::json::decode<Line>(Json::parse(c.json), "$");
    ASSERT_EQ(line.has_value(), c.line.has_value());
    if (c.line) {
      EXPECT_EQ(*line, *c.line);
    }
  }
}

}  // namespace
}  // namespace kelvane::git_ops
