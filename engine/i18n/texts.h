// The product's fixed texts for the user, by key: every text the host shows (error messages,
// event texts, default names, menus, dialogs) in Simplified Chinese and English, kept as one table
// in texts.cpp. The language is the process-wide locale (engine/i18n/locale.h), read at each
// lookup.
//
// A `UiText` names one text where a fixed string used to stand; it reads as the text in the
// current language wherever a `std::string_view` is taken, and compares with text the same way:
//
// clang-format off
//   inline constexpr i18n::UiText kSessionNotFound{i18n::TextKey::SessionNotFound};
//   return Err(AppError::msg(kSessionNotFound));                  // "会话不存在" / "Session not found"
//   std::string why = i18n::t_format(i18n::TextKey::UnreadableDir, {reason});
// clang-format on
//
// A static text is returned as a view of the table: no lookup allocates, only `t_format` builds a
// string. Placeholders are "{}", filled left to right.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/i18n/locale.h"
#include "engine/i18n/text_key.h"

namespace vintrel::i18n {

// The text of `key` in `locale`.
[[nodiscard]] std::string_view t_in(Locale locale, TextKey key);

// The text of `key` in the current locale.
[[nodiscard]] std::string_view t(TextKey key);

// The text of `key` in the current locale with its "{}" places filled by `values` in order.
[[nodiscard]] std::string t_format(TextKey key, std::initializer_list<std::string_view> values);

// True when `text` is the text of `key` in either language: for a text that was stored or sent
// before the language changed.
[[nodiscard]] bool is_text_of(std::string_view text, TextKey key);

// A catalogue text in a place that takes a string: a constant that converts to its text in the
// current language each time it is read.
class UiText {
 public:
  constexpr explicit UiText(TextKey key) : key_(key) {}

  [[nodiscard]] constexpr TextKey key() const { return key_; }
  [[nodiscard]] std::string_view view() const { return t(key_); }
  operator std::string_view() const { return t(key_); }  // NOLINT: reads as its text

  friend bool operator==(std::string_view text, const UiText& ui) { return text == ui.view(); }

 private:
  TextKey key_;
};

}  // namespace vintrel::i18n
