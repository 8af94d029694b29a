/*
 * Checks how raw command output becomes displayable text. decode_output is expected to give UTF-8
 * for input in several encodings, decode_utf16_output to decode bytes only when they read as
 * UTF-16, and sanitize_terminal_output to strip terminal controls. The tests share no state, and
 * the two larger ones loop over tables of name, input bytes and expected text.
 */
#include "engine/capabilities/tools/bash/output_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/encode.h"

namespace vintrel::tools::bash {
namespace {

using kelvane::testing::encode_as;
using namespace std::string_literals;

TEST(DecodeOutputTest, ReadsEachEncodingAsText) {
  const std::string chinese = "中文输出：编译成功，共有三个警告。请检查日志文件以获取详细信息。";
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string expected;
  };
  // The s suffix keeps zero bytes, where a plain literal would end at the first one. The surrogate
  // row is split before b because \xD8b would read as a single longer hex escape. Its code units
  // are 0x0061, 0xD800 and 0x0062; the middle one is a high half with no low half after it, so it
  // becomes U+FFFD.
  const Case cases[] = {
      {"UTF-8 unchanged", "plain ✓ text\n", "plain ✓ text\n"},
      {"empty", "", ""},
      {"UTF-16LE with a byte-order mark", "\xFF\xFE"s + encode_as("UTF-16LE", "hi 中\n"),
       "hi 中\n"},
      {"UTF-16BE with a byte-order mark", "\xFE\xFF"s + encode_as("UTF-16BE", "hi 中\n"),
       "hi 中\n"},
      {"an unpaired surrogate after a byte-order mark", "\xFF\xFE"s + "a\0\x00\xD8"s + "b\0"s,
       "a\uFFFDb"},
      {"ASCII in UTF-16LE without a byte-order mark", encode_as("UTF-16LE", "hello world\r\n"),
       "hello world\r\n"},
      {"ASCII in UTF-16BE without a byte-order mark", encode_as("UTF-16BE", "hello world"),
       "hello world"},
      {"zero bytes at odd offsets but mostly control characters: not UTF-16",
       "\x01\0\x02\0\x03\0\x04\0"s, "\x01\0\x02\0\x03\0\x04\0"s},
      {"a character cut off at the very end", "abc\xE4\xB8", "abc\uFFFD"},
      {"GBK", encode_as("GBK", chinese), chinese},
      {"windows-1252 quotation marks and dashes", "\x93quoted\x94 text \x96 dash \x95 bullet",
       "“quoted” text – dash • bullet"},
      {"Latin-1 accents, read as windows-1252", "caf\xE9 na\xEFve r\xE9sum\xE9",
       "café naïve résumé"},
      {"a UTF-16 byte-order mark before an odd length: the whole input, lossily", "\xFF\xFE"s + "a",
       "\uFFFD\uFFFDa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_output(c.bytes), c.expected);
  }
}

// nullopt means "not taken as UTF-16", which differs from an empty decoded text. The minimum of 8
// bytes applies only without a mark: "ok" with its mark is 6 bytes and decodes, while "abc"
// without one is also 6 bytes and is refused.
TEST(DecodeUtf16OutputTest, DecidesOnlyOnByteOrderMarksAndZeroBytePatterns) {
  EXPECT_EQ(decode_utf16_output("\xFF\xFE"s + encode_as("UTF-16LE", "ok")), "ok");
  EXPECT_EQ(decode_utf16_output("\xFF\xFE"s + "abc"), std::nullopt) << "odd length after the mark";
  EXPECT_EQ(decode_utf16_output(encode_as("UTF-16LE", "abc")), std::nullopt) << "shorter than 8";
  EXPECT_EQ(decode_utf16_output("plain ascii text"), std::nullopt) << "no zero bytes";
  // Zero bytes on both sides: neither order.
  EXPECT_EQ(decode_utf16_output("\0\0ab\0\0cd"s), std::nullopt);
  // Without a mark an unpaired surrogate means it is not UTF-16 after all.
  EXPECT_EQ(decode_utf16_output("a\0b\0\x00\xD8"s + "c\0d\0"s), std::nullopt);
}

TEST(SanitizeTerminalOutputTest, RemovesTerminalControlsAndKeepsFinalLineStates) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string expected;
  };
  // Literals are broken wherever the next letter is a hex digit and would join the escape. After
  // ESC a lone byte is dropped, so ESC ( B c leaves "Bc". Text before the last carriage return of
  // a line is discarded, but returns directly before a line feed erase nothing.
  const Case cases[] = {
      {"empty", "", ""},
      {"colour codes", "\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"cursor movements and erasing", "a\x1b[2Kb\x1b[1;5Hc\x1b[?25l", "abc"},
      {"window title ended by BEL", "\x1b]0;my title\x07text", "text"},
      {"hyperlink strings ended by ESC backslash", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\",
       "link"},
      {"a string ended by the one-byte terminator",
       "\x1bPdevice\xC2\x9C"
       "after",
       "after"},
      {"an unterminated string drops the rest", "ok\x1b]0;never ends\nmore", "ok"},
      {"an unfinished control sequence at the end", "ok\x1b[12;", "ok"},
      {"C1 control sequence introducer",
       "\xC2\x9B"
       "31mred",
       "red"},
      {"C1 operating system command",
       "\xC2\x9D"
       "0;t\xC2\x9Ctext",
       "text"},
      {"ESC and any other byte", "a\x1b=b\x1b(Bc", "abBc"},
      {"ESC as the very last byte is a control", "abc\x1b", "abc"},
      {"progress redrawn with carriage returns", "10%\r50%\r100%\ndone\n", "100%\ndone\n"},
      {"carriage return before line feed", "a\r\nb\r\r\n", "a\nb\n"},
      {"other control characters", "a\0b\x07"s + "c\td\x7f\xC2\x85" + "e\x08", "abc\tde"},
      {"invalid UTF-8",
       "a\xFF"
       "b",
       "a\uFFFDb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_terminal_output(c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::tools::bash
