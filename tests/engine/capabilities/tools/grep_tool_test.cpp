/*
 * Runs the grep tool on temporary files and compares the exact text it returns. A call goes from
 * JSON arguments through pattern and count handling to a file walk, and then to rendered lines in
 * which a colon marks a match and a hyphen marks context. Smart case is tested directly as well as
 * through searches. The remaining tests cover limits, the files left out of a walk, and how
 * failures differ from a search that merely finds nothing.
 */
#include "engine/capabilities/tools/grep_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::TempDir;
using kernel::ToolResult;

// The searched tree and the product home are separate directories, so files placed in home_ are
// reached only by tests that name it in the path.
class GrepToolTest : public ::testing::Test {
 protected:
  // Builds a new tool for each call, with dir_ as the working directory that relative paths start
  // from and are displayed against.
  ToolResult grep(std::string_view arguments,
                  CancellationToken cancel = CancellationToken::never()) {
    GrepTool tool(capabilities::ProductDirs(home_.path(), ".vintrel"));
    kernel::ToolContext context;
    context.working_dir = dir_.path();
    context.cancel = cancel;
    return tool.execute(arguments, context);
  }

  TempDir dir_;
  TempDir home_;
};

TEST_F(GrepToolTest, DescribesItselfAsAReadOnlyParallelSafeSearch) {
  GrepTool tool(capabilities::ProductDirs(home_.path(), ".vintrel"));
  EXPECT_EQ(tool.name(), "grep");
  EXPECT_TRUE(tool.read_only_hint());
  EXPECT_TRUE(tool.parallel_safe("{}"));
  EXPECT_FALSE(tool.risk("{}"));
  EXPECT_FALSE(tool.self_bounds_output());
  EXPECT_TRUE(tool.description().starts_with("Search file contents by regular expression"));
  // Only the pattern is required. The description's maximum of 10 must agree with the cap that the
  // context test below measures.
  const json::Json schema = tool.parameters_schema();
  EXPECT_EQ(schema["required"], json::Json::array({"pattern"}));
  EXPECT_EQ(schema["properties"]["context"]["description"],
            "Lines of context around each match (default 3, max 10)");
}

TEST(SmartCase, OnlyUppercaseCharactersMakeTheSearchCaseSensitive) {
  struct Case {
    std::string_view pattern;
    bool insensitive;
  };
  // The pattern text is examined as written, so the capital in the escape "\S" makes the search
  // case-sensitive while "\d" does not. Letters outside ASCII count too, which takes decoded
  // characters: "É" and "é" share their first byte and differ in the second.
  const std::vector<Case> cases = {
      {"foo", true},
      {"Foo", false},
      {"", true},
      {"\\S+", false},
      {"\\d+", true},
      {"ß", true},
      {"\xC3\x89t\xC3\xA9", false},  // "Été"
      {"\xC3\xA9t\xC3\xA9", true},   // "été"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(smart_case_insensitive(c.pattern), c.insensitive);
  }
}

TEST_F(GrepToolTest, RendersMatchesContextAndBreaksRelativeToTheWorkingDirectory) {
  dir_.write("src/a.txt", "one\ntwo\nneedle 1\nthree\nfour\nfive\nsix\nseven\nneedle 2\r\nend\n");
  const ToolResult result = grep(R"({"pattern": "needle", "context": 1})");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.output, "src/a.txt-2-two\nsrc/a.txt:3:needle 1\nsrc/a.txt-4-three\n--\n"
                           "src/a.txt-8-seven\nsrc/a.txt:9:needle 2\nsrc/a.txt-10-end");
}

TEST_F(GrepToolTest, TouchingContextGroupsMerge) {
  dir_.write("a.txt", "x\nhit\ny\nhit\nz\n");
  EXPECT_EQ(grep(R"({"pattern": "hit", "context": 1})").output,
            "a.txt-1-x\na.txt:2:hit\na.txt-3-y\na.txt:4:hit\na.txt-5-z");
}

