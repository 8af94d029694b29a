/*
 * Runs the write_file tool against a temporary working directory and compares the text it returns
 * with the files that end up on disk. The fixture turns a path and content into JSON arguments and
 * hands them to a fresh tool object per call, with a context that points at the same directory, so
 * within a test one call affects the next only through files. Successful calls report either a
 * creation with byte and line counts or an overwrite with the change in lines. Failed calls must
 * still return a result, flagged as an error.
 */
#include "engine/capabilities/tools/write_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;
using kernel::ToolResult;

// Ends each line with a newline, so the file holds exactly `count` lines; lines(0) is the empty
// string, which the "emptied" case writes.
std::string lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

class WriteFileTest : public ::testing::Test {
 protected:
  // The JSON library escapes the newlines in the content. Tests that need incomplete or
  // differently shaped arguments call write_raw with their own text instead.
  ToolResult write(std::string_view path, std::string_view content) {
    json::Json args = json::Json::object();
    args["file_path"] = path;
    args["content"] = content;
    return write_raw(json::dump(args));
  }
  ToolResult write_raw(std::string_view args) {
    WriteFileTool tool;
    return tool.execute(args, context());
  }
  // Joins without normalising, so shown(".") ends in "/.", the form in which the directory error
  // is expected to name the path.
  std::string shown(std::string_view relative) const { return (dir_.path() / relative).string(); }

  kernel::ToolContext context() const {
    kernel::ToolContext context;
    context.working_dir = dir_.path();
    return context;
  }

  TempDir dir_;
};

TEST_F(WriteFileTest, CreatesFilesAndTheirMissingDirectories) {
  struct Case {
    std::string_view name;
    std::string_view path;
    std::string content;
    std::string expected;
  };
  // Bytes and lines are counted separately: "one\ntwo" is 3 + 1 + 3 = 7 bytes and still 2 lines,
  // because an unterminated last line counts.
  const Case cases[] = {
      {"deep new path", "a/b/c.txt", "one\ntwo\n",
       "Created " + shown("a/b/c.txt") + " (8 bytes, 2 lines)"},
      {"empty content", "empty.txt", "", "Created " + shown("empty.txt") + " (0 bytes, 0 lines)"},
      {"no final newline counts the same", "bare.txt", "one\ntwo",
       "Created " + shown("bare.txt") + " (7 bytes, 2 lines)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = write(c.path, c.content);
    EXPECT_FALSE(result.is_error) << result.output;
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(read_file(dir_.path() / c.path), c.content);
  }
}

TEST_F(WriteFileTest, OverwritesWithTheChangeInLinesAndWarnsOfLargeShrinks) {
  const std::string kWarning = "\n⚠ WARNING: file shrank by ";
  struct Case {
    std::string_view name;
    int old_lines;
    int new_lines;
    std::string tail;  // after "Overwrote {path} "
  };
  // With 21 old lines the limit is 21 / 2 = 10 in whole numbers, so 10 new lines pass and 9 warn.
  // The 58 is rounded up from 12 / 21 = 57.1%, or equally 100 - 42, where 42 is 9 * 100 / 21 in
  // whole numbers.
  const Case cases[] = {
      {"same count", 3, 3, "(was 3 lines, now 3 lines, +0)"},
      {"grown", 2, 14, "(was 2 lines, now 14 lines, +12)"},
      {"half of 21 rounded down is not a shrink", 21, 10, "(was 21 lines, now 10 lines, -11)"},
      {"below half of 21", 21, 9,
       "(was 21 lines, now 9 lines, -12)" + kWarning +
           "58%. Verify no important content was lost."},
      {"20 lines are too few to warn", 20, 1, "(was 20 lines, now 1 lines, -19)"},
      {"emptied", 40, 0,
       "(was 40 lines, now 0 lines, -40)" + kWarning +
           "100%. Verify no important content was lost."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the old content back in place for each row; without it the line count left by the
    // previous row would be reported.
    dir_.write("over.txt", lines(c.old_lines));
    const ToolResult result = write("over.txt", lines(c.new_lines));
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, "Overwrote " + shown("over.txt") + " " + c.tail);
    EXPECT_EQ(read_file(dir_.path() / "over.txt"), lines(c.new_lines));
  }
}

TEST_F(WriteFileTest, AFileThatIsNotUtf8IsReplacedAsANewOne) {
  // A lone E9 byte is not valid UTF-8, so the message has no old line count and says "Created"
  // although the file exists. The new text has 6 bytes because é takes two in UTF-8.
  dir_.write("latin1.txt", "caf\xE9\n");
  const ToolResult result = write("latin1.txt", "café\n");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.output, "Created " + shown("latin1.txt") + " (6 bytes, 1 lines)");
  EXPECT_EQ(read_file(dir_.path() / "latin1.txt"), "café\n");
}

TEST_F(WriteFileTest, ReportsFailuresWithTheToolsName) {
  dir_.write("plain", "a file, not a folder");
  const ToolResult under_file = write("plain/sub/x.txt", "x");
  EXPECT_TRUE(under_file.is_error);
  // Only the start is compared, since the reason that follows the colon is left open here.
  EXPECT_TRUE(under_file.output.starts_with("write_file: failed to create parent directory " +
                                            shown("plain/sub") + ": "))
      << under_file.output;

  const ToolResult onto_dir = write(".", "x");
  EXPECT_TRUE(onto_dir.is_error);
  EXPECT_EQ(onto_dir.output, "write_file: failed to write " + shown(".") + ": Is a directory");

  const ToolResult bad = write_raw(R"({"file_path":"x.txt"})");
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.output, "write_file: invalid arguments: missing field `content` at $. Expected "
                        R"({"file_path":"<path>","content":"<text>"}.)");

  // An array is accepted too: its elements fill the fields in order, the path first and then the
  // content.
  const ToolResult array = write_raw(R"(["array.txt", "by position"])");
  EXPECT_FALSE(array.is_error) << array.output;
  EXPECT_EQ(read_file(dir_.path() / "array.txt"), "by position");
}

}  // namespace
}  // namespace vintrel::tools
