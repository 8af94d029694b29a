#include "app/kernel_host/assembly/web_search_config.h"

#include <cstddef>
#include <sstream>
#include <utility>

#include "app/desktop_config/config_edit.h"
#include "app/desktop_config/config_toml.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/toml_text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::host_tools {
namespace {

using kelvane::desktop_config::parse_config_toml;
using kelvane::desktop_config::replaced;
using kelvane::desktop_config::TextOffsets;

using errors::AppError;
using vintrel::Err;
using vintrel::Result;

constexpr std::string_view kTable = "web_search";
constexpr std::string_view kKey = "api_key";
constexpr std::size_t kMaskedTailChars = 4;
using kelvane::desktop_config::kConfigFileMode;

// A TOML basic string holding exactly `value`.
std::string quoted(std::string_view value) {
  return vintrel::toml_text::basic_string(value);
}

bool blank_or_comment(std::string_view rest) {
  const std::size_t first = rest.find_first_not_of(" \t\r");
  return first == std::string_view::npos || rest[first] == '#' || rest[first] == '\n';
}

// The in-place edit, or none when the line editor cannot place it.
std::optional<std::string> edit_in_place(std::string_view text, const toml::table& root,
                                         std::optional<std::string_view> key) {
  const TextOffsets offsets(text);
  const toml::node* table_node = root.get(kTable);
  const toml::table* table = table_node == nullptr ? nullptr : table_node->as_table();
  const toml::node* value = table == nullptr ? nullptr : table->get(kKey);

  if (!key) {
    if (value == nullptr) return std::string(text);
    // Only a key-value line of its own is cut out; a key inside an inline table is not placed.
    const auto entry = table->find(kKey);
    const auto key_begin = offsets.at(entry->first.source().begin);
    const auto value_end = offsets.at(value->source().end);
    if (!key_begin || !value_end) return std::nullopt;
    const std::size_t start = offsets.line_start(*key_begin);
    if (text.substr(start, *key_begin - start).find_first_not_of(" \t") != std::string_view::npos) {
      return std::nullopt;
    }
    const std::size_t end = offsets.line_end(*value_end);
    if (!blank_or_comment(text.substr(*value_end, end - *value_end))) return std::nullopt;
    return replaced(text, start, end, "");
  }

  if (table_node == nullptr) {
    std::string out(text);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    if (!out.empty()) out += '\n';
    return out + "[" + std::string(kTable) + "]\n" + std::string(kKey) + " = " + quoted(*key) +
           "\n";
  }
  const std::string_view path[] = {kTable, kKey};
  return kelvane::desktop_config::set_string(text, root, path, *key);
}

}  // namespace

namespace desktop_config {

std::optional<std::string> web_search_api_key() {
  auto text =
      kelvane::desktop_config::read_config_text(kelvane::desktop_config::engine_config_path());
  if (!text) return std::nullopt;
  auto root = parse_config_toml(*text);
  if (!root) return std::nullopt;
  const std::optional<std::string> stored = (*root)[kTable][kKey].value<std::string>();
  if (!stored) return std::nullopt;
  const std::string_view trimmed = vintrel::utf8::trim(*stored);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace desktop_config

vintrel::json::Json to_json(const WebSearchConfigDto& config) {
  vintrel::json::Json out = vintrel::json::Json::object();
  out["api_key_masked"] =
      config.api_key_masked ? vintrel::json::Json(*config.api_key_masked) : nullptr;
  out["configured"] = config.configured;
  return out;
}

std::string mask_api_key(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < kMaskedTailChars; ++i) out += kMaskBullet;
  const std::size_t chars = vintrel::utf8::char_count(key);
  if (chars > kMaskedTailChars) {
    out += key.substr(vintrel::utf8::take_chars(key, chars - kMaskedTailChars).size());
  }
  return out;
}

Result<std::string, TomlParseError> edit_web_search_api_key(std::string_view document,
                                                            std::optional<std::string_view> key) {
  auto root = parse_config_toml(document);
  if (!root) return Err(std::move(root).error());

  toml::table expected = *root;
  if (key) {
    toml::table* table = expected[kTable].as_table();
    if (table == nullptr) {
      expected.insert_or_assign(kTable, toml::table{});
      table = expected[kTable].as_table();
    }
    table->insert_or_assign(kKey, std::string(*key));
  } else if (toml::table* table = expected[kTable].as_table()) {
    table->erase(kKey);
  }

  // The edit stands only when the edited text reads back as exactly the intended document.
  if (std::optional<std::string> edited = edit_in_place(document, *root, key)) {
    auto reread = parse_config_toml(*edited);
    if (reread && *reread == expected) return std::move(*edited);
  }
  vintrel::log::line("web_search", "config.toml rewritten whole: the key's place could not be "
                                   "edited in place");
  std::ostringstream whole;
  whole << expected << '\n';
  return whole.str();
}

WebSearchConfigDto read_web_search_config() {
  const std::optional<std::string> key = desktop_config::web_search_api_key();
  if (!key) return WebSearchConfigDto{};
  return WebSearchConfigDto{.api_key_masked = mask_api_key(*key), .configured = true};
}

Result<WebSearchConfigDto, AppError> write_web_search_api_key(std::optional<std::string_view> key) {
  auto path = kelvane::desktop_config::ensure_config_file("");
  if (!path) return Err(std::move(path).error());
  auto read = kelvane::desktop_config::read_config_text(*path);
  if (!read) return Err(AppError(read.error()));
  const std::string& text = *read;

  std::optional<std::string_view> trimmed;
  if (key) {
    trimmed = vintrel::utf8::trim(*key);
    if (trimmed->empty()) trimmed.reset();
  }
  auto root = parse_config_toml(text);
  if (!root) return Err(AppError::msg(std::string(kConfigParseFailed) + root.error().description));
  // The masked form sent back unchanged: the stored key stays and nothing is written.
  if (trimmed && trimmed->find(kMaskBullet) != std::string_view::npos) {
    return read_web_search_config();
  }

  auto edited = edit_web_search_api_key(text, trimmed);
  if (!edited)
    return Err(AppError::msg(std::string(kConfigParseFailed) + edited.error().description));
  auto written =
      vintrel::capabilities::fs::atomic_replace(*path, *edited, {.mode = kConfigFileMode});
  if (!written) return Err(AppError::msg(written.error().message()));
  return read_web_search_config();
}

}  // namespace kelvane::host_tools
