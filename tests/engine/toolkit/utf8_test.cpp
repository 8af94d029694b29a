/*
 * Checks decoding, cutting, counting, trimming and appending of UTF-8 text, with ill-formed bytes
 * included. Validity and lossy decoding are tested as a pair: text is valid exactly when decoding
 * leaves it unchanged. Limits are given in bytes for truncation but in code points for taking
 * characters.
 */
#include "engine/toolkit/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vintrel::utf8 {
namespace {

constexpr std::string_view R = kReplacementCharacter;

std::string replaced(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

TEST(Utf8DecodeLossyTest, ReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::string expected;
  };
  // One replacement stands for the longest start of a character that could still have been
  // completed, so the two bytes E4 B8 give one. C0 can start nothing, ED does not allow A0 after
  // it, and F4 does not allow 90, so in those cases each byte is replaced by itself.
  const Case cases[] = {
      {"ascii", "plain", "plain"},
      {"valid multibyte", "中文 😀", "中文 😀"},
      {"stray continuation",
       "a\x80"
       "b",
       replaced({"a", R, "b"})},
      {"truncated three-byte sequence",
       "\xE4\xB8"
       "x",
       replaced({R, "x"})},
      {"truncated at end", "ok\xF0\x9F\x98", replaced({"ok", R})},
      {"overlong form", "\xC0\xAF", replaced({R, R})},
      {"surrogate", "\xED\xA0\x80", replaced({R, R, R})},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replaced({R, R, R, R})},
      {"invalid lead", "\xFF", replaced({R})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_lossy(c.bytes), c.expected);
    EXPECT_EQ(is_valid(c.bytes), c.expected == c.bytes);
    // ASCII text is passed over many bytes at a time: each sequence at every place of such a
    // stride, with text before and after, and twice in a row.
    for (std::size_t before = 0; before < 34; ++before) {
      // With nothing after it, the first copy touches the second, so an unfinished sequence must
      // not swallow the start of what follows.
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
        SCOPED_TRACE(std::to_string(before) + " before, " + std::to_string(after) + " after");
        const std::string head(before, 'a');
        const std::string tail(after, 'z');
        const std::string bytes = head + std::string(c.bytes) + tail + std::string(c.bytes);
        const std::string expected = head + c.expected + tail + c.expected;
        EXPECT_EQ(decode_lossy(bytes), expected);
        EXPECT_EQ(is_valid(bytes), expected == bytes);
      }
    }
  }
}

TEST(Utf8TruncateTest, NeverSplitsACharacter) {
  const std::string_view text = "ab中文";  // 2 + 3 + 3 bytes
  struct Case {
    std::size_t limit;
    std::string_view expected;
  };
  // A limit inside a character falls back to its start: 4 lies within the bytes 2 to 4 of the
  // first one and gives 2, and 7 gives 5. A limit past the end gives the whole text.
  const Case cases[] = {{0, ""},     {2, "ab"},   {3, "ab"},     {4, "ab"},
                        {5, "ab中"}, {7, "ab中"}, {8, "ab中文"}, {100, "ab中文"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(truncate(text, c.limit), c.expected);
    EXPECT_EQ(floor_char_boundary(text, c.limit), c.expected.size());
  }
}

TEST(Utf8TruncateTest, FourByteCharactersAndInvalidBytes) {
  EXPECT_EQ(truncate("😀😀", 7), "😀");
  // Stray continuation bytes belong to no character, so the cut stays at 3 and does not move back
  // to the `a`.
  EXPECT_EQ(truncate("a\x80\x80\x80\x80", 3), "a\x80\x80");
}

TEST(Utf8CharsTest, CountsAndTakesCodePoints) {
  EXPECT_EQ(char_count("中文ab"), 4u);
  EXPECT_EQ(take_chars("中文ab", 3), "中文a");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  // An invalid byte counts as one character, as it would after lossy decoding.
  EXPECT_EQ(char_count("a\xFF"), 2u);
}

TEST(Utf8TrimTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"  hello\n", "hello"},
      {"\u3000全角\u3000", "全角"},
      {"\u00A0\u2003 x y \u2029", "x y"},
      {"\u200B zero width is not space", "\u200B zero width is not space"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim(c.text), c.trimmed);
  }
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(Utf8AppendTest, EncodesAndReplacesInvalidCodePoints) {
  std::string out;
  append(out, U'A');
  append(out, U'é');
  append(out, U'中');
  append(out, U'😀');
  // A surrogate is not a character that UTF-8 can encode, so the replacement character is appended
  // instead.
  append(out, 0xD800);
  EXPECT_EQ(out, replaced({"Aé中😀", R}));
}

}  // namespace
}  // namespace vintrel::utf8
