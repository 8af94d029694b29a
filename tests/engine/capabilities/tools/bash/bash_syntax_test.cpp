/*
 * Checks parse_bash, which turns shell text into a tree-sitter tree: that the grammar fits the
 * runtime, that nodes map back to their text, that broken input is marked, and that parsing works
 * on more than one thread.
 */
#include "engine/capabilities/tools/bash/bash_syntax.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace vintrel::tools::bash {
namespace {

TEST(ParseBash, TheGrammarIsOfAVersionTheRuntimeLoads) {
  // The tree-sitter runtime refuses a language whose version is outside this range, and then
  // nothing could be parsed.
  const std::uint32_t version = ts_language_version(bash_language());
  EXPECT_GE(version, static_cast<std::uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
  EXPECT_LE(version, static_cast<std::uint32_t>(TREE_SITTER_LANGUAGE_VERSION));
}

TEST(ParseBash, GivesTheTreeOfTheText) {
  const auto tree = parse_bash("cat a.txt | wc -l");
  ASSERT_TRUE(tree.has_value());
  const TSNode root = tree->root();
  EXPECT_STREQ(ts_node_type(root), "program");
  EXPECT_FALSE(ts_node_has_error(root));
  // The walk goes down from program to pipeline to the first command, whose first named child is
  // the command name, "cat".
  const TSNode pipeline = ts_node_named_child(root, 0);
  EXPECT_STREQ(ts_node_type(pipeline), "pipeline");
  EXPECT_EQ(tree->text_of(pipeline), "cat a.txt | wc -l");
  const TSNode first = ts_node_named_child(pipeline, 0);
  EXPECT_STREQ(ts_node_type(first), "command");
  EXPECT_EQ(tree->text_of(ts_node_named_child(first, 0)), "cat");
}

TEST(ParseBash, MarksSyntaxErrorsInTheTree) {
  // Broken text still yields a tree, so a caller must ask ts_node_has_error; a present value does
  // not mean valid syntax.
  for (const std::string text : {"if then fi (", "echo 'open", "a && && b"}) {
    SCOPED_TRACE(text);
    const auto tree = parse_bash(text);
    ASSERT_TRUE(tree.has_value());
    EXPECT_TRUE(ts_node_has_error(tree->root()));
  }
}

TEST(ParseBash, ParsesOnEveryThreadWithItsOwnParser) {
  // A second thread creates its own parser; both go on parsing afterwards.
  ASSERT_TRUE(parse_bash("ls").has_value());
  bool parsed_there = false;
  // Joined at once, so `parsed_there` is read after the thread has ended, and the parse below runs
  // after that too.
  std::thread([&] { parsed_there = parse_bash("echo hi > /dev/null").has_value(); }).join();
  EXPECT_TRUE(parsed_there);
  const auto again = parse_bash("pwd");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text(), "pwd");
}

}  // namespace
}  // namespace vintrel::tools::bash
