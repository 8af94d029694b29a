/*
 * Checks charset conversion at two levels: a one-shot function that gives the whole text or
 * nothing, and a converter object that reports where and why it stopped. A caller of the object
 * appends output to its own string over several calls, uses the consumed count to choose the next
 * input, and flushes at the end. ISO-2022-JP serves as the stateful charset, because its escape
 * sequences make the state carried between calls visible in the bytes.
 */
#include "engine/capabilities/tools/iconv_converter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vintrel::tools {
namespace {

using namespace std::string_literals;
using Stop = IconvConverter::Stop;

// "日本" in ISO-2022-JP: switch to JIS X 0208, two characters, switch back to ASCII.
constexpr std::string_view kToJis = "\x1B$B";
constexpr std::string_view kToAscii = "\x1B(B";
// The JIS X 0208 code of 日, bytes 0x46 0x7C. Without kToJis before them the same bytes read as the
// ASCII text "F|".
constexpr std::string_view kNichiJis = "F|";
constexpr std::string_view kHonJis = "K\\";

TEST(ConvertStrictTest, GivesTheWholeTextOrNone) {
  struct Case {
    std::string_view name;
    std::string to;
    std::string from;
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string long_latin1(40000, '\xE9');  // more output than one conversion chunk
  std::string long_utf8;
  // Each 0xE9 byte becomes the two bytes of "é", so 40,000 bytes of input give 80,000 bytes of
  // output.
  for (std::size_t i = 0; i < long_latin1.size(); ++i) long_utf8 += "é";
  const Case cases[] = {
      {"a legacy charset to UTF-8", "UTF-8", "CP1252", "caf\xE9 \x93q\x94", "café “q”"},
      {"empty input", "UTF-8", "CP1252", "", ""},
      {"output longer than one chunk", "UTF-8", "ISO-8859-1", long_latin1, long_utf8},
      {"an invalid byte", "UTF-16LE", "UTF-8",
       "a\xFF"
       "b",
       std::nullopt},
      {"an incomplete tail", "UTF-16LE", "UTF-8", "abc\xE4\xB8", std::nullopt},
      {"an incomplete double-byte tail", "UTF-8", "SHIFT_JIS", "ab\x82", std::nullopt},
      {"a character the target lacks", "CP1252", "UTF-8", "中", std::nullopt},
      {"the stateful target returns to ASCII at the end", "ISO-2022-JP", "UTF-8", "日本",
       std::string(kToJis) + std::string(kNichiJis) + std::string(kHonJis) + std::string(kToAscii)},
      {"an unknown target", "NO-SUCH-CHARSET", "UTF-8", "a", std::nullopt},
      {"an unknown source", "UTF-8", "NO-SUCH-CHARSET", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string and nullopt are different results here: empty input converts to "", while a
    // failure gives no text at all, not even the part before the bad byte.
    EXPECT_EQ(convert_strict(c.to, c.from, c.input), c.expected);
  }
}

TEST(IconvConverterTest, StopsAtABadSequenceAndGoesOnAfterIt) {
  std::optional<IconvConverter> converter = IconvConverter::open("ISO-8859-1", "UTF-8");
  ASSERT_TRUE(converter);
  std::string out;
  // The literal is split because a hex escape swallows all hex digits that follow it, so "\xFFcd"
  // would be a single escape. 0xFF cannot occur in UTF-8, and 0xC3 opens a two-byte character that
  // the input leaves unfinished.
  const std::string_view input = "ab\xFF"
                                 "cd\xC3";

  IconvConverter::Progress step = converter->convert(input, out);
  EXPECT_EQ(step.stop, Stop::Invalid);
  EXPECT_EQ(step.consumed, 2u);
  EXPECT_EQ(out, "ab");

  // The converter stops in front of the bad byte, with consumed at 2, and leaves skipping to the
  // caller: index 2 is dropped and reading resumes at 3.
  step = converter->convert(input.substr(3), out);
  EXPECT_EQ(step.stop, Stop::Incomplete);
  EXPECT_EQ(step.consumed, 2u);
  EXPECT_EQ(out, "abcd");

  // The lone 0xC3 was not consumed, so the caller passes it again together with the byte that
  // completes it.
  step = converter->convert("\xC3\xA9", out);
  EXPECT_EQ(step.stop, Stop::End);
  EXPECT_EQ(step.consumed, 2u);
  EXPECT_TRUE(converter->flush(out));
  EXPECT_EQ(out, "abcd\xE9");
}

TEST(IconvConverterTest, KeepsTheShiftStateAcrossCallsUntilFlushed) {
  // Decoding: an escape sequence in one call governs the bytes of the next.
  std::optional<IconvConverter> decoder = IconvConverter::open("UTF-8", "ISO-2022-JP");
  ASSERT_TRUE(decoder);
  std::string text;
  EXPECT_EQ(decoder->convert(std::string(kToJis) + std::string(kNichiJis), text).stop, Stop::End);
  EXPECT_EQ(decoder->convert(std::string(kHonJis) + std::string(kToAscii), text).stop, Stop::End);
  EXPECT_TRUE(decoder->flush(text));
  EXPECT_EQ(text, "日本");

  // Encoding: the shift into JIS X 0208 survives a skipped byte, and only the flush returns to
  // ASCII, after which the state starts afresh.
  std::optional<IconvConverter> encoder = IconvConverter::open("ISO-2022-JP", "UTF-8");
  ASSERT_TRUE(encoder);
  std::string bytes;
  const std::string_view input = "日\xFF本";
  const IconvConverter::Progress step = encoder->convert(input, bytes);
  EXPECT_EQ(step.stop, Stop::Invalid);
  // 日 takes three bytes in UTF-8, so consumed is 3 and the next call starts at index 4, behind the
  // bad byte.
  EXPECT_EQ(encoder->convert(input.substr(step.consumed + 1), bytes).stop, Stop::End);
  EXPECT_EQ(bytes, std::string(kToJis) + std::string(kNichiJis) + std::string(kHonJis));
  EXPECT_TRUE(encoder->flush(bytes));
  EXPECT_EQ(bytes.substr(bytes.size() - kToAscii.size()), kToAscii);
  // kToJis appears again at the front, which it would not if the flush had left the encoder in the
  // shifted state.
  EXPECT_EQ(encoder->convert_all("日"),
            std::string(kToJis) + std::string(kNichiJis) + std::string(kToAscii));
}

TEST(IconvConverterTest, MovingHandsOverTheOneDescriptor) {
  std::optional<IconvConverter> first = IconvConverter::open("UTF-8", "CP1252");
  std::optional<IconvConverter> second = IconvConverter::open("UTF-8", "KOI8-R");
  ASSERT_TRUE(first && second);
  // Two hops cover move construction and then move assignment onto a converter that already holds
  // a descriptor. In KOI8-R the byte 0xE9 is a Cyrillic letter, so a result of "é" can't come from
  // the descriptor that `second` was opened with.
  IconvConverter moved = std::move(*first);
  *second = std::move(moved);
  EXPECT_EQ(second->convert_all("\xE9"), "é") << "the CP1252 descriptor, now in `second`";
}

}  // namespace
}  // namespace vintrel::tools
