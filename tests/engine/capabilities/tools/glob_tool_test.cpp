/*
 * Runs the glob tool on temporary directory trees and compares its text output. A call passes JSON
 * arguments and a context holding the working directory and a cancellation token. The pattern may
 * carry its own absolute or home base, which split_glob_base separates from the part to match;
 * otherwise the search starts at the path argument or the working directory. Results are shown
 * relative to the working directory when they lie below it, and in full otherwise.
 */
#include "engine/capabilities/tools/glob_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kernel::ToolResult;

// The test framework builds a new fixture for each test, so the files one test writes are not seen
// by the next.
class GlobToolTest : public ::testing::Test {
 protected:
  // Builds a new tool and context per call, so several calls in one test share just the files in
  // dir_. The default token suits tests that do not exercise cancellation.
  ToolResult glob(std::string_view arguments,
                  CancellationToken cancel = CancellationToken::never()) {
    GlobTool tool(capabilities::ProductDirs(dir_.path() / "home", ".vintrel"));
    kernel::ToolContext context;
    context.working_dir = dir_.path();
    context.cancel = cancel;
    return tool.execute(arguments, context);
  }

  // Expected paths go through the same display conversion as capabilities use, because the raw
  // temporary path may be spelled differently.
  std::string shown(const TempDir& dir) { return capabilities::pathnorm::to_display(dir.path()); }

  TempDir dir_;
};

TEST(SplitGlobBase, SplitsOnlyAbsoluteAndHomeDirectories) {
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::string_view pattern;
    std::string_view base;
    std::string_view rest;
  };
  const std::vector<Case> cases = {
      {"/tmp/work/*.log", "/tmp/work", "*.log"},
      {"/tmp/work/notes.txt", "/tmp/work", "notes.txt"},
      {"~/src/**/*.rs", "/home/u/src", "**/*.rs"},
      {"~/*.md", "/home/u", "*.md"},
      {"/tmp/", "/tmp", "*"},
      {"C:\\work\\src\\*.cs", "C:\\work\\src", "*.cs"},
      {"src/**/*.ts", "", "src/**/*.ts"},
      {"**/*.rs", "", "**/*.rs"},
      {"/x*", "", "/x*"},
      {"~x/*.c", "", "~x/*.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const GlobBase split = split_glob_base(c.pattern);
    // Compares the stored spelling, which is stricter than comparing paths component by component.
    EXPECT_EQ(split.base.native(), c.base);
    EXPECT_EQ(split.pattern, c.rest);
  }
}

TEST_F(GlobToolTest, DescribesItselfAsAReadOnlyParallelSafeSearch) {
  GlobTool tool(capabilities::ProductDirs(dir_.path(), ".vintrel"));
  EXPECT_EQ(tool.name(), "glob");
  EXPECT_TRUE(tool.read_only_hint());
  EXPECT_TRUE(tool.parallel_safe("{}"));
  EXPECT_FALSE(tool.risk("{}"));
  EXPECT_EQ(tool.parameters_schema()["required"], json::Json::array({"pattern"}));
}

TEST_F(GlobToolTest, MatchesRelativeToTheBaseAndListsRelativeToTheWorkingDirectory) {
  dir_.write("main.rs", "");
  dir_.write("src/lib.rs", "");
  dir_.write("src/deep/mod.rs", "");
  dir_.write("src/app.ts", "");
  dir_.write("node_modules/x.rs", "");
  dir_.write(".vintrel/y.rs", "");
  dir_.write(".hidden/z.rs", "");
  dir_.write(".env", "");
  struct Case {
    std::string_view arguments;
    std::string_view output;
  };
  // With path "src", the pattern "*.rs" is tested against lib.rs, but the listing says src/lib.rs.
  // Output is in path order, not the order of the writes above. The "*.env" row expects .env to
  // stay out, and finding nothing is not an error.
  const std::vector<Case> cases = {
      {R"({"pattern": "*.rs"})", "1 files found:\nmain.rs"},
      {R"({"pattern": "**/*.rs"})", "3 files found:\nmain.rs\nsrc/deep/mod.rs\nsrc/lib.rs"},
      {R"({"pattern": "*.rs", "path": "src"})", "1 files found:\nsrc/lib.rs"},
      {R"({"pattern": "src/**/*.{rs,ts}"})",
       "3 files found:\nsrc/app.ts\nsrc/deep/mod.rs\nsrc/lib.rs"},
      {R"({"pattern": "*.env"})", "No files matching \"*.env\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolResult result = glob(c.arguments);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(GlobToolTest, APatternWithItsOwnBaseIgnoresPathAndShowsFullPathsOutside) {
  TempDir elsewhere;
  elsewhere.write("a.log", "");
  elsewhere.write("notes.txt", "");
  const std::string base = shown(elsewhere);
  // The path "nowhere" does not exist below the working directory, so the call could not succeed
  // if the pattern's own base did not take precedence.
  EXPECT_EQ(glob(R"({"pattern": ")" + base + R"(/*.log", "path": "nowhere"})").output,
            "1 files found:\n" + base + "/a.log");
  EXPECT_EQ(glob(R"({"pattern": ")" + base + R"(/notes.txt"})").output,
            "1 files found:\n" + base + "/notes.txt");

  // Set after the absolute patterns have been checked, so that "~" leads to the same outside
  // directory.
  ScopedEnv home("HOME", base);
  EXPECT_EQ(glob(R"({"pattern": "~/*.txt"})").output, "1 files found:\n" + base + "/notes.txt");
}

TEST_F(GlobToolTest, ListsAtMostAHundredFilesAndCountsTheRest) {
  // Starting at 1000 gives every name four digits, so text order equals numeric order and the
  // hundredth file is 1099.
  for (int i = 0; i < 250; ++i) dir_.write("f/" + std::to_string(1000 + i) + ".txt", "");
  const std::string output = glob(R"({"pattern": "**/*.txt"})").output;
  EXPECT_TRUE(output.starts_with("250 files found:\nf/1000.txt\n"));
  EXPECT_TRUE(output.ends_with("\nf/1099.txt\n[150 more files not shown]"));
  // A header, 100 paths and the closing note make 102 lines, joined by 101 newlines.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 101);
}

TEST_F(GlobToolTest, Failures) {
  dir_.write("file.txt", "");
  const std::string root = shown(dir_);
  struct Case {
    std::string_view arguments;
    std::string output;  // a prefix
  };
  // A base that exists but is a regular file gets the same message as a missing one. The message
  // shows the resolved full path, not the argument as passed.
  const std::vector<Case> cases = {
      {R"({"path": "."})", "glob: invalid arguments: missing field `pattern` at $. Expected "
                           "{\"pattern\":\"<glob>\"}."},
      {R"({"pattern": "*", "path": "file.txt"})",
       "glob: base directory does not exist: " + root + "/file.txt"},
      {R"({"pattern": "*", "path": "gone"})",
       "glob: base directory does not exist: " + root + "/gone"},
      {R"({"pattern": "["})", "glob: invalid pattern '[': unclosed character class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolResult result = glob(c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with(c.output)) << result.output;
  }
}

TEST_F(GlobToolTest, ACancelledSessionReportsTheCancellation) {
  dir_.write("a.txt", "");
  CancellationToken cancel;
  // Cancelling before the call makes the outcome independent of timing; a.txt would otherwise be
  // found.
  cancel.cancel();
  const ToolResult result = glob(R"({"pattern": "*"})", cancel);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, "glob: cancelled before completion.");
}

}  // namespace
}  // namespace vintrel::tools
