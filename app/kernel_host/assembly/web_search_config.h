// The search settings: the user's own Exa key, kept as "api_key" in the "web_search" table of the
// engine configuration file "config.toml" in the application data directory.
//
// The settings panel only ever sees the key masked. Saving edits the file in place: only the
// key's own text (or the line that holds it) changes, so the user's comments, layout and other
// settings stay as they were; the file is replaced atomically and left readable by its owner
// only, because it holds a credential. Every edit is checked by reading the result back; an edit
// the line editor cannot place soundly is written as the whole document instead, never as a file
// that means something else.
//
//   auto saved = write_web_search_api_key("exa-1234abcd");  // {"••••abcd", true}
//   read_web_search_config().configured;                     // true
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_config/config_file.h"
#include "app/errors/app_error.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::host_tools {

using kelvane::desktop_config::kConfigParseFailed;
using kelvane::desktop_config::TomlParseError;
// U+2022, four of them open every masked key.
inline constexpr std::string_view kMaskBullet = "•";

namespace desktop_config {

// The string at "web_search"."api_key"; none when the file, the table or the key is missing or
// the file cannot be read or parsed.
[[nodiscard]] std::optional<std::string> web_search_api_key();

}  // namespace desktop_config

struct WebSearchConfigDto {
  std::optional<std::string> api_key_masked{};
  bool configured = false;

  friend bool operator==(const WebSearchConfigDto&, const WebSearchConfigDto&) = default;
};

// {"api_key_masked": text or null, "configured": bool}, in this order.
[[nodiscard]] vintrel::json::Json to_json(const WebSearchConfigDto& config);

// Four bullets, then the key's last four characters when it has more than four.
[[nodiscard]] std::string mask_api_key(std::string_view key);

// The configuration text with "web_search"."api_key" set to `key` (none: removed, the table
// kept), the rest of the text unchanged where the edit can be placed; the error is the parser's
// description of a text that is not TOML.
[[nodiscard]] vintrel::Result<std::string, TomlParseError>
edit_web_search_api_key(std::string_view document, std::optional<std::string_view> key);

[[nodiscard]] WebSearchConfigDto read_web_search_config();

// Stores the trimmed key; none or blanks remove it; a key holding a bullet (the masked form sent
// back) changes nothing. Answers the configuration as it then stands. Error texts never hold the
// key.
[[nodiscard]] vintrel::Result<WebSearchConfigDto, errors::AppError>
write_web_search_api_key(std::optional<std::string_view> key);

}  // namespace kelvane::host_tools
