/*
 * Checks glob patterns in two stages: compile either yields a matcher or an error text, and the
 * matcher then tests whole paths. The first table uses the default separator mode, where a single
 * wildcard stays inside one path component. The second repeats similar patterns with
 * Separator::Any, where wildcards may cross a slash. The last pins the exact error texts.
 */
#include "engine/capabilities/tools/glob_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vintrel::tools {
namespace {

TEST(GlobMatcher, MatchesWholePathsRelativeToTheBase) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", false},
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "src/deep/main.rs", true},
      {"src/**/*.ts", "src/a.ts", true},
      {"src/**/*.ts", "src/x/y/a.ts", true},
      {"src/**/*.ts", "lib/a.ts", false},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a?b", "a/b", false},
      {"[ab].c", "b.c", true},
      {"[!ab].c", "b.c", false},
      {"[!ab].c", "x.c", true},
      {"a[/]b", "a/b", false},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"x{a,}", "xa", true},
      {"x{a,}", "x", false},
      {"{src,lib}/**/*.{c,h}", "lib/x/y.h", true},
      {"{a,{b,c}}.txt", "c.txt", true},
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"*.RS", "a.rs", false},
      {"notes.txt", "notes.txt", true},
      {"{a,b", "a", false},  // not compiled: see the error table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + std::string(c.path));
    auto glob = GlobMatcher::compile(c.pattern);
    // A pattern that does not compile counts as matching nothing; the continue keeps the failed
    // result from being dereferenced.
    if (!glob) {
      EXPECT_FALSE(c.matches);
      continue;
    }
    EXPECT_EQ(glob->matches(c.path), c.matches);
  }
}

TEST(GlobMatcher, AnySeparatorLetsWildcardsCrossDirectories) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.rs", "src/main.rs", true},
      {"src/*.ts", "src/x/y/a.ts", true},
      {"src/**/*.ts", "src/a.ts", true},
      {"src/**/*.ts", "lib/src/a.ts", false},
      {"a?b", "a/b", true},
      {"a[/]b", "a/b", true},
      {"{src,lib}/*.{c,h}", "lib/x/y.h", true},
      {"*.RS", "a.rs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + std::string(c.path));
    auto glob = GlobMatcher::compile(c.pattern, GlobMatcher::Separator::Any);
    ASSERT_TRUE(glob);
    EXPECT_EQ(glob->matches(c.path), c.matches);
  }
}

TEST(GlobMatcher, RefusesMalformedPatterns) {
  struct Case {
    std::string_view pattern;
    std::string_view error;
  };
  // Thirteen groups of two alternatives multiply to 2^13 = 8192 patterns, over the limit of 4096
  // that twelve groups would exactly reach.
  const std::vector<Case> cases = {
      {"[", "unclosed character class; missing ']'"},
      {"a[bc", "unclosed character class; missing ']'"},
      {"{a,b", "unclosed alternate group; missing '}'"},
      {"a}", "unopened alternate group; missing '{'"},
      {"a\\", "dangling '\\'"},
      {"{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}{o,p}{q,r}{s,t}{u,v}{w,x}{y,z}",
       "the braces expand to more than 4096 patterns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto glob = GlobMatcher::compile(c.pattern);
    ASSERT_FALSE(glob);
    EXPECT_EQ(glob.error(), c.error);
  }
  // A "]" directly after "[" is a member of the class, so the second one closes it. An escaped
  // brace opens no group and needs no partner.
  EXPECT_TRUE(GlobMatcher::compile("[]]"));
  EXPECT_TRUE(GlobMatcher::compile("a\\{b"));
}

}  // namespace
}  // namespace vintrel::tools
