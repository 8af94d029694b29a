// ScopedLocale: makes one language that of the product's texts for the life of the object, then
// restores the one it found. The locale is process-wide: set it up before any thread of the code
// under test starts and drop it after they have ended.
//
//   ScopedLocale english(vintrel::i18n::Locale::English);
//   EXPECT_EQ(error.message, "Authentication expired — please run /login to sign in again");
#pragma once

#include "engine/i18n/locale.h"

namespace kelvane::testing {

class ScopedLocale {
 public:
  explicit ScopedLocale(vintrel::i18n::Locale locale) : before_(vintrel::i18n::current_locale()) {
    vintrel::i18n::set_locale(locale);
  }
  ~ScopedLocale() { vintrel::i18n::set_locale(before_); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  vintrel::i18n::Locale before_;
};

}  // namespace kelvane::testing
