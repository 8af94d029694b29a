/*
 * Pins down git's wildcard and ignore rules with tables of pattern, path and expected answer.
 * wildmatch is tested alone first, then through Gitignore, which parses a rule text and answers
 * Ignore, Whitelist or None for a path. One table runs both on the same patterns, so that a rule
 * and the bare matcher cannot come to disagree. The rest covers when the full path is needed and
 * what is read from disk.
 */
#include "engine/capabilities/search/ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace vintrel::search::ignore {
namespace {

TEST(WildmatchTest, FollowsGitWildcardRules) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    // With true, wildcards stop at a slash: "*" does not match "a/b". With false the slash is an
    // ordinary character and it does.
    bool pathname;
    bool expected;
  };
  const Case cases[] = {
      {"foo", "foo", true, true},
      {"foo", "foobar", true, false},
      {"f*o", "fxxo", true, true},
      {"*", "a/b", true, false},
      {"*", "a/b", false, true},
      {"a/*", "a/b", true, true},
      {"a/*", "a/b/c", true, false},
      {"a/**", "a/b/c", true, true},
      {"a/**", "a", true, false},
      {"**/b", "b", true, true},
      {"**/b", "x/y/b", true, true},
      {"**/b", "x/yb", true, false},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a/**/b", "a/xb", true, false},
      {"a**b", "axyb", true, true},  // not a whole component: an ordinary star
      {"a**b", "ax/yb", true, false},
      {"**", "a/b/c", true, true},
      {"?", "/", true, false},
      {"?x", "ax", true, true},
      {"[abc]", "b", true, true},
      {"[!abc]", "d", true, true},
      {"[^abc]", "a", true, false},
      {"[a-c]x", "bx", true, true},
      {"[a-c]x", "dx", true, false},
      {"[]]", "]", true, true},
      {"[!]]", "a", true, true},
      {"[a-]", "-", true, true},
      {"a[/]b", "a/b", true, false},
      {"[[:digit:]]", "5", true, true},
      {"[[:alpha:]]", "5", true, false},
      {"[[:bogus:]]", "a", true, false},
      {"[a", "a", true, false},
      {"\\*", "*", true, true},
      {"\\*", "a", true, false},
      {"*.c", "x.c", true, true},
      {"*.c", "dir/x.c", true, false},
      {"foo/*/bar", "foo/x/bar", true, true},
      {"foo/*/bar", "foo/x/y/bar", true, false},
      {"foo/*", "foo/", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + std::string(c.text));
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.expected);
  }
}

// The text has no "b", so each pattern must fail. A matcher that retries every way of sharing 200
// letters among the stars would practically never finish; the test has no time limit of its own,
// so such a matcher would show up as a hang.
TEST(WildmatchTest, ManyStarsFailFastOnLongText) {
  const std::string text(200, 'a');
  EXPECT_FALSE(wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text, true));
  EXPECT_FALSE(wildmatch("**/*a*a*a*a*a*a*a*a*a*a*/b", text + "/" + text, true));
}

TEST(GitignoreTest, LastMatchingPatternDecides) {
  struct Case {
    std::string_view name;
    std::string_view rules;
    std::string_view path;
    // Whether the path is a directory comes from the caller, as the path itself carries no
    // trailing slash. A rule such as "build/" applies only when this is true.
    bool is_dir;
    // Whitelist means that the deciding rule was a negated one, and None that no rule applied. The
    // two are kept apart.
    Match expected;
  };
  // The last rule that applies wins, whatever came before. For the file "x" and the rules "x",
  // "!x", "x/", the third is for directories only and is skipped, so the second decides and the
  // answer is Whitelist. Anchoring matters in the same way: after "!*", the rule "/top" turns
  // "top" into Ignore but leaves "a/top" to the negation.
  const Case cases[] = {
      {"suffix at any depth", "*.o", "a/b.o", false, Match::Ignore},
      {"negation", "*.o\n!keep.o", "x/keep.o", false, Match::Whitelist},
      {"directory only, directory", "build/", "build", true, Match::Ignore},
      {"directory only, file", "build/", "build", false, Match::None},
      {"leading slash anchors", "/root.txt", "root.txt", false, Match::Ignore},
      {"leading slash anchors, deeper", "/root.txt", "sub/root.txt", false, Match::None},
      {"middle slash anchors", "doc/*.txt", "doc/a.txt", false, Match::Ignore},
      {"middle slash, deeper", "doc/*.txt", "doc/x/a.txt", false, Match::None},
      {"middle slash, elsewhere", "doc/*.txt", "x/doc/a.txt", false, Match::None},
      {"comments and blanks", "# comment\n\n   \n", "# comment", false, Match::None},
      {"escaped hash", "\\#hash", "#hash", false, Match::Ignore},
      {"escaped bang", "\\!bang", "!bang", false, Match::Ignore},
      {"trailing spaces trimmed", "trail   ", "trail", false, Match::Ignore},
      {"escaped trailing space kept", "trail\\ ", "trail ", false, Match::Ignore},
      {"escaped trailing space required", "trail\\ ", "trail", false, Match::None},
      {"carriage return", "crlf\r\nnext", "crlf", false, Match::Ignore},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "bom",
       "bom", false, Match::Ignore},
      {"leading double star", "**/logs", "a/b/logs", true, Match::Ignore},
      {"trailing double star", "logs/**", "logs/a/b", false, Match::Ignore},
      {"trailing double star, the directory", "logs/**", "logs", true, Match::None},
      {"middle double star, zero dirs", "a/**/z", "a/z", false, Match::Ignore},
      {"middle double star, many", "a/**/z", "a/b/c/z", false, Match::Ignore},
      {"later negation wins", "foo\n!foo", "foo", false, Match::Whitelist},
      {"later ignore wins", "!foo\nfoo", "foo", false, Match::Ignore},
      {"directory-only negation skipped for files", "foo\n!foo/", "foo", false, Match::Ignore},
      {"star", "*", "anything", false, Match::Ignore},
      {"lone slash", "/", "x", true, Match::None},
      {"lone bang", "!", "x", false, Match::None},
      {"no match", "*.o", "main.c", false, Match::None},
      // Rules of different kinds: the last of them still decides.
      {"name, then a suffix negation", "keep.o\n!*.o", "keep.o", false, Match::Whitelist},
      {"suffix negation, then the name", "!*.o\nkeep.o", "keep.o", false, Match::Ignore},
      {"glob after a name", "main.c\n!m*.c", "main.c", false, Match::Whitelist},
      {"anchored name after a glob", "!*\n/top", "top", false, Match::Ignore},
      {"anchored name elsewhere", "!*\n/top", "a/top", false, Match::Whitelist},
      {"two suffixes on the same byte", "*.o\n!*.so", "lib.so", false, Match::Whitelist},
      {"same suffix byte, other text", "*.o\n!*.so", "main.o", false, Match::Ignore},
      {"directory-only suffix skipped for files", "*.d\n!*.d/", "x.d", false, Match::Ignore},
      {"empty suffix after a name", "!x\n*", "x", false, Match::Ignore},
      {"name repeated", "x\n!x\nx/", "x", false, Match::Whitelist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Gitignore::parse(c.rules).matched(c.path, c.is_dir), c.expected);
  }
}

