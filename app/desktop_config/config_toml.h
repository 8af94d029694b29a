// The TOML reading of the configuration file, for the sources that edit it (toml++ is a heavy
// header: include this only from sources).
//
//   auto root = parse_config_toml(text);
//   if (!root) return Err(AppError::msg(std::string(kConfigParseFailed) +
//   root.error().description));
#pragma once

#include <string_view>

#include <toml++/toml.h>

#include "app/desktop_config/config_file.h"

namespace kelvane::desktop_config {

[[nodiscard]] vintrel::Result<toml::table, TomlParseError> parse_config_toml(std::string_view text);

}  // namespace kelvane::desktop_config
