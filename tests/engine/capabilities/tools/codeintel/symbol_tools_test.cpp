// list_symbols and read_symbol on small projects in a temporary folder.
#include "engine/capabilities/tools/codeintel/symbol_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// The expected texts quote line numbers from this source: the struct on 1-3, the impl on 5-7 with
// get on 6, and one on 9. A line added here shifts them. Foo appears twice on purpose, once as a
// struct and once as an impl.
constexpr std::string_view kRust =
    "struct Foo {\n    x: u32,\n}\n\nimpl Foo {\n    fn get(&self) -> u32 { self.x }\n}\n\n"
    "fn one() {}\n";

class SymbolToolsTest : public ::testing::Test {
 protected:
  SymbolToolsTest() {
    dir_.write("project/src/lib.rs", kRust);
    dir_.write("project/README.md", "# hello\n");
    // A language with a grammar but nothing to list, which must be told apart from README.md, for
    // which there is no grammar.
    dir_.write("project/notes.py", "# only a comment\n# and another\n");
    // The function before the bad bytes is valid C, so the test shows that the whole file is
    // refused instead of listing what could still be parsed.
    dir_.write("project/bad.c", "int f(void) { return 0; }\n\xFF\xFE\n");
    dir_.write("project/crlf.py", "def f():\r\n    return 1\r\n");
    // The name passes for Rust source, so the failure comes only when the tool tries to read it.
    fs::create_directories(project() / "src" / "dir.rs");
  }

  fs::path project() const { return dir_.path() / "project"; }

  // Takes the tool by reference, so one instance can serve a whole table of rows while each call
  // gets its own context.
  kernel::ToolResult run(kernel::Tool& tool, std::string_view arguments) const {
    kernel::ToolContext context;
    context.working_dir = project();
    return tool.execute(arguments, context);
  }

  // Declared before home_, whose initializer needs the path. HOME points here so that the
  // "~/project" row finds the project.
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
};

// One call to the tool that the test has chosen. An empty output has a special meaning in the
// list_symbols test: only the start and the end of the answer are checked.
struct SymbolCase {
  std::string_view name;
  std::string arguments;
  std::string output;
  bool is_error = false;
};

// A file without a grammar or without symbols is a normal answer, not an error. Failures to find
// or read a file are errors.
TEST_F(SymbolToolsTest, ListSymbolsAnswersEveryPath) {
  // Messages about a file that was not found repeat the path as it was given, but a failure while
  // reading shows the resolved absolute path, so these rows have to build it.
  const std::string resolved = (project() / "bad.c").string();
  const SymbolCase cases[] = {
      {"a Rust file", R"({"file_path":"src/lib.rs"})",
       "Symbols in src/lib.rs (4 total):\n\n"
       "     1-   3  Foo  (struct_item)\n"
       "     5-   7  Foo  (impl_item)\n"
       "     6-   6  get  (function_item)\n"
       "     9-   9  one  (function_item)\n"
       "\n[Use read_symbol to read any symbol's full source.]"},
      {"positional arguments", R"(["~/project/notes.py"])",
       "No symbols found in ~/project/notes.py"},
      {"a file of no language", R"({"file_path":"README.md"})",
       "no symbol index for README.md \xE2\x80\x94 no tree-sitter grammar is bundled for this file "
       "type. Read it with read_file instead."},
      {"a missing file", R"({"file_path":"src/nope.rs"})",
       "list_symbols: cannot read src/nope.rs: file not found", true},
      {"a directory without a language", R"({"file_path":"src"})",
       "list_symbols: cannot read src: file not found", true},
      {"a directory named like a source file", R"({"file_path":"src/dir.rs"})",
       "list_symbols: cannot read " + (project() / "src/dir.rs").string() + ": Is a directory",
       true},
      {"a file that is not UTF-8", R"({"file_path":"bad.c"})",
       "list_symbols: cannot read " + resolved + ": stream did not contain valid UTF-8", true},
      {"no file_path", R"({"path":"src/lib.rs"})",
       "list_symbols: invalid arguments: missing field `file_path` at $. Expected "
       R"({"file_path":"<path>"}.)",
       true},
      {"not JSON", "{", "", true},
  };
  ListSymbolsTool tool;
  for (const SymbolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const kernel::ToolResult result = run(tool, c.arguments);
    // The parser's own description of the broken JSON is left open. The prefix and the closing
    // usage hint around it are fixed.
    if (c.output.empty()) {
      EXPECT_TRUE(result.output.starts_with("list_symbols: invalid arguments: ")) << result.output;
      EXPECT_TRUE(result.output.ends_with(R"(. Expected {"file_path":"<path>"}.)"));
    } else {
      EXPECT_EQ(result.output, c.output);
    }
    EXPECT_EQ(result.is_error, c.is_error);
  }
}

