/*
 * Checks the step between the catalogue and the reader: t_with picks the language, then
 * placeholders such as {brand} are replaced in the composed text from process-wide settings or
 * their defaults. Text without a brace must come through in its original storage, which the tests
 * check by address. The table tests change one setting at a time and put it back, and the last
 * test changes a setting while other threads read it. The locale is process-wide too, but the
 * fixture leaves it alone.
 */
#include "engine/i18n/runtime.h"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vintrel::i18n {
namespace {

using Msg = ProductMsg;

// The settings are process-wide: every test starts and ends with all four empty.
class ProductTextRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_settings(); }
  void TearDown() override { clear_settings(); }

  // Setting an empty string brings the default back, so no earlier value has to be remembered. A
  // new TextSetting has to be added to this list, or its value could leak into later tests.
  static void clear_settings() {
    for (TextSetting s :
         {TextSetting::Brand, TextSetting::OAuth, TextSetting::UserDir, TextSetting::ProjectDir}) {
      set_text_setting(s, "");
    }
  }

  // The text is wrapped without a copy, so it must stay alive during the call. The returned string
  // owns its characters and may outlive the argument.
  static std::string substituted(std::string_view text) {
    return std::move(substitute_placeholders(ProductText::static_text(text))).into_string();
  }
};

TEST_F(ProductTextRuntimeTest, LocaleStartsAsChineseAndFollowsTheInterfaceLanguage) {
  EXPECT_EQ(current_locale(), Locale::SimplifiedChinese);
  struct Case {
    std::string_view code;
    std::optional<Locale> locale;
  };
  // Matching is exact: "EN" is refused although "en" is known. An unknown code gives nullopt, not
  // a fallback locale.
  const Case cases[] = {{"en", Locale::English},
                        {"zh", Locale::SimplifiedChinese},
                        {"zh-CN", Locale::SimplifiedChinese},
                        {"EN", std::nullopt},
                        {"fr", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(parse_locale(c.code), c.locale);
  }
  set_locale(Locale::English);
  EXPECT_EQ(current_locale(), Locale::English);
  EXPECT_EQ(t_with(current_locale(), ProductMsg{Msg::AuthenticationExpired{}}).view(),
            english_text(ProductMsg{Msg::AuthenticationExpired{}}).view());
  // The fixture resets the text settings but not the locale, so the test puts the starting locale
  // back itself for those that follow.
  set_locale(Locale::SimplifiedChinese);
  EXPECT_EQ(current_locale(), Locale::SimplifiedChinese);
}

TEST_F(ProductTextRuntimeTest, TextWithoutBracePassesThroughUncopied) {
  static constexpr std::string_view kFixed = "no placeholders at all";
  const ProductText fixed = substitute_placeholders(ProductText::static_text(kFixed));
  EXPECT_TRUE(fixed.is_static());
  EXPECT_EQ(fixed.view().data(), kFixed.data());

  std::string built(64, 'o');  // past the small-string buffer, so the heap block can be tracked
  const char* block = built.data();
  const ProductText owned = substitute_placeholders(ProductText::owned(std::move(built)));
  EXPECT_FALSE(owned.is_static());
  EXPECT_EQ(owned.view().data(), block);
}

TEST_F(ProductTextRuntimeTest, StaticCatalogueTextReachesTheCallerUncopied) {
  const ProductMsg expired{Msg::AuthenticationExpired{}};
  const struct {
    Locale locale;
    ProductText catalogue;
  } cases[] = {{Locale::English, english_text(expired)},
               {Locale::SimplifiedChinese, chinese_text(expired)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.locale));
    const ProductText text = t_with(c.locale, expired);
    EXPECT_TRUE(text.is_static());
    // The catalogue's address must survive the whole path through t_with, so neither the lookup
    // nor the substitution may copy a text that has no brace.
    EXPECT_EQ(text.view().data(), c.catalogue.view().data());
  }
}

