/*
 * Pins down the helpers that cut a shell command line into segments, background pieces and words,
 * and that find the command word behind wrappers. Each helper is called on its own with literal
 * input, so command_word_index, for one, gets words that are already split. Quoting runs through
 * the tables: a separator, ampersand or blank inside quotes must not cut.
 */
#include "engine/capabilities/tools/bash/command_split.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vintrel::tools::bash {
namespace {

using Words = std::vector<std::string>;

TEST(JoinContinuationsTest, RemovesBackslashNewlinesAndTrims) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Only the backslash and the line break vanish; the blanks on both sides stay, hence two spaces
  // in "rm a  b". In the row with two backslashes, the second goes with the line feed and the
  // first remains.
  const Case cases[] = {
      {"rm a \\\n b", "rm a  b"},
      {"rm a \\\r\n b", "rm a  b"},
      {"  echo x  \n", "echo x"},
      {"echo a\\b", "echo a\\b"},
      {"echo \\\\\nx", "echo \\x"},  // a backslash before a line feed always joins
      {"", ""},
  };
  // EXPECT lets the loop go on after a failing row, and the trace tells which row failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(join_continuations(c.input), c.expected);
  }
}

// One line and the pieces a cutting function gives for it.
struct CutCase {
  std::string_view name;
  std::string_view input;
  Words expected;
};

TEST(SplitSegmentsTest, CutsAtSeparatorsOutsideQuotes) {
  // Pieces are raw text, with quotes and surrounding blanks kept: "a && b || c" gives "a ", " b ",
  // " c". N separators give N + 1 pieces, so an empty line is one empty piece. In ">|" the bar is
  // dropped but does not cut, because it belongs to the redirection.
  const CutCase cases[] = {
      {"plain", "ls -l", {"ls -l"}},
      {"empty", "", {""}},
      {"semicolon and newline", "a;b\nc", {"a", "b", "c"}},
      {"and and or", "a && b || c", {"a ", " b ", " c"}},
      {"single ampersand kept", "a & b", {"a & b"}},
      {"pipe", "ls | grep x", {"ls ", " grep x"}},
      {"clobber redirection stays", "echo x >| f; ls", {"echo x > f", " ls"}},
      {"clobber after blank", "echo x > | f", {"echo x >  f"}},
      {"quotes protect", "echo 'a;b' \"c&&d\" x", {"echo 'a;b' \"c&&d\" x"}},
      {"escaped quote in double quotes", R"(echo "a\"; b" ; c)", {R"(echo "a\"; b" )", " c"}},
      {"backslash escapes separator", R"(echo a\;b)", {R"(echo a\;b)"}},
      {"trailing backslash", "echo \\", {"echo \\"}},
      {"unclosed quote runs to the end", "echo 'a; b", {"echo 'a; b"}},
      {"trailing separator gives empty segment", "ls;", {"ls", ""}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_segments(c.input), c.expected);
  }
}

TEST(SplitBackgroundTest, CutsWhereACommandGoesToTheBackground) {
  // An ampersand cuts only when it stands alone: one next to another "&", or part of ">&", "<&",
  // "&>" or "|&", stays. A trailing one leaves an empty last piece.
  const CutCase cases[] = {
      {"plain", "ls -l", {"ls -l"}},
      {"background then another", "sleep 1 & rm -rf src", {"sleep 1 ", " rm -rf src"}},
      {"glued", "true&rm x", {"true", "rm x"}},
      {"trailing", "npm run dev &", {"npm run dev ", ""}},
      {"and-and stays", "a && b", {"a && b"}},
      {"descriptor duplication stays", "make 2>&1", {"make 2>&1"}},
      {"input duplication stays", "cat <&3", {"cat <&3"}},
      {"both outputs stay", "make &> log", {"make &> log"}},
      {"pipe of both outputs stays", "make |& tee log", {"make |& tee log"}},
      {"quoted", "echo 'a & b' \"c&d\"", {"echo 'a & b' \"c&d\""}},
      {"escaped", "echo a\\&b", {"echo a\\&b"}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_background(c.input), c.expected);
  }
}

