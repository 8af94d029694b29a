/*
 * Runs AstGrepTool against small shell scripts that play the ast-grep program, so the command line
 * it builds and its answer to each outcome can be checked without the real one. The fixture makes
 * one temporary folder the whole PATH and runs the tool in another; a fake placed in the first
 * records its call, and the test reads that record back after the run. Two tests feed the JSON
 * parser and the renderer directly, with no process. The last test uses the real program and is
 * skipped where it is not installed.
 */
#include "engine/capabilities/tools/ast_grep.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kernel::ToolResult;

// Compared whole, both when PATH holds neither name and when the only `sg` there is another
// program.
constexpr std::string_view kNotInstalled =
    "ast_grep: the `ast-grep` binary is not installed (tried `ast-grep`, `sg`). Install it (e.g. "
    "`cargo install ast-grep`, `brew install ast-grep`, or `npm i -g @ast-grep/cli`), or use "
    "`grep` for a text search.";

// A folder of fake programs that is the whole PATH while the fixture lives. Each fake records its
// working directory and arguments, one a line, in "calls", and prints the file "stdout".
class AstGrepToolTest : public ::testing::Test {
 protected:
  // Reading bin_ here relies on it being declared before path_, since members are constructed in
  // declaration order.
  AstGrepToolTest() : path_("PATH", bin_.path().native()) {}

  // A shell script named `name` in the PATH folder.
  void fake(std::string_view name, std::string_view body) {
    // The interpreter is named by its absolute path, so the script starts although PATH holds no
    // `sh`. The mode set below lets it be run as a program.
    const stdfs::path file = bin_.write(name, "#!/bin/sh\n" + std::string(body));
    ::chmod(file.c_str(), 0755);
  }

  // A fake ast-grep that records its call, prints `stdout` and `stderr` and exits with `status`.
  void fake_ast_grep(std::string_view name, std::string_view stdout_text,
                     std::string_view stderr_text = "", int status = 0) {
    // The texts go into files rather than into the script, so quotes and dollar signs in them need
    // no shell escaping.
    bin_.write("stdout", stdout_text);
    bin_.write("stderr", stderr_text);
    const std::string dir = bin_.path().native();
    // The body keeps to shell built-ins, because tools such as `cat` are not on this PATH. A
    // `--version` call exits before anything is recorded, and `pwd` overwrites "calls" while the
    // arguments are appended, so the file describes one search only. The `[ -n "$line" ]` test
    // passes on a last line without a line feed: "[]" is printed as "[]" plus a line feed, while
    // an empty file prints nothing.
    fake(name,
         "if [ \"$1\" = --version ]; then echo 'ast-grep 0.51.1'; exit 0; fi\n"
         "pwd > '" +
             dir +
             "/calls'\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
             dir +
             "/calls'; done\n"
             "while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\"; done < '" +
             dir +
             "/stdout'\n"
             "while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\" >&2; "
             "done < '" +
             dir +
             "/stderr'\n"
             "exit " +
             std::to_string(status) + "\n");
  }