TEST_F(ProductTextRuntimeTest, FillsPlaceholdersWithDefaults) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view expected;
  };
  // A placeholder matches only as its exact name directly between braces. Doubling is no escape:
  // in "{{brand}}" the inner seven characters become Vintrel and the outer braces stay, giving
  // "{Vintrel}". JSON braces, other spellings and an unclosed brace remain as they are.
  const Case cases[] = {
      {"brand twice", "{brand} and {brand}", "Vintrel and Vintrel"},
      {"directories", "see {user_dir} and {project_dir}", "see <config dir> and <project dir>"},
      {"sign-in service", "sign in with {oauth}", "sign in with Glendrow OAuth"},
      {"adjacent", "{brand}{brand}", "VintrelVintrel"},
      {"doubled braces", "{{brand}}", "{Vintrel}"},
      {"json object untouched", R"({"error":{"code":"x","brand":1}})",
       R"({"error":{"code":"x","brand":1}})"},
      {"unknown name untouched", "{BRAND} {brand_name} {}", "{BRAND} {brand_name} {}"},
      {"unclosed", "{brand", "{brand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(substituted(c.text), c.expected);
  }
}

TEST_F(ProductTextRuntimeTest, BraceWithoutPlaceholderGivesNewEqualString) {
  static constexpr std::string_view kJson = R"({"detail":"busy"})";
  // One brace is enough to leave the uncopied path, even if nothing is replaced in the end; hence
  // equal characters at a different address.
  const ProductText text = substitute_placeholders(ProductText::static_text(kJson));
  EXPECT_FALSE(text.is_static());
  EXPECT_EQ(text.view(), kJson);
  EXPECT_NE(text.view().data(), kJson.data());
}

