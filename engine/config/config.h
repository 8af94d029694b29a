// The on/off rule of optional tool switches read from the environment.
//
//   const char* raw = std::getenv("VINTREL_TODO");
//   bool todo = config::todo_enabled_from_env(raw ? std::optional<std::string_view>(raw)
//                                                 : std::nullopt, /*default_on=*/true);
#pragma once

#include <optional>
#include <string_view>

namespace vintrel::config {

// "1", "on" and "true" turn the switch on and "0", "off" and "false" turn it off (trimmed, any
// ASCII case); no value or any other text leaves `default_on`.
[[nodiscard]] bool todo_enabled_from_env(std::optional<std::string_view> value, bool default_on);

}  // namespace vintrel::config
