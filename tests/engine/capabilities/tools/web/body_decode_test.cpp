/*
 * Feeds raw bytes and an optional content type to decode_body and compares the UTF-8 text and HTML
 * flag it returns with fixed values. Labels come from the header or the start of the body;
 * charset_from_meta and encoding_for_label, which find and translate them, have tables of their
 * own. Without a usable label, valid UTF-8 is kept as it is and other bytes go to a detector. The
 * samples are written in UTF-8 and encoded on the spot, so they double as the expected results.
 */
#include "engine/capabilities/tools/web/body_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/utf8.h"
#include "tests/support/encode.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::encode_as;

// Prose long enough for the detector to be sure of its language.
constexpr std::string_view kChinese =
    "<html><body><p>"
    "北京是中华人民共和国的首都，也是全国的政治、文化和国际交往中心。这座城市有三千多年"
    "的建城史和八百多年的建都史，拥有众多的名胜古迹和丰富的文化遗产。每年都有大量的游客来到这里参观"
    "故宫、长城和天坛等著名景点。</p></body></html>";
constexpr std::string_view kJapanese =
    "<html><body><p>東京は日本の首都であり、世界でも有数の大都市です。多くの人々がこの街で働き、"
    "生活しています。古い寺院や神社と近代的な高層ビルが共存しており、訪れる人々を魅了しています。"
    "季節ごとに様々な祭りが開かれ、桜の季節には公園が花見客でにぎわいます。</p></body></html>";
constexpr std::string_view kRussian = "Привет, мир! Это проверка кодировки страницы.";
// In CP1252 an accented letter is a single byte, so the é and space of "café de" become 0xE9 0x20,
// which is not valid UTF-8 and sends the text on to the detector.
constexpr std::string_view kFrench =
    "Le café de la gare sert une crème brûlée délicieuse. À côté, une boulangerie propose des "
    "pâtisseries fraîches, des croissants dorés et un pain complet très apprécié des habitués du "
    "quartier. Les élèves y déjeunent souvent après l'école, été comme hiver.";

TEST(DecodeBodyTest, ChoosesTheCharsetFromHeaderMetaUtf8AndTheDetector) {
  struct Case {
    std::string_view name;
    // An owned string, since the UTF-16 bodies contain NUL bytes. Those are built with an explicit
    // length, 6 for FF FE h 0 i 0, because a plain literal would end at the first NUL.
    std::string body;
    std::optional<std::string> content_type;
    std::string expected;
  };
  const std::string sjis_page = "<meta charset=\"shift_jis\">" + std::string(kJapanese);
  const std::string koi8_page =
      "<script>var c = 'charset=koi8-r';</script>" + std::string(kRussian);
  // In these cases a byte-order mark matters only beside a label: FF FE a without a content type
  // gives two U+FFFD and an a, while FF FE h 0 i 0 under charset=utf-8 is read as UTF-16 and gives
  // hi. Literals are split where a hex digit follows an escape, which would otherwise be read as
  // part of it.
  const Case cases[] = {
      {"header label, quoted and upper-case", encode_as("GBK", kChinese),
       "text/html; charset=\"GBK\"", std::string(kChinese)},
      {"header label among other parameters", encode_as("GB18030", kChinese),
       "Text/HTML;Charset='gb2312'; q=1", std::string(kChinese)},
      {"unknown header label falls through to the meta tag", encode_as("SHIFT_JIS", sjis_page),
       "text/html; charset=bogus", sjis_page},
      {"a charset mentioned in a script counts", encode_as("KOI8-R", koi8_page), "text/html",
       koi8_page},
      {"detected GBK", encode_as("GBK", kChinese), "text/html", std::string(kChinese)},
      {"detected Shift_JIS", encode_as("SHIFT_JIS", kJapanese), std::nullopt,
       std::string(kJapanese)},
      {"detected windows-1252", encode_as("CP1252", kFrench), "text/plain", std::string(kFrench)},
      {"a guess that meets malformed bytes gives lossy utf-8",
       "\xFF\xFE"
       "a",
       std::nullopt,
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
      {"valid utf-8 taken unchanged", std::string(kChinese), std::nullopt, std::string(kChinese)},
      {"utf-8 keeps its byte-order mark without a label", "\xEF\xBB\xBF<p>x</p>", std::nullopt,
       "\xEF\xBB\xBF<p>x</p>"},
      {"a byte-order mark overrides the header's label", "\xEF\xBB\xBFh\xC3\xA9llo",
       "text/plain; charset=iso-8859-1", "h\xC3\xA9llo"},
      {"a utf-16 mark overrides the meta label", std::string("\xFF\xFEh\0i\0", 6),
       "text/plain; charset=utf-8", "hi"},
      {"latin1 means windows-1252", "caf\xE9 \x80", "text/plain; charset=latin1",
       "caf\xC3\xA9 \xE2\x82\xAC"},
      {"unassigned windows-1252 bytes are C1 controls", "a\x81z", "text/plain; charset=cp1252",
       "a\xC2\x81z"},
      {"gbk reads a lone 0x80 as the euro sign",
       "\x80"
       "5",
       "text/plain; charset=gbk",
       "\xE2\x82\xAC"
       "5"},
      {"malformed bytes become U+FFFD", "ok\xFF!", "text/plain; charset=shift_jis",
       "ok\xEF\xBF\xBD!"},
      {"a sequence cut off at the end becomes U+FFFD", "ok\x82", "text/plain; charset=sjis",
       "ok\xEF\xBF\xBD"},
      {"invalid utf-8 under a utf-8 label", "a\xC3(b", "text/html;charset=utf-8",
       "a\xEF\xBF\xBD(b"},
      {"utf-16be with an odd byte left", std::string("\0h\0i!", 5), "text/plain; charset=utf-16be",
       "hi\xEF\xBF\xBD"},
      {"the replacement encoding refuses the content", "anything",
       "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedBody decoded = decode_body(c.body, c.content_type);
    EXPECT_EQ(decoded.text, c.expected);
    // Guards the table too: a mistyped escape in an expected value could match equally broken
    // output.
    EXPECT_TRUE(utf8::is_valid(decoded.text));
  }
}

TEST(DecodeBodyTest, TellsHtmlByTheContentTypeOrWithoutOneByTheFirstCharacter) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::optional<std::string> content_type;
    bool is_html;
  };
  // An empty content type is still present, so its <p> body does not count as HTML. Without a
  // type, U+3000 (E3 80 80) is skipped as white space before the first character is judged, but a
  // byte-order mark (EF BB BF) is not.
  const Case cases[] = {
      {"html type", "plain words", "text/html", true},
      {"xhtml type in capitals", "<x/>", "APPLICATION/XHTML+XML", true},
      {"plain type, markup body", "  <html>", "text/plain", false},
      {"json type", "<not json>", "application/json", false},
      {"empty type is still a type", "<p>", "", false},
      {"no type, markup after white space", "  \n\xE3\x80\x80<html>", std::nullopt, true},
      {"no type, text first", "hello <b>", std::nullopt, false},
      {"no type, a byte-order mark first", "\xEF\xBB\xBF<p>", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_body(c.body, c.content_type).is_html, c.is_html);
  }
}