TEST(ShellWordsTest, SplitsWordsAndRedirections) {
  struct Case {
    std::string_view name;
    std::string_view input;
    Words expected;
  };
  const Case cases[] = {
      {"blanks", "  rm  -rf\tx ", {"rm", "-rf", "x"}},
      {"quotes kept", "echo 'a b' \"c d\"", {"echo", "'a b'", "\"c d\""}},
      {"backslash outside quotes", R"(\rm a\ b)", {"rm", "a b"}},
      {"backslash inside double quotes kept", R"(echo "a\"b")", {"echo", R"("a\"b")"}},
      {"final backslash kept", "echo \\", {"echo", "\\"}},
      {"redirection words", "echo hi>out.txt", {"echo", "hi", ">", "out.txt"}},
      {"append", "cat a >>log", {"cat", "a", ">>", "log"}},
      {"descriptor number dropped",
       "echo hi > out.txt 2>&1",
       {"echo", "hi", ">", "out.txt", ">", "&1"}},
      {"input redirection", "sort <in", {"sort", "<", "in"}},
      {"digits after letters are a word", "echo a2>f", {"echo", "a2", ">", "f"}},
      {"unicode blank", "rm\u3000x", {"rm", "x"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell_words(c.input), c.expected);
  }
}

TEST(UnquoteTest, RemovesOneMatchingPair) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // A pair needs the same mark at both ends and at least two characters, so a lone quote is
  // returned as it is. Marks further inside are not looked at.
  const Case cases[] = {
      {"'a b'", "a b"}, {"\"x\"", "x"}, {"'x\"", "'x\""}, {"'", "'"},
      {"''", ""},       {"x", "x"},     {"'a'b'", "a'b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(unquote(c.input), c.expected);
  }
}

TEST(BareCommandWordTest, UnquotesTakesLastComponentAndDropsBackslashes) {
  EXPECT_EQ(bare_command_word("'/bin/rm'"), "rm");
  EXPECT_EQ(bare_command_word("/usr/bin/env"), "env");
  EXPECT_EQ(bare_command_word("\\\\rm"), "rm");
  EXPECT_EQ(bare_command_word("dir/"), "");
  EXPECT_TRUE(is_dynamic("$F"));
  EXPECT_TRUE(is_dynamic("`pwd`/x"));
  EXPECT_FALSE(is_dynamic("a/b"));
}

TEST(CommandWordIndexTest, SkipsAssignmentsOptionsAndWrappers) {
  struct Case {
    std::string_view name;
    Words words;
    // No value means that no command was found, which index 0 could not express.
    std::optional<std::size_t> expected;
  };
  // Options that take a value use up two words unless it is attached: "-u root" against "-uroot".
  // timeout and chroot also own one operand. With "timeout -s KILL 10 rm f", words 0 to 3 belong
  // to timeout, so the answer is 4.
  const Case cases[] = {
      {"plain", {"rm", "f"}, 0},
      {"assignment", {"FOO=1", "rm", "f"}, 1},
      {"sudo", {"sudo", "rm", "f"}, 1},
      {"timeout duration", {"timeout", "10", "rm", "f"}, 2},
      {"timeout with signal option", {"timeout", "-s", "KILL", "10", "rm", "f"}, 4},
      {"sudo user option", {"sudo", "-u", "root", "rm", "f"}, 3},
      {"sudo attached user", {"sudo", "-uroot", "rm", "f"}, 2},
      {"stdbuf attached mode", {"stdbuf", "-oL", "rm", "f"}, 2},
      {"ionice class", {"ionice", "-c", "3", "rm", "f"}, 3},
      {"ionice alone", {"ionice", "rm", "f"}, 1},
      {"nice adjustment", {"nice", "-n", "10", "rm"}, 3},
      {"nohup", {"nohup", "rm", "f"}, 1},
      {"nested wrappers", {"sudo", "-E", "nice", "timeout", "5", "env", "A=1", "rm"}, 7},
      {"env assignments", {"env", "-i", "PATH=/bin", "rm", "f"}, 3},
      {"chroot new root", {"chroot", "/mnt", "rm", "f"}, 2},
      {"double dash", {"sudo", "--", "rm"}, 2},
      {"exec", {"exec", "-a", "name", "rm", "f"}, 3},
      {"quoted wrapper", {"'sudo'", "rm"}, 1},
      {"wrapper only", {"timeout", "10"}, std::nullopt},
      {"options only", {"-x", "A=1"}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_word_index(c.words), c.expected);
  }
}

TEST(WhiteSpaceWordsTest, SplitsAtUnicodeWhiteSpace) {
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(white_space_words("  a\tb\u00A0c\u2003d\u3000e\n"), (Views{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(white_space_words("\u00E9t\u00E9"), (Views{"\u00E9t\u00E9"}));
  EXPECT_EQ(white_space_words(""), Views{});
  // The result is the blank's length in bytes, 0 if there is none. U+2028 and U+2030 both take
  // three bytes and share the first two, so the last byte decides.
  EXPECT_EQ(white_space_at("\u2028", 0), 3u);
  EXPECT_EQ(white_space_at("\u2030", 0), 0u);
}

}  // namespace
}  // namespace vintrel::tools::bash