// A rule turns most paths away on the literal text around its wildcards before it runs the
// matcher; that shortcut must never turn away a path the matcher takes.
TEST(GitignoreTest, GlobRulesDecideAsTheMatcherDoes) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool ignored;
  };
  // Refused paths fail for different reasons. "x.asn2.c" already differs from "*.asn1.[ch]" in the
  // literal part, while "x.asn1.o" agrees there and fails only at the bracket. For "ab*ab" the
  // text "ab" has both the right start and the right end, but the pattern needs at least four
  // characters.
  const Case cases[] = {
      {"cscope.*", "cscope.out", true},
      {"cscope.*", "ncscope.out", false},
      {".*", ".config", true},
      {".*", "a.b", false},
      {"*.asn1.[ch]", "x.asn1.c", true},
      {"*.asn1.[ch]", "x.asn1.o", false},
      {"*.asn1.[ch]", "x.asn2.c", false},
      {"*.c.[012]*.*", "a.c.1x.y", true},
      {"*.c.[012]*.*", "a.c.3x.y", false},
      {"\\#*#", "#draft#", true},
      {"\\#*#", "#draft", false},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"[]x]y", "]y", true},
      {"[]x]y", "xy", true},
      {"[!a]b", "cb", true},
      {"[!a]b", "ab", false},
      {"x[[:digit:]]y", "x1y", true},
      {"x[[:digit:]]y", "xay", false},
      {"[a\\]]z", "]z", true},
      {"a[bc", "abc", false},  // never closed: matches nothing
      {"a?c", "abc", true},
      {"ab*ab", "ab", false},  // the head and the tail cannot share text
      {"ab*ab", "abab", true},
      {"/d/**/b", "d/b", true},
      {"/d/**/b", "d/x/y/b", true},
      {"**/b/**/c", "b/c", true},
      {"**/b/**/c", "x/b/y/c", true},
      {"**/b/**/c", "x/bc", false},
      {"/arch/*/include/generated", "arch/x86/include/generated", true},
      {"/arch/*/include/generated", "arch/x86/y/include/generated", false},
      {"doc/*.tx?", "doc/a.txt", true},
      {"doc/*.tx?", "doc/a.txt.gz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.path));
    const Gitignore rules = Gitignore::parse(c.pattern);
    // None and Whitelist both count as not ignored. No row is a negated rule: the "!" in "[!a]b"
    // is not the first character and belongs to the bracket.
    const bool ignored = rules.matched(c.path, /*is_dir=*/false) == Match::Ignore;
    EXPECT_EQ(ignored, c.ignored);
    // The paths of unanchored rules are single names, so the matcher sees the same subject.
    std::string_view pattern = c.pattern;
    if (pattern.starts_with('/')) pattern.remove_prefix(1);
    EXPECT_EQ(wildmatch(pattern, c.path, /*pathname=*/true), c.ignored);
  }
}

// The slash at the end of "build/" does not anchor the rule, so the last name of a path is enough
// for it. A slash at the start or in the middle does, and one such rule is enough for the whole
// set to need full paths.
TEST(GitignoreTest, KnowsWhetherTheWholePathIsNeeded) {
  EXPECT_TRUE(Gitignore().empty());
  EXPECT_FALSE(Gitignore::parse("*.o\nbuild/\n").needs_full_path());
  EXPECT_TRUE(Gitignore::parse("*.o\n/top\n").needs_full_path());
  EXPECT_TRUE(Gitignore::parse("doc/*.txt").needs_full_path());
}

TEST(GitignoreTest, ReadsOnlyRegularFiles) {
  const kelvane::testing::TempDir dir;
  const auto file = dir.write(".gitignore", "*.tmp\n");
  EXPECT_EQ(Gitignore::from_file(file).matched("a.tmp", false), Match::Ignore);
  // A missing file gives an empty set of rules, not an error.
  EXPECT_TRUE(Gitignore::from_file(dir.path() / "missing").empty());

  // A FIFO would block a plain open until a writer came; it is no ignore file.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing ever opens this FIFO for writing, so the call has to return without waiting for one.
  EXPECT_TRUE(Gitignore::from_file(fifo).empty());
}

}  // namespace
}  // namespace vintrel::search::ignore