TEST(CharsetFromMetaTest, TakesTheLabelAfterTheFirstCharsetWithinTheFirst4096Bytes) {
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<std::string> expected;
  };
  const std::string padding(4000, ' ');
  // Around the limit: 4000 + 84 + the 12 bytes of charset=big5 end exactly at 4096. With 88 they
  // end at 4100, so the four letters of the label are cut off. An empty label also ends the
  // search, which is why charset=; hides the later charset=utf-8.
  const Case cases[] = {
      {"meta element", "<meta charset=\"Shift_JIS\">", "shift_jis"},
      {"http-equiv content", "<meta content='text/html; CHARSET=EUC-KR'>", "euc-kr"},
      {"quotes and spaces skipped", "charset= \"'gbk\"", "gbk"},
      {"only the first charset counts", "charset=; charset=utf-8", std::nullopt},
      {"the run stops at other characters", "charset=koi8_r.x", "koi8_r"},
      {"none", "<p>no label</p>", std::nullopt},
      {"just inside the limit", padding + std::string(84, 'x') + "charset=big5", "big5"},
      {"cut at the limit", padding + std::string(88, 'x') + "charset=big5", std::nullopt},
      {"beyond the limit", padding + std::string(200, 'x') + "charset=big5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(charset_from_meta(c.body), c.expected);
  }
}

TEST(DecodeBodyTest, ACharsetBeyondTheSniffedBytesIsNotUsed) {
  // Without the label the KOI8-R bytes are not UTF-8, so the page goes to the detector, which
  // reads Russian prose its own way; the label alone would have named KOI8-R.
  const std::string body = "<p>" + std::string(kCharsetSniffBytes, 'x') + "charset=windows-1251" +
                           encode_as("KOI8-R", kRussian);
  const DecodedBody decoded = decode_body(body, "text/html");
  EXPECT_EQ(decoded.text.find(encode_as("KOI8-R", kRussian)), std::string::npos);
  // Read as windows-1251, the KOI8-R bytes would give other Cyrillic letters, so finding the
  // sentence shows that the late label was ignored.
  EXPECT_NE(decoded.text.find(kRussian), std::string::npos);
}

TEST(EncodingForLabelTest, MapsTheLabelsBrowsersKnow) {
  struct Case {
    std::string_view label;
    std::optional<std::string_view> expected;
  };
  // The replacement entry is a match, unlike nullopt: an unknown header label lets decode_body try
  // the next source, while replacement turns the whole body into one U+FFFD.
  const Case cases[] = {
      {"latin1", "windows-1252"},
      {" SJIS\t", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"GB18030", "gb18030"},
      {"utf-16", "UTF-16LE"},
      {"x-sjis", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"hz-gb-2312", "replacement"},
      {"utf-7", std::nullopt},
      {"bogus", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encoding_for_label(c.label), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::tools
