// The engine configuration file "config.toml" in the application data directory, as the settings
// that live in it share it: the desktop's own choices (desktop_config.h) and the search key
// (app/kernel_host/assembly/web_search_config.h). Each owner edits only its own keys and writes the
// whole file through `fs::atomic_replace`, readable by its owner only (the file can hold a key).
//
//   auto path = ensure_config_file("");           // created (mode 0600) when missing
//   auto text = read_config_text(*path);           // the whole file, or the system's error
//   auto root = parse_config_toml(*text);          // config_toml.h
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/errors/app_error.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::desktop_config {

// "Vintrel 配置文件解析失败：", followed by the parser's description.
inline constexpr vintrel::i18n::UiText kConfigParseFailed{
    vintrel::i18n::TextKey::ConfigParseFailed};
inline constexpr std::uint32_t kConfigFileMode = 0600;

// The TOML parser's description of a text it refused.
struct TomlParseError {
  std::string description;
};

// "config.toml" in the application data directory.
[[nodiscard]] std::filesystem::path engine_config_path();

// The configuration file's path, creating it (and its folders) with `initial` as its content
// when there is none. A file another writer has just made is never replaced.
[[nodiscard]] vintrel::Result<std::filesystem::path, errors::AppError>
ensure_config_file(std::string_view initial);

// The whole file; the error is the operating system's.
[[nodiscard]] vintrel::Result<std::string, std::error_code>
read_config_text(const std::filesystem::path& path);

}  // namespace kelvane::desktop_config
