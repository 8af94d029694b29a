#include "engine/capabilities/plugins/records.h"

#include "engine/capabilities/confined_path.h"
#include "engine/capabilities/mcp/file_text.h"
#include "engine/capabilities/plugins/capability_state.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::plugins {

std::string PluginError::message() const {
  return cause.empty() ? context : context + ": " + cause;
}

Result<ParsedDocument, json::JsonError> parse_document(std::string_view text) {
  // The JSON library passes over a UTF-8 byte-order mark at the start by itself.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Err(json::JsonError{"expected value at line 1 column 1"});
  }
  json::Json document = json::parse_or_discarded(text);
  if (document.is_discarded()) {
    auto strict = json::parse_strict(text);
    return Err(strict ? json::JsonError{"invalid JSON"} : std::move(strict).error());
  }
  return ParsedDocument{std::move(document), json::duplicate_keys(text)};
}

Result<std::optional<std::string>, std::string>
read_text_if_present(const std::filesystem::path& file) {
  auto bytes = mcp::read_if_present(file);
  if (bytes && *bytes && !utf8::is_valid(**bytes)) {
    return Err(std::string("stream did not contain valid UTF-8"));
  }
  return bytes;
}

json::JsonError untagged_mismatch(std::string_view type, std::string_view path) {
  return json::JsonError{"data did not match any variant of untagged enum " + std::string(type) +
                         " at " + std::string(path)};
}

bool is_array_element_of(std::string_view object_path, std::string_view array_path) {
  if (!object_path.starts_with(array_path)) return false;
  std::string_view rest = object_path.substr(array_path.size());
  if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']') return false;
  rest = rest.substr(1, rest.size() - 2);
  return rest.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<json::JsonError> refused_map_repeat(const ParsedDocument& parsed,
                                                  std::string_view map_key) {
  const json::Json& document = *parsed.document;
  const std::string map_path = json::member_path("$", map_key);
  const auto members = document.is_object() ? document.find(map_key) : document.end();
  for (const json::DuplicateKey& repeated : parsed.repeats) {
    if (repeated.object_path == "$") return repeated.error;
    if (members == document.end() || !members->is_object()) continue;
    for (const auto& member : members->items()) {
      const std::string entry = json::member_path(map_path, member.key());
      if (repeated.object_path == entry || repeated.object_path.starts_with(entry + ".")) {
        return repeated.error;
      }
    }
  }
  return std::nullopt;
}

Result<void, json::JsonError> paths_within_root(const std::filesystem::path& root,
                                                const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (auto inside = confine_to_root(root, path); !inside) {
      return Err(json::JsonError{std::move(inside).error()});
    }
  }
  return {};
}

bool entry_in_root(const std::filesystem::path& root, const std::filesystem::path& file) {
  std::error_code missing;
  (void)std::filesystem::status(file, missing);
  if (missing) return false;
  return capabilities::confined_path::stays_within("plugins", root, file);
}

std::string shown_path(const std::filesystem::path& path) {
  return utf8::decode_lossy(path.native());
}

}  // namespace vintrel::plugins