TEST_F(GrepToolTest, CasesAndCounts) {
  dir_.write("a.txt", "FOO\nfoo\nFoo\nfoo(bar\nx[1]\n");
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view output;
  };
  // A pattern that is no valid regular expression, such as "o(b", is searched as plain text
  // instead of failing. A lower-case "foo" matches four lines here, so a limit of 2 cuts the list
  // and adds the notice. A null count acts like a missing one: the default context reaches both
  // ends of this five-line file.
  const std::vector<Case> cases = {
      {"lower case ignores case", R"({"pattern": "foo", "context": 0})",
       "a.txt:1:FOO\na.txt:2:foo\na.txt:3:Foo\na.txt:4:foo(bar"},
      {"a capital makes it exact", R"({"pattern": "Foo", "context": 0})", "a.txt:3:Foo"},
      {"an unbalanced parenthesis is literal", R"({"pattern": "o(b", "context": 0})",
       "a.txt:4:foo(bar"},
      {"an unbalanced bracket is literal", R"({"pattern": "x[", "context": 0})", "a.txt:5:x[1]"},
      {"zero results is raised to one", R"({"pattern": "foo", "max_results": 0, "context": 0})",
       "a.txt:1:FOO\n\n[Results capped at 1 matches]"},
      {"counts may be strings", R"({"pattern": "foo", "max_results": "2", "context": "0"})",
       "a.txt:1:FOO\na.txt:2:foo\n\n[Results capped at 2 matches]"},
      {"null counts are absent", R"({"pattern": "Foo", "max_results": null, "context": null})",
       "a.txt-1-FOO\na.txt-2-foo\na.txt:3:Foo\na.txt-4-foo(bar\na.txt-5-x[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = grep(c.arguments);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(GrepToolTest, ContextIsCappedAtTenLines) {
  std::string text;
  for (int i = 1; i <= 30; ++i) text += (i == 15 ? "hit" : "l" + std::to_string(i)) + "\n";
  dir_.write("a.txt", text);
  const std::string output = grep(R"({"pattern": "hit", "context": 99})").output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 20);
  EXPECT_TRUE(output.starts_with("a.txt-5-l5\n"));
}

TEST_F(GrepToolTest, LongLinesAreCutToAThousandCharacters) {
  std::string line = "hit";
  for (int i = 0; i < 1200; ++i) line += "\xC3\xA9";  // two bytes, one character
  dir_.write("a.txt", line + "\n");
  const std::string output = grep(R"({"pattern": "hit"})").output;
  // The limit counts characters, not bytes: "hit" plus 997 two-byte letters is 1000 characters in
  // 1997 bytes, followed by the ellipsis. Cutting at 1000 bytes would keep about half as much text
  // and could split a letter.
  const std::string expected = "a.txt:1:" + line.substr(0, 3 + 997 * 2) + "\xE2\x80\xA6";
  EXPECT_EQ(output, expected);
}

TEST_F(GrepToolTest, NoMatchNamesThePathAsPassedAndTheFilesSearched) {
  dir_.write("a.txt", "x\n");
  dir_.write("sub/b.txt", "y\n");
  // With no path argument the message names ".", and the count includes files in subdirectories.
  // Narrowing to "sub" lowers it from 2 to 1.
  EXPECT_EQ(grep(R"({"pattern": "absent"})").output,
            "No matches found for 'absent' in . (2 files searched)");
  const ToolResult result = grep(R"({"pattern": "absent", "path": "sub"})");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.output, "No matches found for 'absent' in sub (1 files searched)");
}

TEST_F(GrepToolTest, SkipsNoiseDirectoriesLogFilesAndTheProductDirectoryBelowTheRoot) {
  dir_.write("node_modules/m.txt", "hit\n");
  dir_.write(".vintrel/state.txt", "hit\n");
  dir_.write("keep/server.LOG", "hit\n");
  dir_.write("keep/a.txt", "hit\n");
  EXPECT_EQ(grep(R"({"pattern": "hit"})").output, "keep/a.txt:1:hit");
  // Named as the path, a noise directory is searched; a log file never is.
  EXPECT_EQ(grep(R"({"pattern": "hit", "path": "node_modules"})").output,
            "node_modules/m.txt:1:hit");
  // The upper-case extension is still taken as a log file. The call succeeds with zero files
  // searched, which tells the caller that the file was left out rather than read without a match.
  EXPECT_EQ(grep(R"({"pattern": "hit", "path": "keep/server.LOG"})").output,
            "No matches found for 'hit' in keep/server.LOG (0 files searched)");
}

TEST_F(GrepToolTest, LeavesTheEngineCredentialFilesOutUnlessOneIsNamed) {
  // All five files contain the pattern, so one missing from the output was skipped, not unmatched.
  // A file inside auth/ is covered along with the three named at the top level.
  home_.write("auth.toml", "secret=1\n");
  home_.write("config.toml", "secret=2\n");
  home_.write("mcp_auth.toml", "secret=3\n");
  home_.write("auth/token", "secret=4\n");
  home_.write("notes.txt", "secret=5\n");
  const std::string home = capabilities::pathnorm::to_display(home_.path());
  EXPECT_EQ(grep(R"({"pattern": "secret", "path": ")" + home + "\"}").output,
            home + "/notes.txt:1:secret=5");
  // Naming the file itself lifts the exclusion that applies when its directory is walked.
  EXPECT_EQ(grep(R"({"pattern": "secret", "path": ")" + home + "/config.toml\"}").output,
            home + "/config.toml:1:secret=2");
}

