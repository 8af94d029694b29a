/*
 * Goes through the whole text table to check that the two languages match, then checks lookups,
 * filled texts, UiText and is_text_of. t, t_format and UiText follow a process-wide locale, which
 * the tests switch partway; t_in takes its locale as an argument. The tests expect to begin in
 * Chinese, so the fixture puts that back after each one.
 */
#include "engine/i18n/texts.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vintrel::i18n {
namespace {

std::size_t places(std::string_view text) {
  std::size_t count = 0;
  // Steps past both characters of a match, so "{}{}" counts as two.
  for (std::size_t at = text.find("{}"); at != std::string_view::npos;
       at = text.find("{}", at + 2)) {
    ++count;
  }
  return count;
}

// The first byte of `text` outside printable ASCII (tabs and line breaks allowed), or npos. Any
// other byte starts a character that English texts do not use: CJK characters, full-width
// punctuation and typographic marks alike.
std::size_t first_non_ascii(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' || byte == '\t') continue;
    // 0x7e is the last printable ASCII character, so the control character 0x7f is refused too.
    if (byte < 0x20 || byte > 0x7e) return i;
  }
  return std::string_view::npos;
}

// Restores the process-wide locale that a test changes.
class CatalogueTest : public ::testing::Test {
 protected:
  void TearDown() override { set_locale(Locale::SimplifiedChinese); }
};

TEST_F(CatalogueTest, EveryKeyHasBothVariantsWithTheSamePlacesAndPlainEnglish) {
  for (std::size_t i = 0; i < kTextKeyCount; ++i) {
    // Covers the table only if the TextKey values run from 0 to kTextKeyCount - 1 without gaps.
    const auto key = static_cast<TextKey>(i);
    const std::string_view chinese = t_in(Locale::SimplifiedChinese, key);
    const std::string_view english = t_in(Locale::English, key);
    SCOPED_TRACE("key " + std::to_string(i) + ": " + std::string(chinese));
    EXPECT_FALSE(chinese.empty());
    EXPECT_FALSE(english.empty());
    // A caller passes one argument list whatever the locale, so both variants need the same number
    // of places.
    EXPECT_EQ(places(chinese), places(english)) << english;
    const std::size_t bad = first_non_ascii(english);
    EXPECT_EQ(bad, std::string_view::npos) << english << " (at byte " << bad << ")";
  }
}

TEST_F(CatalogueTest, LookupsFollowTheCurrentLocaleAndReturnTheTableItself) {
  EXPECT_EQ(t(TextKey::SessionNotFound), "会话不存在");
  set_locale(Locale::English);
  EXPECT_EQ(t(TextKey::SessionNotFound), "Session not found");
  EXPECT_EQ(t(TextKey::SessionNotFound).data(),
            t_in(Locale::English, TextKey::SessionNotFound).data())
      << "a static text is not copied";
  EXPECT_EQ(t_format(TextKey::RewindNoPoint, {"3"}), "No rewind point for turn 3");
  set_locale(Locale::SimplifiedChinese);
  EXPECT_EQ(t_format(TextKey::RewindNoPoint, {"3"}), "未找到第 3 轮的回退点");
}

TEST_F(CatalogueTest, AUiTextReadsAsItsTextInTheLanguageOfTheMoment) {
  // Made while the locale is Chinese, yet it reads as English after the switch: the text is looked
  // up at each comparison or conversion, not when the constant is built.
  constexpr UiText kName{TextKey::NewSessionName};
  EXPECT_TRUE(std::string("新会话") == kName);
  set_locale(Locale::English);
  EXPECT_TRUE(std::string("New session") == kName);
  EXPECT_FALSE(std::string("新会话") == kName);
  EXPECT_EQ(std::string(kName), "New session");
}

TEST_F(CatalogueTest, ATextOfEitherLanguageIsKnownAsItsKeys) {
  set_locale(Locale::English);
  // The current locale plays no part: the Chinese name is recognised while English is set. The
  // match is exact, so a small first letter is enough to fail.
  EXPECT_TRUE(is_text_of("新会话", TextKey::NewSessionName));
  EXPECT_TRUE(is_text_of("New session", TextKey::NewSessionName));
  EXPECT_FALSE(is_text_of("new session", TextKey::NewSessionName));
  EXPECT_FALSE(is_text_of("", TextKey::NewSessionName));
}

}  // namespace
}  // namespace vintrel::i18n
