/*
 * Checks the small string helpers with tables of inputs and exact outputs: case folding,
 * replacing, filling, trimming, splitting, joining, quoting and percent escapes. The helpers are
 * independent of each other and keep no state between calls. Most cases sit at an edge, such as
 * empty input, a cut escape or a replacement that contains what it replaces.
 */
#include "engine/toolkit/text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/percent_decode.h"
#include "engine/toolkit/percent_encode.h"

namespace vintrel::text {
namespace {

TEST(TextTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: ÄÖ"), "content-type: ÄÖ");
  EXPECT_TRUE(ascii_iequals("Bearer", "bEARER"));
  // These letters differ only in case, but they are outside ASCII and so compare byte by byte.
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  static_assert(ascii_iequals("HOST", "host"));
}

TEST(TextTest, ReplacesWithoutRescanningTheReplacement) {
  struct Case {
    std::string_view text;
    std::string_view from;
    std::string_view to;
    std::string_view expected;
  };
  // The search goes on behind the inserted text: each `a` in "aaa" becomes "aa" once, giving six,
  // where rescanning would never end. Matches do not overlap, so "aaaa" holds two of "aa". An
  // empty `from` leaves the text as it is.
  const Case cases[] = {
      {"key=abc key=abc", "abc", "***", "key=*** key=***"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"aaaa", "aa", "b", "bb"},
      {"none", "x", "y", "none"},
      {"same", "", "y", "same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text(c.text);
    replace_all(text, c.from, c.to);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(TextTest, FillsThePlacesInOrderAndLeavesTheRest) {
  struct Case {
    std::string_view name;
    std::string_view pattern;
    std::initializer_list<std::string_view> values;
    std::string_view expected;
  };
  // Values are taken from left to right, and inserted text is not searched again: in `[{}] {}` the
  // first value is itself `{}`, and the `x` goes to the second place of the pattern. Places
  // without a value stay, and spare values are dropped.
  const Case cases[] = {
      {"one place", "max rounds ({}) reached", {"50"}, "max rounds (50) reached"},
      {"places in order", "{} of {}", {"3", "4"}, "3 of 4"},
      {"more places than values", "{} and {}", {"a"}, "a and {}"},
      {"more values than places", "only {}", {"a", "b"}, "only a"},
      {"a place inside a value stays", "[{}] {}", {"{}", "x"}, "[{}] x"},
      {"no place", "plain", {"a"}, "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill_text(c.pattern, c.values), c.expected);
  }
}

TEST(TextTest, TrimsEveryClosingSlashAndNothingElse) {
  static_assert(without_trailing_slashes("https://api.example.com/v1///") ==
                "https://api.example.com/v1");
  EXPECT_EQ(without_trailing_slashes("http://h:11434"), "http://h:11434");
  EXPECT_EQ(without_trailing_slashes("/"), "");
  // The space ends the text, so the slash before it is not a closing one.
  EXPECT_EQ(without_trailing_slashes("a/b/ "), "a/b/ ");
}

TEST(TextTest, SplitLinesDropsLineEndingsAndNoFinalEmptyLine) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  // A newline ends a line and does not start one, so "a\nb\n" has two lines, while "\n\nx" has two
  // blank ones before the `x`. A carriage return is dropped only directly before a newline.
  const Case cases[] = {
      {"empty", "", {}},
      {"one line without a newline", "a", {"a"}},
      {"a final newline opens no line", "a\nb\n", {"a", "b"}},
      {"carriage return before the newline is dropped", "a\r\nb\r\n", {"a", "b"}},
      {"a lone carriage return is text", "a\rb\r", {"a\rb\r"}},
      {"blank lines count", "\n\nx", {"", "", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_lines(c.text), c.lines);
  }
}

TEST(TextTest, JoinPutsTheSeparatorOnlyBetweenItems) {
  struct Case {
    std::string_view name;
    std::vector<std::string> items;
    std::string_view separator;
    std::string joined;
  };
  // An empty item still gets its separators, so three items with only the middle one filled give
  // ",b,".
  const Case cases[] = {
      {"no items", {}, "、", ""},
      {"one item", {"a"}, "、", "a"},
      {"empty items keep their places", {"", "b", ""}, ",", ",b,"},
      {"a separator of several bytes", {"甲", "乙"}, "；", "甲；乙"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join(c.items, c.separator), c.joined);
  }
}

TEST(TextTest, QuoteLiteralEscapesWhatWouldHideOrBreakTheLine) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view quoted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", "high", "\"high\""},
      {"quotes and backslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line breaks and tabs", "x\ny\r\tz", "\"x\\ny\\r\\tz\""},
      {"other control characters", "\x01\x1f\x7f\0"sv, "\"\\u{1}\\u{1f}\\u{7f}\\0\""},
      {"UTF-8 unchanged", " 高 ", "\" 高 \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_literal(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace vintrel::text

TEST(TextTest, PercentDecodeTakesOnlyCompleteEscapes) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  };
  // A percent sign without two hex digits after it is kept as text. The plus also stays, since
  // reading it as a space belongs to form encoding.
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"space and slash", "a%20b%2Fc", "a b/c"},
      {"either case", "%e4%B8%AD", "\xe4\xb8\xad"},
      {"cut escape at the end", "100%", "100%"},
      {"one digit at the end", "a%4", "a%4"},
      {"not hex", "%zz%4g", "%zz%4g"},
      {"plus stays", "a+b", "a+b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vintrel::text::percent_decode(c.input), c.expected);
  }
}

TEST(TextTest, PercentPathAndFormEncodingKeepTheirOwnSafeCharacters) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view percent;
    std::string_view path;
    std::string_view form;
  };
  // The three encoders differ in few characters: a space becomes `+` in a form and `%20`
  // elsewhere, `*` stays bare only in a form, `~` is escaped only there, and the colon stays bare
  // only in a path segment. A slash is escaped even for a path, because it would otherwise start a
  // new segment.
  const Case cases[] = {
      {"letters and digits", "aZ09", "aZ09", "aZ09", "aZ09"},
      {"space", "a b", "a%20b", "a%20b", "a+b"},
      {"tilde and star", "~*", "~%2A", "~%2A", "%7E*"},
      {"query and fragment", "k&x=1#f?", "k%26x%3D1%23f%3F", "k%26x%3D1%23f%3F",
       "k%26x%3D1%23f%3F"},
      {"plus and slash", "+/", "%2B%2F", "%2B%2F", "%2B%2F"},
      {"colon and at", "1:a@", "1%3Aa%40", "1:a%40", "1%3Aa%40"},
      {"bytes of UTF-8", "\xe4\xb8\xad", "%E4%B8%AD", "%E4%B8%AD", "%E4%B8%AD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vintrel::text::percent_encode(c.input), c.percent);
    EXPECT_EQ(vintrel::text::path_segment_encode(c.input), c.path);
    EXPECT_EQ(vintrel::text::form_encode(c.input), c.form);
  }
}
