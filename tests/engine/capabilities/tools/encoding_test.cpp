/*
 * Checks the conversion between raw file bytes and UTF-8 text in both directions. When decoding,
 * the path's extension decides whether unmarked GBK bytes are converted at all, and a leading byte
 * order mark selects UTF-8 or UTF-16 and is dropped from the text. Encoding goes from text to a
 * named target encoding. Both directions return an optional, so input that cannot be converted
 * whole gives no value instead of partial text, and the round-trip test joins the two.
 */
#include "engine/capabilities/tools/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vintrel::tools::encoding {
namespace {

// "中文" in GBK/GB18030 and in UTF-8; the GBK bytes are not valid UTF-8.
constexpr std::string_view kChineseGbk = "\xD6\xD0\xCE\xC4";
constexpr std::string_view kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

TEST(DecodeTextTest, ChoosesTheEncodingByExtensionAndByteOrderMark) {
  struct Case {
    std::string_view name;
    std::string_view path;
    // UTF-16 rows holding zero bytes pass an explicit length, because building a string from a
    // bare literal stops at the first zero. For "a,b" the count is 2 mark bytes plus 3 units of 2,
    // so 8. The mark is a separate literal there because a following "a" would be read as another
    // hex digit of the escape.
    std::string bytes;
    // No value means the bytes were not decoded; an empty string is a successful result. A file
    // holding just FF FE therefore expects "", not nullopt.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"gbk with an upper-case text extension", "notes.TXT", std::string(kChineseGbk),
       std::string(kChineseUtf8)},
      {"same bytes, not a text extension", "data.bin", std::string(kChineseGbk), std::nullopt},
      {"no extension", "README", std::string(kChineseGbk), std::nullopt},
      {"a dot file is a name, not an extension", "dir/.txt", std::string(kChineseGbk),
       std::nullopt},
      {"only the last extension counts", "a.txt.gz", std::string(kChineseGbk), std::nullopt},
      {"utf-16le with its mark removed", "table.csv",
       std::string("\xFF\xFE"
                   "a\0,\0b\0",
                   8),
       "a,b"},
      {"utf-16be with its mark removed", "x.json", std::string("\xFE\xFF\0{\0}", 6), "{}"},
      {"a second mark is text", "x.md",
       std::string("\xFF\xFE\xFF\xFE"
                   "a\0",
                   6),
       "\xEF\xBB\xBF"
       "a"},
      {"a mark alone is the empty text", "x.txt", "\xFF\xFE", ""},
      {"utf-16 cut in the middle of a unit", "x.txt",
       std::string("\xFF\xFE"
                   "a\0b",
                   5),
       std::nullopt},
      {"utf-16 with an unpaired surrogate", "x.txt",
       std::string("\xFF\xFE\x00\xD8"
                   "a\0",
                   6),
       std::nullopt},
      {"utf-8 mark removed", "x.py", "\xEF\xBB\xBFprint()", "print()"},
      {"utf-8 mark then invalid utf-8", "x.py", "\xEF\xBB\xBF\xFF", std::nullopt},
      {"one byte of gb18030", "x.md", "\x80", "\xE2\x82\xAC"},
      {"a lead byte cut off at the end", "x.md", "ab\x81", std::nullopt},
      {"malformed gb18030 gives nothing, not replacements", "x.log", "ok\xFF", std::nullopt},
      {"four-byte gb18030", "x.txt", "\x95\x32\x82\x36", "\xF0\xA0\x80\x80"},
      {"ideographic space as the web reads it", "x.txt", "\xA3\xA0", "\xE3\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.path, c.bytes), c.expected);
  }
}

TEST(EncodeTest, WritesUtf8UnchangedAndGb18030WhenRepresentable) {
  struct Case {
    std::string_view name;
    std::string text;
    FileEncoding encoding;
    std::optional<std::string> expected;
  };
  // Encoding does not have to restore the bytes a text was decoded from. The decode table reads
  // the single byte 80 as the euro sign, yet the euro sign is written here as A2 E3.
  const Case cases[] = {
      {"utf-8 is the text itself", std::string(kChineseUtf8) + "\r\n", FileEncoding::Utf8,
       std::string(kChineseUtf8) + "\r\n"},
      {"gb18030 of chinese text", "a" + std::string(kChineseUtf8), FileEncoding::Gb18030,
       "a" + std::string(kChineseGbk)},
      {"gb18030 of a supplementary character", "\xF0\xA0\x80\x80", FileEncoding::Gb18030,
       "\x95\x32\x82\x36"},
      {"the euro sign takes its two-byte form", "\xE2\x82\xAC", FileEncoding::Gb18030, "\xA2\xE3"},
      {"U+E5E5 has no gb18030 form", "\xEE\x97\xA5", FileEncoding::Gb18030, std::nullopt},
      {"text that is not utf-8", "a\xFF", FileEncoding::Gb18030, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.text, c.encoding), c.expected);
  }
}

TEST(EncodeTest, Gb18030RoundTripsThroughDecoding) {
  const std::string text = "\xE6\xB3\xA8\xE9\x87\x8A: \xE4\xBD\xA0\xE5\xA5\xBD\n";
  const auto bytes = encode(text, FileEncoding::Gb18030);
  // Stops the test if encoding failed, since the next line dereferences the optional.
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decode_text("a.cpp", *bytes), text);
}

TEST(DecodeTextTest, DecodesInputLargerThanOneConversionChunk) {
  std::string bytes;
  std::string expected;
  // 20,000 repeats of two characters make 80,000 bytes of GBK and 120,000 bytes of UTF-8, so the
  // output outgrows the input and a buffer sized by the input would be too small.
  for (int i = 0; i < 20000; ++i) {
    bytes += kChineseGbk;
    expected += kChineseUtf8;
  }
  EXPECT_EQ(decode_text("big.txt", bytes), expected);
}

}  // namespace
}  // namespace vintrel::tools::encoding
