/*
 * Runs the directory listing tool on small trees built in a temporary directory and compares its
 * text output line by line. The fixture makes that directory the working directory, so relative
 * paths in the arguments resolve inside it. The cases cover depth, skipped directories, links, the
 * line limit and the error texts, and they rely on entries coming out in sorted order.
 */
#include "engine/capabilities/tools/list_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::TempDir;
using kernel::ToolResult;

class ListDirToolTest : public ::testing::Test {
 protected:
  // Builds a new tool for each call, so nothing carries over between listings except the files on
  // disk.
  ToolResult list(std::string_view arguments) {
    ListDirTool tool(capabilities::ProductDirs(dir_.path() / "home", ".vintrel"));
    kernel::ToolContext context;
    context.working_dir = dir_.path();
    return tool.execute(arguments, context);
  }

  TempDir dir_;
};

TEST_F(ListDirToolTest, DescribesItselfAsAReadOnlyParallelSafeListing) {
  ListDirTool tool(capabilities::ProductDirs(dir_.path(), ".vintrel"));
  EXPECT_EQ(tool.name(), "list_directory");
  EXPECT_TRUE(tool.read_only_hint());
  EXPECT_TRUE(tool.parallel_safe("{}"));
  EXPECT_FALSE(tool.risk("{}"));
  EXPECT_FALSE(tool.parameters_schema().contains("required"));
  EXPECT_EQ(tool.parameters_schema()["properties"]["depth"]["type"], "integer");
}

TEST_F(ListDirToolTest, ShowsAnIndentedTreeAtEachDepth) {
  dir_.write("a/b/c/d.txt", "");
  dir_.write("a/x.txt", "");
  dir_.write("top.txt", "");
  struct Case {
    std::string_view arguments;
    std::string_view output;
  };
  // Depth counts the levels below the listed directory, and depth 0 shows just its own entries.
  // With {} the output reaches c/ but not d.txt, so the default is 2; a null depth goes by that
  // default as well, and there d.txt is in reach because the listing starts at a.
  const std::vector<Case> cases = {
      {R"({"depth": 0})", "a/\ntop.txt"},
      {R"({"depth": 1})", "a/\n  b/\n  x.txt\ntop.txt"},
      {R"({})", "a/\n  b/\n    c/\n  x.txt\ntop.txt"},
      {R"({"depth": 9})", "a/\n  b/\n    c/\n      d.txt\n  x.txt\ntop.txt"},
      {R"({"path": "a", "depth": null})", "b/\n  c/\n    d.txt\nx.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolResult result = list(c.arguments);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(ListDirToolTest, ShowsNoiseDirectoriesWithoutEnteringThemAndListsHiddenEntries) {
  dir_.write("node_modules/pkg/index.js", "");
  dir_.write(".git/HEAD", "");
  dir_.write(".vintrel/state", "");
  dir_.write(".github/workflows/ci.yml", "");
  dir_.write(".env", "");
  // A leading dot does not hide an entry, and .github is entered like an ordinary directory. The
  // skipped directories still get a line, so a reader knows they exist.
  EXPECT_EQ(list("{}").output,
            ".env\n.git/ (skipped)\n.github/\n  workflows/\n    ci.yml\n.vintrel/ (skipped)\n"
            "node_modules/ (skipped)");
  // Named itself, a noise directory is listed; only what is below it is tested.
  EXPECT_EQ(list(R"({"path": "node_modules"})").output, "pkg/\n  index.js");
}

TEST_F(ListDirToolTest, ALinkToADirectoryIsAPlainEntry) {
  dir_.write("real/inside.txt", "");
  // The link has neither a slash nor children in the output. Not following links also keeps a link
  // that points to its own parent from making the walk loop.
  std::filesystem::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  EXPECT_EQ(list("{}").output, "link\nreal/\n  inside.txt");
}

TEST_F(ListDirToolTest, CutsLongListingsAtTwoHundredLines) {
  // Starting at 1000 gives all names four digits, so that sorting by name matches counting order
  // and the cut falls at a known file.
  for (int i = 0; i < 500; ++i) dir_.write("many/f" + std::to_string(1000 + i), "");
  const std::string output = list(R"({"path": "many"})").output;
  // 200 entries plus the closing note make 201 lines, hence 200 newlines. The last entry shown is
  // f1199, the 200th from f1000.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 200);
  EXPECT_TRUE(output.starts_with("f1000\nf1001\n"));
  EXPECT_TRUE(output.ends_with("\nf1199\n  ... (truncated at 200 entries)"));
}

TEST_F(ListDirToolTest, AnEmptyDirectoryGivesAnEmptyResult) {
  std::filesystem::create_directory(dir_.path() / "empty");
  const ToolResult result = list(R"({"path": "empty"})");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.output, "");
}

TEST_F(ListDirToolTest, Failures) {
  dir_.write("file.txt", "");
  const std::string shown = capabilities::pathnorm::to_display(dir_.path());
  struct Case {
    std::string_view arguments;
    std::string output;  // a prefix
  };
  // A depth that is a string, negative or fractional is refused as a bad argument. A bad path is a
  // different error, which names the full path instead of the relative one that was passed in.
  const std::vector<Case> cases = {
      {R"({"depth": "3"})", "list_directory: invalid arguments: "},
      {R"({"depth": -1})", "list_directory: invalid arguments: "},
      {R"({"depth": 1.5})", "list_directory: invalid arguments: "},
      {R"({"path": "file.txt"})", "Not a directory: " + shown + "/file.txt"},
      {R"({"path": "missing"})", "Directory not found: " + shown + "/missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolResult result = list(c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with(c.output)) << result.output;
  }
  // The table compares prefixes, so the hint about the expected shape, which closes the message,
  // needs a check of its own.
  EXPECT_TRUE(
      list(R"({"depth": "3"})")
          .output.ends_with(R"(. Expected {"path":"<dir>","depth":<int>} (both optional).)"));
}

}  // namespace
}  // namespace vintrel::tools
