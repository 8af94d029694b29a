// Every grammar the engine ships loads on the one tree-sitter runtime and parses a small program
// of its language without an error node.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <memory>
#include <string_view>

#include "engine/capabilities/codeintel/grammars.h"

// C linkage is needed for the name to match the symbol of the grammar's C code; a mangled C++ name
// would not link.
extern "C" const TSLanguage* tree_sitter_bash();

namespace {

TEST(TreeSitterGrammarsTest, EveryGrammarLoadsAndParsesItsLanguage) {
  struct Case {
    std::string_view name;
    const TSLanguage* language;
    std::string_view program;
  };
  // Several samples use syntax special to their row, such as JSX for tsx, a type annotation for
  // typescript and a template for cpp, so a grammar listed under the wrong name is likely to show
  // up as a parse error.
  const Case cases[] = {
      {"bash", tree_sitter_bash(), "echo hi | wc -l\n"},
      {"c", tree_sitter_c(), "int main(void) { return 0; }\n"},
      {"c_sharp", tree_sitter_c_sharp(), "class A { void M() { } }\n"},
      {"cpp", tree_sitter_cpp(), "template <class T> struct S { T t; };\n"},
      {"go", tree_sitter_go(), "package main\n\nfunc main() {}\n"},
      {"html", tree_sitter_html(), "<p class=\"x\">hi</p>\n"},
      {"java", tree_sitter_java(), "class A { void m() { } }\n"},
      {"javascript", tree_sitter_javascript(), "const f = (x) => x + 1;\n"},
      {"kotlin", tree_sitter_kotlin(), "fun main() { println(1) }\n"},
      {"php", tree_sitter_php(), "<?php echo 1; ?>\n"},
      {"python", tree_sitter_python(), "def f(x):\n    return x\n"},
      {"rust", tree_sitter_rust(), "fn main() { let x = 1; }\n"},
      {"tsx", tree_sitter_tsx(), "const a = <div>{1}</div>;\n"},
      {"typescript", tree_sitter_typescript(), "let x: number = 1;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime refuses a grammar whose ABI version is outside this range. Checking the number
    // first makes the failure show which bound was missed.
    const std::uint32_t version = ts_language_version(c.language);
    EXPECT_GE(version, static_cast<std::uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
    EXPECT_LE(version, static_cast<std::uint32_t>(TREE_SITTER_LANGUAGE_VERSION));
    // The deleters free these C objects even when an ASSERT below leaves the test early.
    const std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(),
                                                                        ts_parser_delete);
    ASSERT_TRUE(ts_parser_set_language(parser.get(), c.language));
    // The null argument means there is no earlier tree to reuse, so the whole text is parsed. The
    // length is passed because a string_view need not end in a NUL.
    const std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, c.program.data(),
                               static_cast<std::uint32_t>(c.program.size())),
        ts_tree_delete);
    ASSERT_NE(tree, nullptr);
    const TSNode root = ts_tree_root_node(tree.get());
    EXPECT_FALSE(ts_node_has_error(root));
    // A tree without errors could also be an empty one; a named child shows that the grammar
    // recognised something.
    EXPECT_GT(ts_node_named_child_count(root), 0u);
  }
}

}  // namespace