// Each pass runs over the result of the passes before it, in the order brand, oauth, user_dir,
// project_dir.
TEST_F(ProductTextRuntimeTest, LaterPassesFillValuesOfEarlierOnes) {
  struct Case {
    std::string_view name;
    TextSetting setting;
    std::string_view value;
    std::string_view text;
    std::string_view expected;
  };
  // With Brand set to "{oauth}", the brand pass turns "{brand}" into "{oauth}" and the next pass
  // fills that with its default. The other way round, "{brand} ID" for OAuth stays, because the
  // brand pass is already over. Within one pass the inserted value is skipped: "A{brand}" put in
  // twice gives "A{brand}A{brand}" rather than growing without end.
  const Case cases[] = {
      {"brand holding a later placeholder", TextSetting::Brand, "{oauth}", "{brand}",
       "Glendrow OAuth"},
      {"brand holding the last placeholder", TextSetting::Brand, "Acme in {project_dir}", "{brand}",
       "Acme in <project dir>"},
      {"oauth holding an earlier placeholder", TextSetting::OAuth, "{brand} ID", "{oauth}",
       "{brand} ID"},
      {"project dir holding an earlier placeholder", TextSetting::ProjectDir, "{user_dir}/x",
       "{project_dir}", "{user_dir}/x"},
      {"value holding its own placeholder is not re-filled", TextSetting::Brand, "A{brand}",
       "{brand}{brand}", "A{brand}A{brand}"},
      {"spaces only is a value", TextSetting::UserDir, "   ", "[{user_dir}]", "[   ]"},
      {"set value", TextSetting::ProjectDir, "/home/me/app", "in {project_dir}", "in /home/me/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_text_setting(c.setting, std::string(c.value));
    EXPECT_EQ(substituted(c.text), c.expected);
    set_text_setting(c.setting, "");
  }
}

TEST_F(ProductTextRuntimeTest, EmptySettingFallsBackToDefault) {
  set_text_setting(TextSetting::Brand, "Acme");
  EXPECT_EQ(substituted("{brand}"), "Acme");
  set_text_setting(TextSetting::Brand, "");
  EXPECT_EQ(substituted("{brand}"), "Vintrel");
}

// Every kind through t_with in both locales, with placeholders inside the argument texts: the
// language follows the locale and substitution runs over the whole composed text.
TEST_F(ProductTextRuntimeTest, RendersEveryKindInBothLocalesWithPlaceholders) {
  constexpr std::string_view kArg = "{project_dir} of {brand}";
  // Contains no brace, so the check below for a leftover '{' holds for each message.
  constexpr std::string_view kFilled = "<project dir> of Vintrel";
  struct Case {
    std::string_view name;
    ProductMsg msg;
  };
  const Case cases[] = {
      {"authentication expired", {Msg::AuthenticationExpired{}}},
      {"endpoint not found",
       {Msg::EndpointNotFound{.status = 404, .suggestion = kArg, .endpoint = kArg, .body = kArg}}},
      {"model unavailable", {Msg::ModelUnavailable{.status = 404, .body = kArg}}},
      {"upstream error body", {Msg::UpstreamErrorBody{.endpoint = kArg, .detail = kArg}}},
      {"content blocked", {Msg::ContentBlocked{.side = ModerationSide::Input, .detail = kArg}}},
      {"not an event stream",
       {Msg::NotAnEventStream{
           .suggestion = kArg, .endpoint = kArg, .content_type = kArg, .head = kArg}}},
  };
  const struct {
    Locale locale;
    ProductText (*lookup)(const ProductMsg&);
  } locales[] = {{Locale::English, english_text}, {Locale::SimplifiedChinese, chinese_text}};

  for (const Case& c : cases) {
    for (const auto& l : locales) {
      SCOPED_TRACE(std::string(c.name) + (l.locale == Locale::English ? " en" : " zh"));
      // Copied at once, because the looked-up text is a temporary that dies with this statement.
      std::string expected(l.lookup(c.msg).view());
      // Builds the expected text by plain replacement, independent of substitute_placeholders. The
      // search resumes after the inserted text: a match at 10 continues at 34, as kFilled is 24
      // characters long.
      for (std::size_t at = expected.find(kArg); at != std::string::npos;
           at = expected.find(kArg, at + kFilled.size())) {
        expected.replace(at, kArg.size(), kFilled);
      }
      const ProductText text = t_with(l.locale, c.msg);
      EXPECT_EQ(text.view(), expected);
      EXPECT_EQ(text.view().find('{'), std::string_view::npos);
    }
  }
}

TEST_F(ProductTextRuntimeTest, QuotedServerAnswerHasItsPlaceholderWordFilled) {
  const ProductMsg msg{Msg::ModelUnavailable{
      .status = 404, .body = R"({"error":"model missing in {project_dir}"})"}};
  // The braces of the quoted JSON stay while {project_dir} inside it is filled: substitution makes
  // no difference between the catalogue's words and the server's.
  EXPECT_EQ(t_with(Locale::English, msg).view(),
            "This model cannot be used right now (HTTP 404): the server has no endpoint for it — "
            "most likely taken down, renamed or no longer free, or unable to serve what this "
            "request needs (such as tool calls). Switch with /model. The server said: "
            R"({"error":"model missing in <project dir>"})");
}

TEST_F(ProductTextRuntimeTest, ReadersSeeWholeValuesWhileASettingChanges) {
  constexpr int kReaders = 4;
  constexpr int kReadsEach = 2000;
  std::atomic<bool> torn{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&torn] {
      for (int n = 0; n < kReadsEach; ++n) {
        // Each read must give one of the two full values. They differ in length and content, so a
        // mix of both would match neither.
        const std::string text = substituted("[{brand}]");
        if (text != "[Vintrel]" && text != "[a much longer brand name than the default]") {
          torn = true;
        }
      }
    });
  }
  for (int n = 0; n < kReadsEach; ++n) {
    // Even rounds set the long name and odd rounds clear it. The last round is 1999, so the
    // setting ends at its default.
    set_text_setting(TextSetting::Brand,
                     n % 2 == 0 ? "a much longer brand name than the default" : "");
  }
  // Joined before torn is read, so the check covers each reader's full run. A std::thread
  // destroyed while still joinable would end the process.
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace vintrel::i18n
