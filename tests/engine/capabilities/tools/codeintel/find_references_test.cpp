// find_references over small projects in temporary folders: what counts as a whole word, how
// lines are shown, the caps, the walk's ignore rules and the errors.
#include "engine/capabilities/tools/codeintel/find_references.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Writes small projects into a temporary home folder, runs the tool on them and compares its whole
// answer in most cases. The fixture also sets HOME and clears XDG_CONFIG_HOME, so that the ignore
// settings of whoever runs the tests stay out of the search. Files stay in place between the rows
// of a table unless a row overwrites them or the test removes the project. The size cap is tested
// through the search function itself, which takes its limits as an argument.
struct File {
  std::string path;
  std::string text;
};

class FindReferencesTest : public ::testing::Test {
 protected:
  fs::path project() const { return home_.path() / "project"; }

  // Adds or overwrites files but removes none, so leftovers of an earlier write are searched as
  // well.
  void write(const std::vector<File>& files) const {
    for (const File& f : files) home_.write("project/" + f.path, f.text);
  }

  kernel::ToolResult run(std::string_view arguments) const {
    kernel::ToolContext context;
    context.working_dir = project();
    return FindReferencesTool().execute(arguments, context);
  }

  TempDir home_;
  ScopedEnv set_home_{"HOME", home_.path().string()};
  ScopedEnv no_xdg_{"XDG_CONFIG_HOME", std::nullopt};
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

TEST_F(FindReferencesTest, MatchesWholeWordsOnly) {
  struct Case {
    std::string_view name;
    std::string line;
    bool matches;
  };
  // Letters outside ASCII count as part of a word, so the bytes of an accented or Chinese letter
  // next to the name rule it out just as a plain letter does. In the last row the two glued copies
  // are rejected and the search goes on along the line to the third.
  const Case cases[] = {
      {"followed by a parenthesis", "render(x);", true},
      {"followed by a dot", "render.call()", true},
      {"after a dot", "self.render", true},
      {"at the very start and end", "render", true},
      {"followed by a letter", "renderer()", false},
      {"preceded by a digit", "2render", false},
      {"preceded by an underscore", "_render", false},
      {"in another letter case", "Render()", false},
      {"after an accented letter", "\xC3\xA9render", false},
      {"before a non-Latin letter", "render\xE4\xB8\xAD", false},
      {"glued twice, then alone", "renderrender render", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write({{"a.txt", "x\n" + c.line + "\n"}});
    const kernel::ToolResult result = run(R"({"symbol":"render"})");
    EXPECT_FALSE(result.is_error);
    // The second dot in "found in .." is the full stop after the path ".".
    EXPECT_EQ(result.output,
              c.matches ? "References for 'render' in .:\n\nUSAGES (1):\n  a.txt:2: " + c.line
                        : std::string("No references to 'render' found in .."));
  }
}

TEST_F(FindReferencesTest, ShowsEachMatchingLineOnceTrimmedAndCut) {
  // It stays whole, as exactly 300 characters are allowed; one more x makes 301 and brings the cut
  // and the ellipsis.
  const std::string long_line = repeat("a", 296) + " f()";  // 300 characters
  write({{"src/a.py", "def f():\r\n    return f(f(1))\r\n\t  f  \t\n" + long_line + "\n" +
                          long_line + "x\n\xC3\xA9" + repeat("b", 298) + " f\n"}});
  const kernel::ToolResult result = run(R"({"symbol":"f","path":"src"})");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.output, "References for 'f' in src:\n\nUSAGES (6):\n"
                           "  a.py:1: def f():\n"
                           "  a.py:2: return f(f(1))\n"
                           "  a.py:3: f\n"
                           "  a.py:4: " +
                               long_line + "\n  a.py:5: " + long_line.substr(0, 300) +
                               "\xE2\x80\xA6\n  a.py:6: \xC3\xA9" + repeat("b", 298) + " " +
                               "\xE2\x80\xA6");
}

TEST_F(FindReferencesTest, CapsTheAnswerAtTwoHundredEntries) {
  struct Case {
    std::size_t lines;
    std::size_t shown;
    bool capped;
  };
  // The note appears as soon as the cap is reached, not only when it is passed: exactly 200 lines
  // already carry it, 199 do not.
  for (const Case c : {Case{199, 199, false}, Case{200, 200, true}, Case{450, 200, true}}) {
    SCOPED_TRACE(c.lines);
    fs::remove_all(project());
    // Spread over files, so the cap also ends the walk between files.
    std::vector<File> files;
    // Each file takes up to 50 lines, so 199 lines make three full files and one of 49, and 450
    // make nine.
    for (std::size_t i = 0; i < c.lines; i += 50) {
      files.push_back({"f" + std::to_string(i / 50) + ".txt",
                       repeat("use(x)\n", std::min<std::size_t>(50, c.lines - i))});
    }
    write(files);
    const kernel::ToolResult result = run(R"({"symbol":"use"})");
    const std::string head = "USAGES (" + std::to_string(c.shown) + "):\n";
    EXPECT_NE(result.output.find(head), std::string::npos) << result.output.substr(0, 80);
    EXPECT_EQ(result.output.ends_with("\n\n[Results capped at 200 matches]"), c.capped);
  }
}

TEST_F(FindReferencesTest, SkipsFilesOverTheSizeCapAndSaysSo) {
  // The big file has 5 + 64 = 69 bytes against a cap of 32. Its own match is not counted, only the
  // file is mentioned.
  write({{"small.txt", "go()\n"}, {"big.txt", "go()\n" + repeat("x", 64)}});
  ReferenceLimits limits;
  limits.max_file_bytes = 32;
  limits.threads = 1;
  const std::string shown = find_references(project(), ".", "go", limits, CancellationToken());
  EXPECT_EQ(shown, "References for 'go' in .:\n\nUSAGES (1):\n  small.txt:1: go()\n\n"
                   "[Skipped 1 file larger than 32 bytes]");
}

TEST_F(FindReferencesTest, FollowsTheWalkAndTheRoot) {
  fs::create_directories(project());
  const auto git = kelvane::testing::find_program("git");
  ASSERT_TRUE(git);
  // Makes the project a git repository, the place where a .gitignore has its meaning.
  ASSERT_EQ(kelvane::testing::run_program({git->string(), "init", "-q", "."},
                                          kelvane::testing::oracle_env(home_.path()), "", project())
                .exit_code,
            0);
  // All five files but .gitignore contain the word, and only src/a.rs may be found: the others are
  // hidden, ignored by the gen/ rule, or not valid UTF-8.
  write({{"src/a.rs", "fn go() {}\n"},
         {".hidden/b.rs", "go();\n"},
         {"gen/c.rs", "go();\n"},
         {".gitignore", "gen/\n"},
         {"latin1.txt", "go \xE9\n"}});
  struct Case {
    std::string_view name;
    std::string arguments;
    std::string output;
    bool is_error = false;
  };
  // The heading repeats the path as it was given, even when it is empty and the working directory
  // is searched. Entries are named relative to the searched path, so when that is the file itself
  // nothing is left before ":1:".
  const Case cases[] = {
      {"the working directory", R"({"symbol":"go"})",
       "References for 'go' in .:\n\nUSAGES (1):\n  src/a.rs:1: fn go() {}"},
      {"an empty path", R"({"symbol":"go","path":""})",
       "References for 'go' in :\n\nUSAGES (1):\n  src/a.rs:1: fn go() {}"},
      {"one file", R"({"symbol":"go","path":"src/a.rs"})",
       "References for 'go' in src/a.rs:\n\nUSAGES (1):\n  :1: fn go() {}"},
      // The space is kept, so the letter before it makes the only candidate no whole word.
      {"a leading space is searched", R"({"symbol":" go"})", "No references to ' go' found in .."},
      {"a missing path", R"({"symbol":"go","path":"nope"})",
       "find_references: path not found: " + (project() / "nope").string(), true},
      {"only spaces", R"({"symbol":"   "})", "find_references: symbol must not be empty.", true},
      {"no symbol", R"({"path":"src"})",
       "find_references: invalid arguments: missing field `symbol` at $. Expected "
       R"({"symbol":"<name>"}.)",
       true},
      {"a path that is not text", R"({"symbol":"go","path":3})", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kernel::ToolResult result = run(c.arguments);
    // An empty expected output marks the row where only the start of the message is checked, not
    // the detail after it.
    if (c.output.empty()) {
      EXPECT_TRUE(result.output.starts_with("find_references: invalid arguments: "));
    } else {
      EXPECT_EQ(result.output, c.output);
    }
    EXPECT_EQ(result.is_error, c.is_error);
  }
}

}  // namespace
}  // namespace vintrel::tools
