// The product text runtime: turns a `ProductMsg` into the text shown to the user, in the
// process-wide locale, with the named placeholders filled in.
//
// The locale is read afresh for every text, so a use site asks for it right before the lookup:
//
//   std::string message =
//       t_with(current_locale(), ProductMsg{ProductMsg::AuthenticationExpired{}}).into_string();
//
// The locale starts as Simplified Chinese (engine/i18n/locale.h) and the four text settings start
// empty, so placeholders take their defaults: "{brand}" "Vintrel", "{oauth}" "Glendrow OAuth",
// "{user_dir}" "<config dir>", "{project_dir}" "<project dir>". Every operation here may be called
// from any thread.
#pragma once

#include "engine/i18n/locale.h"
#include "engine/i18n/product.h"

#include <cstdint>
#include <string>

namespace vintrel::i18n {

// The process-wide text settings, one per placeholder.
enum class TextSetting : std::uint8_t {
  Brand,       // "{brand}": the product brand name
  OAuth,       // "{oauth}": the name of the sign-in service
  UserDir,     // "{user_dir}": the user configuration directory as shown to the user
  ProjectDir,  // "{project_dir}": the project directory as shown to the user
};

// The text of `msg` in `locale` (Simplified Chinese for that locale, English otherwise), with its
// placeholders filled in. A static catalogue text without "{" comes back as the same static text.
[[nodiscard]] ProductText t_with(Locale locale, const ProductMsg& msg);

// Fills "{brand}", "{oauth}", "{user_dir}" and "{project_dir}", in that order, each pass running
// over the result of the one before: a value holding a later placeholder gets filled by that
// later pass, one holding an earlier placeholder stays as written. A text without any "{" byte
// comes back unchanged (not copied); any other text comes back as a newly built string.
[[nodiscard]] ProductText substitute_placeholders(ProductText text);

// Sets one text setting for the whole process; an empty value restores the placeholder's default.
void set_text_setting(TextSetting setting, std::string value);

}  // namespace vintrel::i18n
