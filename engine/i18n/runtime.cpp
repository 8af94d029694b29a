#include "engine/i18n/runtime.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>

namespace vintrel::i18n {
namespace {

struct Placeholder {
  std::string_view name;
  std::string_view fallback;
};

// In substitution order; indexed by TextSetting.
constexpr std::array<Placeholder, 4> kPlaceholders{{
    {"{brand}", "Vintrel"},
    {"{oauth}", "Glendrow OAuth"},
    {"{user_dir}", "<config dir>"},
    {"{project_dir}", "<project dir>"},
}};
static_assert(static_cast<std::size_t>(TextSetting::Brand) == 0 &&
              static_cast<std::size_t>(TextSetting::OAuth) == 1 &&
              static_cast<std::size_t>(TextSetting::UserDir) == 2 &&
              static_cast<std::size_t>(TextSetting::ProjectDir) == 3);

// The product's texts are Chinese by default; the interface language switches them.
constexpr Locale kDefaultLocale = Locale::SimplifiedChinese;

struct LockedLocale {
  std::shared_mutex mutex;
  Locale value = kDefaultLocale;
};

struct LockedSetting {
  std::shared_mutex mutex;
  std::string value;
};

// Function-local statics: texts may be looked up from other translation units' static
// initialisers, before namespace-scope globals of this one would be constructed.
LockedLocale& process_locale() {
  static LockedLocale locale;
  return locale;
}

std::array<LockedSetting, 4>& process_settings() {
  static std::array<LockedSetting, 4> settings;
  return settings;
}

// Copies the setting out under its read lock, so no lock is held during text work and never two
// at once. A lock that cannot be taken counts as an unset setting.
std::string setting_or_default(std::size_t index) {
  std::string value;
  try {
    LockedSetting& setting = process_settings()[index];
    std::shared_lock lock(setting.mutex);
    value = setting.value;
  } catch (const std::system_error&) {
    value.clear();
  }
  if (value.empty()) value = kPlaceholders[index].fallback;
  return value;
}

std::string replace_all(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(name, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(value);
    pos = hit + name.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

Locale current_locale() {
  LockedLocale& locale = process_locale();
  try {
    std::shared_lock lock(locale.mutex);
    return locale.value;
  } catch (const std::system_error&) {
    return kDefaultLocale;
  }
}

void set_locale(Locale value) {
  LockedLocale& locale = process_locale();
  std::unique_lock lock(locale.mutex);
  locale.value = value;
}

std::optional<Locale> parse_locale(std::string_view code) {
  if (code == "zh" || code == "zh-CN") return Locale::SimplifiedChinese;
  if (code == "en") return Locale::English;
  return std::nullopt;
}

ProductText t_with(Locale locale, const ProductMsg& msg) {
  ProductText text = locale == Locale::SimplifiedChinese ? chinese_text(msg) : english_text(msg);
  return substitute_placeholders(std::move(text));
}

ProductText substitute_placeholders(ProductText text) {
  if (text.view().find('{') == std::string_view::npos) return text;

  std::string current(text.view());
  for (std::size_t i = 0; i < kPlaceholders.size(); ++i) {
    const std::string value = setting_or_default(i);
    current = replace_all(current, kPlaceholders[i].name, value);
  }
  return ProductText::owned(std::move(current));
}

void set_text_setting(TextSetting setting, std::string value) {
  LockedSetting& slot = process_settings()[static_cast<std::size_t>(setting)];
  std::unique_lock lock(slot.mutex);
  slot.value = std::move(value);
}

}  // namespace vintrel::i18n