TEST_F(GrepToolTest, Failures) {
  dir_.write("src/main.cpp", "x\n");
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view output;
  };
  // Only prefixes are compared, so the rest of each message is left open here. A repeated key is
  // refused instead of one value silently winning, and a negative count is an error, unlike zero,
  // which is raised to one.
  const std::vector<Case> cases = {
      {"missing pattern", R"({"path": "."})",
       "grep: invalid arguments: missing field `pattern` at $. Expected "
       "{\"pattern\":\"<regex>\"}."},
      {"duplicate key", R"({"pattern": "a", "pattern": "b"})", "grep: invalid arguments: "},
      {"bad count", R"({"pattern": "a", "max_results": -1})", "grep: invalid arguments: "},
      {"missing path", R"({"pattern": "a", "path": "src/mian.cpp"})", "grep: path not found: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = grep(c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with(c.output)) << result.output;
  }
  // The message must hold the full resolved path, so the caller sees where the tool looked, and
  // also the similar existing name: "mian.cpp" leads to "main.cpp".
  const ToolResult missing = grep(R"({"pattern": "a", "path": "src/mian.cpp"})");
  EXPECT_NE(missing.output.find(capabilities::pathnorm::to_display(dir_.path() / "src/mian.cpp")),
            std::string::npos);
  EXPECT_NE(missing.output.find("main.cpp"), std::string::npos) << "the not-found hint";
}

TEST_F(GrepToolTest, AMatchOutsideTheWorkingDirectoryShowsItsFullPath) {
  TempDir elsewhere;
  elsewhere.write("far.txt", "hit\n");
  // The path names a file directly, in a second temporary directory outside the working one, so a
  // relative form would not identify it.
  const std::string far = capabilities::pathnorm::to_display(elsewhere.path() / "far.txt");
  EXPECT_EQ(grep(R"({"pattern": "hit", "path": ")" + far + "\"}").output, far + ":1:hit");
}

TEST_F(GrepToolTest, ACancelledSessionReportsTheCancellation) {
  dir_.write("a.txt", "hit\n");
  CancellationToken cancel;
  // The token is already cancelled when the search starts, so the matching line in a.txt must not
  // appear and the result is an error, not an empty success.
  cancel.cancel();
  const ToolResult result = grep(R"({"pattern": "hit"})", cancel);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, "grep: cancelled before completion.");
}

}  // namespace
}  // namespace vintrel::tools