TEST_F(SymbolToolsTest, ReadSymbolAnswersEveryPath) {
  const SymbolCase cases[] = {
      {"the first of two of one name", R"({"file_path":"src/lib.rs","symbol":"Foo"})",
       "Foo (struct_item) [lines 1-3]:\n   1| struct Foo {\n   2|     x: u32,\n   3| }\n"},
      {"a one-line function", R"({"file_path":"src/lib.rs","symbol":"get"})",
       "get (function_item) [lines 6-6]:\n   6|     fn get(&self) -> u32 { self.x }\n"},
      {"Windows line endings", R"(["crlf.py","f"])",
       "f (function_definition) [lines 1-2]:\n   1| def f():\n   2|     return 1\n"},
      {"a misspelt name", R"({"file_path":"src/lib.rs","symbol":"foo"})",
       "read_symbol: symbol 'foo' not found in src/lib.rs.\nAvailable symbols: Foo, Foo, get, one",
       true},
      {"a file without symbols", R"({"file_path":"notes.py","symbol":"x"})",
       "read_symbol: symbol 'x' not found in notes.py.\nAvailable symbols: (none)", true},
      {"a file of no language", R"({"file_path":"README.md","symbol":"x"})",
       "no symbol index for README.md \xE2\x80\x94 no tree-sitter grammar is bundled for this file "
       "type. Read it with read_file instead."},
      {"a missing file", R"({"file_path":"gone.rs","symbol":"x"})",
       "read_symbol: cannot read gone.rs: file not found", true},
      {"no symbol", R"({"file_path":"src/lib.rs"})",
       "read_symbol: invalid arguments: missing field `symbol` at $. Expected "
       R"({"file_path":"<path>","symbol":"<name>"}.)",
       true},
  };
  // The numbers in the output are those of the file, so get starts at 6 and not at 1, and its
  // indentation is kept. For crlf.py the carriage returns are gone from the printed lines.
  ReadSymbolTool tool;
  for (const SymbolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const kernel::ToolResult result = run(tool, c.arguments);
    // Unlike the list_symbols test, this one compares the full text in every row, so an empty
    // output here would mean an empty answer.
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.is_error, c.is_error);
  }
}

// Compares the complete JSON text, so a change of wording, key order or required fields shows up
// here.
TEST_F(SymbolToolsTest, SchemasSerializeAsTheModelSeesThem) {
  ListSymbolsTool list;
  ReadSymbolTool read;
  // The raw strings use the delimiter j because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(list.parameters_schema().dump(),
            R"j({"properties":{"file_path":{"description":"Path to the source file (absolute, or )j"
            R"j(relative to the working directory)","type":"string"}},"required":["file_path"],)j"
            R"j("type":"object"})j");
  EXPECT_EQ(read.parameters_schema().dump(),
            R"j({"properties":{"file_path":{"description":"Path to the source file (absolute, or )j"
            R"j(relative to the working directory)","type":"string"},"symbol":{"description":)j"
            R"j("Name of the symbol to read","type":"string"}},"required":["file_path","symbol"],)j"
            R"j("type":"object"})j");
}

}  // namespace
}  // namespace vintrel::tools