  // The working directory and arguments of the last fake call.
  std::vector<std::string> last_call() const {
    // Element 0 is the working directory and the arguments follow in order. An argument holding a
    // line feed would come back as several elements.
    std::vector<std::string> lines;
    std::istringstream text(read_file(bin_.path() / "calls"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // Each call makes a new tool, so nothing one run finds out about the installed program can stay
  // in a tool object for the next.
  ToolResult run(std::string_view arguments,
                 CancellationToken cancel = CancellationToken::never()) const {
    AstGrepTool tool;
    kernel::ToolContext context;
    context.working_dir = work_.path();
    context.cancel = cancel;
    return tool.execute(arguments, context);
  }

  // The working folder in the spelling the tool passes on the command line, which need not equal
  // the canonical path that the fake's `pwd` is compared with.
  std::string work() const { return capabilities::pathnorm::to_display(work_.path()); }

  // Keep bin_ above path_: the constructor builds path_ from it.
  TempDir bin_;
  TempDir work_;
  ScopedEnv path_;
};

TEST_F(AstGrepToolTest, DescribesItselfAsASerialLowRiskTool) {
  AstGrepTool tool;
  EXPECT_EQ(tool.name(), "ast_grep");
  EXPECT_FALSE(tool.parallel_safe("{}"));
  EXPECT_FALSE(tool.read_only_hint());
  EXPECT_FALSE(tool.risk("{}"));
  const json::Json schema = tool.parameters_schema();
  EXPECT_EQ(schema["required"], json::Json::array({"pattern"}));
  EXPECT_EQ(schema["properties"]["paths"]["items"]["type"], "string");
  // `pat` is accepted as another spelling of `pattern`, as the next test shows, but the schema
  // does not offer it.
  EXPECT_FALSE(schema["properties"].contains("pat"));
}

TEST_F(AstGrepToolTest, BuildsTheCommandLineFromTheArguments) {
  fake_ast_grep("ast-grep", "[]");
  struct Case {
    std::string_view arguments;
    std::vector<std::string> call;  // after the working directory
  };
  // A blank or null `lang` adds no `--lang`. Blank paths are dropped, and when none is left the
  // working directory is searched. A relative path is joined to the working directory, so "src"
  // becomes work() + "/src", while an absolute one passes unchanged.
  const std::vector<Case> cases = {
      {R"j({"pattern": "$X.unwrap()"})j",
       {"run", "--pattern", "$X.unwrap()", "--json=compact", work()}},
      {R"j({"pat": "foo($A)", "lang": "rust"})j",
       {"run", "--pattern", "foo($A)", "--json=compact", "--lang", "rust", work()}},
      {R"j({"pattern": "x", "lang": "  ", "paths": [" ", ""]})j",
       {"run", "--pattern", "x", "--json=compact", work()}},
      {R"j({"pattern": "x", "lang": null, "paths": ["src", "/abs/file.ts"]})j",
       {"run", "--pattern", "x", "--json=compact", work() + "/src", "/abs/file.ts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolResult result = run(c.arguments);
    EXPECT_FALSE(result.is_error) << result.output;
    std::vector<std::string> call = last_call();
    ASSERT_FALSE(call.empty());
    // Canonical, because the temporary folder's own path may run through a symbolic link.
    EXPECT_EQ(stdfs::path(call.front()), stdfs::canonical(work_.path()));
    // With the directory removed, the rest must equal the expected arguments in number and order.
    call.erase(call.begin());
    EXPECT_EQ(call, c.call);
  }
}

TEST_F(AstGrepToolTest, RefusesBadArguments) {
  // A working program is in place, so a refusal can only come from the arguments.
  fake_ast_grep("ast-grep", "[]");
  struct Case {
    std::string_view arguments;
    std::string_view output;  // a prefix
  };
  // Giving both `pattern` and `pat` counts as a repeated field. A null is refused for `paths`,
  // though the test above shows it accepted for `lang`. A pattern of blanks parses well and is
  // turned down afterwards, hence its different message.
  const std::vector<Case> cases = {
      {R"j({})j", "ast_grep: invalid arguments: missing field `pattern` at $. Expected "
                  "{\"pattern\":\"<pat>\"}."},
      {R"j({"pattern": "a", "pat": "b"})j", "ast_grep: invalid arguments: duplicate field"},
      {R"j({"pattern": "a", "paths": null})j", "ast_grep: invalid arguments: "},
      {R"j({"pattern": "a", "paths": "src"})j", "ast_grep: invalid arguments: "},
      {R"j({"pattern": "   "})j", "ast_grep: `pattern` must be non-empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolResult result = run(c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with(c.output)) << result.output;
  }
}

TEST_F(AstGrepToolTest, FindsTheProgramAsAstGrepOrAsAnSgThatNamesIt) {
  // The PATH folder is still empty here, so neither name can be found.
  EXPECT_EQ(run(R"j({"pattern": "x"})j").output, kNotInstalled);

  // Debian's own sg switches groups; it must not be taken for ast-grep.
  fake("sg", "echo 'Usage: sg group [[-c] command]' >&2\nexit 1\n");
  const ToolResult unrelated = run(R"j({"pattern": "x"})j");
  EXPECT_TRUE(unrelated.is_error);
  EXPECT_EQ(unrelated.output, kNotInstalled);

  fake_ast_grep("sg", R"j([{"file":"a.rs","text":"x","range":{"start":{"line":0}}}])j");
  const ToolResult through_sg = run(R"j({"pattern": "x"})j");
  EXPECT_FALSE(through_sg.is_error);
  EXPECT_EQ(through_sg.output, "a.rs\n  1: x\n\n[1 match(es)]");
}

TEST_F(AstGrepToolTest, ReportsTheProgramsFailures) {
  struct Case {
    std::string_view name;
    std::string_view stdout_text;
    std::string_view stderr_text;
    int status;
    std::string_view output;
    bool is_error;
  };
  // Exit status 1 alone does not decide the result: with text on standard error it is a failure,
  // without any it means that nothing matched. The message is trimmed, so the two leading blanks
  // and the final line feed of "  error: ..." are gone from the expected output. JSON that is not
  // an array counts as no matches when the exit status is 0.
  const std::vector<Case> cases = {
      {"failure without a message", "", "", 2, "ast_grep: search failed", true},
      {"failure with a message", "", "  error: invalid value 'x' for '--lang'\n", 2,
       "ast_grep: search failed: error: invalid value 'x' for '--lang'", true},
      {"a missing path", "[]", "ERROR: gone.rs: No such file or directory", 1,
       "ast_grep: search failed: ERROR: gone.rs: No such file or directory", true},
      {"nothing matched", "[]", "", 1, "No matches for pattern: foo()", false},
      {"empty output", "", "", 0, "No matches for pattern: foo()", false},
      {"output that is no array", "{\"file\":\"a\"}", "", 0, "No matches for pattern: foo()",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ast_grep("ast-grep", c.stdout_text, c.stderr_text, c.status);
    const ToolResult result = run(R"j({"pattern": "foo()"})j");
    EXPECT_EQ(result.is_error, c.is_error);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST(AstMatches, ReadsFileLineAndFirstLineOfText) {
  const std::vector<AstMatch> matches = parse_ast_matches(
      R"j(  [{"file":"a.rs","text":"foo(1,  \n  2)","range":{"start":{"line":4}}},
          {"file":"a.rs","text":"bar"},
          {"text":"no file"}, 7, "x",
          {"file":3,"text":5,"range":{"start":{"line":-1}}}]  )j");
  const std::vector<AstMatch> expected = {{"a.rs", "foo(1,", 5}, {"a.rs", "bar", 1}, {"", "", 1}};
  EXPECT_EQ(matches, expected);
  EXPECT_TRUE(parse_ast_matches("not json").empty());
}

TEST(AstMatches, RendersGroupsByFileAndCapsAtAHundred) {
  // A file name is printed once above its matches, with a blank line between files.
  EXPECT_EQ(render_ast_matches({{"a.rs", "x", 1}, {"a.rs", "y", 3}, {"b.rs", "z", 2}}, "p"),
            "a.rs\n  1: x\n  3: y\n\nb.rs\n  2: z\n\n[3 match(es)]");
  EXPECT_EQ(render_ast_matches({}, "$X.foo()"), "No matches for pattern: $X.foo()");

  std::vector<AstMatch> many;
  for (std::uint32_t i = 1; i <= 150; ++i) many.push_back({"a.rs", "m", i});
  const std::string out = render_ast_matches(many, "p");
  // Only the match lines hold a colon here, since neither "a.rs" nor the closing notice has one,
  // so counting colons counts the matches shown.
  EXPECT_EQ(std::count(out.begin(), out.end(), ':'), 100);
  EXPECT_TRUE(out.ends_with("  100: m\n\n[showing 100 of 150 matches; narrow the pattern or "
                            "paths]"));
}

TEST_F(AstGrepToolTest, StopsOutputPastTheBound) {
  // One byte more than the bound is the smallest output that must be refused. `head` needs its
  // absolute path because PATH holds only the fakes.
  fake("ast-grep",
       "exec /usr/bin/head -c " + std::to_string(kAstGrepMaxOutputBytes + 1) + " /dev/zero\n");
  const ToolResult result = run(R"j({"pattern": "x"})j");
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, "ast_grep: the output passed 32 MiB; narrow the pattern or paths.");
}

TEST_F(AstGrepToolTest, CancellationKillsTheProgram) {
  // Opening a named pipe for reading waits for a writer, so the test cannot cancel before the
  // program has started.
  const stdfs::path fifo = bin_.path() / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // `exec` keeps the process id, so the number written by `$$` is also that of the `sleep` which
  // the tool has to kill.
  fake("ast-grep", "echo $$ > '" + fifo.native() + "'\nexec /bin/sleep 1000\n");

  CancellationToken cancel;
  ToolResult result;
  // The tool blocks until its program ends, so it runs on a thread of its own. `result` may be
  // read only after the join below.
  std::thread call([&] { result = run(R"j({"pattern": "x"})j", cancel); });
  // Blocks until the fake has started and written its process id.
  std::string pid_text;
  {
    std::ifstream started(fifo);
    std::getline(started, pid_text);
  }
  cancel.cancel();
  call.join();
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, "ast_grep: cancelled before completion.");
  // std::stoi throws on empty text, so an empty id ends the test here.
  ASSERT_FALSE(pid_text.empty());
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process that
  // nobody has waited for still exists, so the check also needs the tool to have collected it.
  EXPECT_NE(::kill(std::stoi(pid_text), 0), 0) << "the program still runs";
}

// The real program, as scripts/setup installs it.
TEST(AstGrepProgram, FindsCallShapesInRealSource) {
  const stdfs::path installed = kelvane::test_paths::kAstGrepDir;
  if (!stdfs::exists(installed / "ast-grep")) {
    GTEST_SKIP() << "ast-grep is not installed in " << installed << " (run scripts/setup)";
  }
  // The installed folder comes first, so its `ast-grep` is found before another one in the system
  // folders.
  ScopedEnv path("PATH", installed.native() + ":/usr/bin:/bin");
  TempDir work;
  work.write("src/main.rs", "fn main() {\n    let v = opt.unwrap();\n    call(1,\n"
                            "         2).unwrap();\n}\n");
  work.write("src/other.rs", "fn f() -> u8 { 1 }\n");
  AstGrepTool tool;
  kernel::ToolContext context;
  context.working_dir = work.path();

  const ToolResult found =
      tool.execute(R"j({"pattern": "$X.unwrap()", "paths": ["src"]})j", context);
  EXPECT_FALSE(found.is_error) << found.output;
  const std::string file = capabilities::pathnorm::to_display(work.path() / "src/main.rs");
  EXPECT_EQ(found.output, file + "\n  2: opt.unwrap()\n  3: call(1,\n\n[2 match(es)]");

  const ToolResult none =
      tool.execute(R"j({"pattern": "nothing_here($A)", "lang": "rust"})j", context);
  EXPECT_FALSE(none.is_error) << none.output;
  EXPECT_EQ(none.output, "No matches for pattern: nothing_here($A)");

  // Only the prefix is compared, as the rest is the program's own wording.
  const ToolResult bad_lang = tool.execute(R"j({"pattern": "x", "lang": "nolang"})j", context);
  EXPECT_TRUE(bad_lang.is_error);
  EXPECT_TRUE(bad_lang.output.starts_with("ast_grep: search failed: ")) << bad_lang.output;
}

}  // namespace
}  // namespace vintrel::tools
