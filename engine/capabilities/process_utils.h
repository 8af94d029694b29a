// A UTF-8 character type for child processes.
//
// Shell tools, command hooks and skill expansion run children whose output the engine reads as
// UTF-8. A child inheriting the C or POSIX locale would print non-ASCII text as escapes or
// question marks, so the locale variables are set or removed on the command before it is spawned.
// The values are locale names that glibc always knows: "C.UTF-8" is built in, whereas language
// locales such as "en_US.UTF-8" exist only where they were generated, and one unknown name makes
// the child fall back to plain ASCII for every category.
//
//   process_utils::apply_utf8_locale_env(command);  // command.set_env / command.remove_env
#pragma once

#include <array>
#include <concepts>
#include <map>
#include <string>
#include <string_view>

namespace vintrel::capabilities::process_utils {

// The locale variables handled, in the order they are applied.
inline constexpr std::array<std::string_view, 3> kLocaleVariables = {"LC_ALL", "LC_CTYPE", "LANG"};

// What `LC_CTYPE` and `LANG` become when they do not already give a UTF-8 character type.
inline constexpr std::string_view kUtf8Ctype = "C.UTF-8";
inline constexpr std::string_view kUtf8Lang = "C.UTF-8";

// The locale variables a child should have, decided from this process's environment: a variable
// in the map is set to its value, a variable missing from it is removed.
[[nodiscard]] std::map<std::string, std::string> utf8_locale_overrides();

// A command whose environment can be edited before it is spawned.
template <class C>
concept EnvironmentEditable = requires(C& command, std::string_view name, std::string_view value) {
  command.set_env(name, value);
  command.remove_env(name);
};

// Sets or removes `LC_ALL`, `LC_CTYPE` and `LANG` on `command` as `utf8_locale_overrides`
// decides; its other variables are untouched. Blocking and asynchronous commands alike.
template <EnvironmentEditable C>
void apply_utf8_locale_env(C& command) {
  const std::map<std::string, std::string> overrides = utf8_locale_overrides();
  for (std::string_view name : kLocaleVariables) {
    const auto found = overrides.find(std::string(name));
    if (found != overrides.end()) {
      command.set_env(name, found->second);
    } else {
      command.remove_env(name);
    }
  }
}

}  // namespace vintrel::capabilities::process_utils
