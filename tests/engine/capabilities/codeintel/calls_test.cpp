// Call sites of every language that has a calls query, attributed to the functions around them.
#include "engine/capabilities/codeintel/calls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/codeintel/syntax.h"

namespace vintrel::codeintel {
namespace {

struct Call {
  std::string_view caller;
  std::string_view callee;
  std::uint32_t caller_line;
  std::uint32_t line;
};

// Runs the three steps in the order they depend on each other: the tree feeds the symbols, and
// both feed extract_calls. A failed step is recorded with ADD_FAILURE because gtest's ASSERT
// macros cannot return from a function that yields a value. Without that record, the empty result
// would look like a pass in the cases that expect no calls.
std::vector<RawCall> calls_of(Lang lang, std::string_view text) {
  const std::optional<SyntaxTree> tree = parse_source(lang, text);
  if (!tree) {
    ADD_FAILURE() << "no parse";
    return {};
  }
  const std::optional<std::vector<Symbol>> symbols = extract_symbols(lang, *tree, text);
  if (!symbols) {
    ADD_FAILURE() << "no symbols";
    return {};
  }
  return extract_calls(lang, *tree, text, *symbols);
}

TEST(ExtractCallsTest, EachLanguageYieldsItsCallSites) {
  struct Case {
    std::string_view name;
    Lang lang;
    std::string_view text;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"Rust: plain, path and method calls; no macros",
       Lang::Rust,
       "fn main() {\n    foo();\n    a::b::foo();\n    x.foo();\n    println!(\"{}\", 1);\n}\n",
       {{"main", "foo", 1, 2}, {"main", "foo", 1, 3}, {"main", "foo", 1, 4}}},
      {"Python: names and attributes; module-level calls own nothing",
       Lang::Python,
       "setup()\n\ndef run(o):\n    helper()\n    o.save()\n",
       {{"run", "helper", 3, 4}, {"run", "save", 3, 5}}},
      {"JavaScript: calls and member calls, not new",
       Lang::JavaScript,
       "function main() {\n  go();\n  api.fetch();\n  new Thing();\n}\n",
       {{"main", "go", 1, 2}, {"main", "fetch", 1, 3}}},
      {"TypeScript: a method owns its calls",
       Lang::TypeScript,
       "class A {\n  run(): void {\n    this.stop();\n  }\n}\n",
       {{"run", "stop", 2, 3}}},
      {"TSX: calls inside markup",
       Lang::Tsx,
       "function View() {\n  return <div>{format(1)}</div>;\n}\n",
       {{"View", "format", 1, 2}}},
      {"Go: functions and selectors",
       Lang::Go,
       "package p\n\nfunc main() {\n\tfmt.Println(1)\n\trun()\n}\n",
       {{"main", "Println", 3, 4}, {"main", "run", 3, 5}}},
      {"Java: methods and constructors; a constructor owns nothing",
       Lang::Java,
       "class A {\n  A() { init(); }\n  void run() {\n    helper();\n    new Thing();\n  }\n}\n",
       {{"run", "helper", 3, 4}, {"run", "Thing", 3, 5}}},
      {"Kotlin: direct and member calls",
       Lang::Kotlin,
       "fun main() {\n    val s = Square(1.0)\n    s.area()\n}\n",
       {{"main", "Square", 1, 2}, {"main", "area", 1, 3}}},
      {"the innermost function owns a call",
       Lang::Python,
       "def outer():\n    def inner():\n        deep()\n    shallow()\n",
       {{"inner", "deep", 2, 3}, {"outer", "shallow", 1, 4}}},
      {"a direct recursive call is dropped",
       Lang::Rust,
       "fn fact(n: u64) -> u64 {\n    if n == 0 { 1 } else { n * fact(n - 1) }\n}\n",
       {}},
      {"C has no calls query", Lang::C, "int main(void) { return f(); }\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::vector<RawCall> got = calls_of(c.lang, c.text);
    // Asserted because the loop indexes both lists by the same i, so a shorter expected list would
    // be read past its end. A mismatch ends the whole test, and the later cases do not run.
    ASSERT_EQ(got.size(), c.calls.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].caller, c.calls[i].caller);
      EXPECT_EQ(got[i].callee, c.calls[i].callee);
      EXPECT_EQ(got[i].caller_line, c.calls[i].caller_line);
      EXPECT_EQ(got[i].line, c.calls[i].line);
    }
  }
}

}  // namespace
}  // namespace vintrel::codeintel
