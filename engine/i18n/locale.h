// The language of the product's texts, and the process-wide choice of it.
//
// The interface language decides it: the host sets it when the user picks a language, and every
// text lookup reads it afresh, so a text built after the switch is in the new language.
//
// clang-format off
//   if (auto chosen = parse_locale("en")) set_locale(*chosen);
//   if (current_locale() == Locale::English) ...
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vintrel::i18n {

enum class Locale : std::uint8_t { English, SimplifiedChinese };

// The process-wide locale: Simplified Chinese until set, and whenever it cannot be read.
[[nodiscard]] Locale current_locale();

// Sets the process-wide locale; any thread may call it.
void set_locale(Locale locale);

// The locale an interface language code names: "zh" (or "zh-CN") and "en"; nothing otherwise.
[[nodiscard]] std::optional<Locale> parse_locale(std::string_view code);

}  // namespace vintrel::i18n
