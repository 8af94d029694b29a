/*
 * Takes credentials out of settings held as JSON or TOML trees, rewriting the nodes in place while
 * one counter passed by reference adds up the changes. Both entry points replace whole values
 * chosen by member name or argument position first, and only then scrub the texts that remain. The
 * marker test links the passes: a value already replaced is passed over, so it is neither measured
 * nor counted again. `credential_args` serves both formats and sees only a flat list of views, so
 * each format builds that list from its own nodes.
 */
#include "app/diagnostics/bundle/redact.h"

#include <array>
#include <sstream>

#include "app/desktop_config/config_toml.h"
#include "engine/toolkit/json.h"

namespace kelvane::diagnostics {
namespace {

using vintrel::json::Json;

using secret_redact::is_redaction_marker;

// `value` must hold a string, since `get_ref` throws on any other type. `text` refers into
// `value`, so its size is read before the assignment overwrites it.
void replace_text(Json& value, std::uint64_t& count) {
  const auto& text = value.get_ref<const std::string&>();
  if (is_redaction_marker(text)) return;
  value = redaction_marker(text.size());
  ++count;
}

void redact_args(Json& args, std::uint64_t& count) {
  std::vector<std::string_view> texts;
  for (const Json& arg : args) {
    // An element that is not a string still takes a slot, as an empty view, so that `secret[i]`
    // and `args[i]` speak of the same argument.
    texts.push_back(arg.is_string() ? std::string_view(arg.get_ref<const std::string&>())
                                    : std::string_view());
  }
  const std::vector<bool> secret = credential_args(texts);
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The type is tested again because a flag marks whatever follows it, which may be a number.
    if (secret[i] && args[i].is_string()) replace_text(args[i], count);
  }
}

// The free-text scrub over every text of the value that no rule replaced (a key in a URL's query,
// a token under an innocent name).
void scrub_json_texts(Json& value, std::uint64_t& count) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (is_redaction_marker(text)) return;
    if (std::string scrubbed = scrub_text(text); scrubbed != text) {
      value = std::move(scrubbed);
      ++count;
    }
  } else if (value.is_object() || value.is_array()) {
    for (Json& member : value) scrub_json_texts(member, count);
  }
}

void scrub_toml_texts(toml::node& node, std::uint64_t& count) {
  if (auto* text = node.as_string()) {
    if (is_redaction_marker(text->get())) return;
    if (std::string scrubbed = scrub_text(text->get()); scrubbed != text->get()) {
      *text = std::move(scrubbed);
      ++count;
    }
  } else if (auto* table = node.as_table()) {
    for (auto&& [_, member] : *table) scrub_toml_texts(member, count);
  } else if (auto* array = node.as_array()) {
    for (auto& element : *array) scrub_toml_texts(element, count);
  }
}

// Declared ahead because the table walk and the node walk call each other.
void redact_toml_node(toml::node& node, std::uint64_t& count);

void redact_toml_table(toml::table& table, std::uint64_t& count) {
  for (auto&& [key, node] : table) {
    if (auto* text = node.as_string(); text != nullptr && is_secret_name(key.str())) {
      if (!is_redaction_marker(text->get())) {
        *text = redaction_marker(text->get().size());
        ++count;
      }
    } else if (auto* args = node.as_array(); args != nullptr && key.str() == "args") {
      std::vector<std::string_view> texts;
      for (auto& arg : *args) {
        const auto* s = arg.as_string();
        texts.push_back(s != nullptr ? std::string_view(s->get()) : std::string_view());
      }
      // Decided for the whole array before any string is overwritten, as the views point into
      // those strings.
      const std::vector<bool> secret = credential_args(texts);
      for (std::size_t i = 0; i < args->size(); ++i) {
        auto* s = (*args)[i].as_string();
        if (secret[i] && s != nullptr && !is_redaction_marker(s->get())) {
          *s = redaction_marker(s->get().size());
          ++count;
        }
      }
    } else {
      redact_toml_node(node, count);
    }
  }
}

// A string directly in an array has no key to judge it by and is left to `scrub_toml_texts`.
void redact_toml_node(toml::node& node, std::uint64_t& count) {
  if (auto* table = node.as_table()) {
    redact_toml_table(*table, count);
  } else if (auto* array = node.as_array()) {
    for (auto& element : *array) redact_toml_node(element, count);
  }
}

}  // namespace

// For {"--api-key", "abc", "--token=xyz", "run"}, the first flag marks index 1, "--token=xyz"
// marks itself by the part before "=", and "run" stays unmarked unless it looks like a token.
std::vector<bool> credential_args(const std::vector<std::string_view>& args) {
  std::vector<bool> secret(args.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool flag = arg.starts_with('-');
    const std::size_t equals = arg.find('=');
    if (flag && equals != std::string_view::npos) {
      // The value sits in the same argument, so the next one is not marked.
      secret[i] = is_secret_name(arg.substr(0, equals));
    } else if (flag && is_secret_name(arg) && i + 1 < args.size()) {
      secret[i + 1] = true;
    }
    // The "or" keeps the mark a preceding flag put on a plain value such as "abc".
    secret[i] = secret[i] || looks_like_token(arg);
  }
  return secret;
}

void redact_mcp_maps(Json& value, std::uint64_t& count) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      // Entries are replaced whatever their names, so even a harmless variable loses its text.
      if ((name == "env" || name == "headers") && member.is_object()) {
        for (auto& [_, entry] : member.items()) {
          if (entry.is_string()) replace_text(entry, count);
        }
      } else {
        redact_mcp_maps(member, count);
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) redact_mcp_maps(element, count);
  }
}

void redact_keys(Json& value, std::uint64_t& count) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      // A secret-named object is searched rather than replaced: in {"auth": {"token": "x"}} only
      // "x" becomes a marker.
      if (member.is_string() && is_secret_name(name)) {
        replace_text(member, count);
      } else if (member.is_array() && name == "args") {
        redact_args(member, count);
      } else {
        redact_keys(member, count);
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) redact_keys(element, count);
  }
}

std::pair<Json, std::uint64_t> redact_config_json(std::string_view name, Json value) {
  std::uint64_t count = 0;
  redact_mcp_maps(value, count);
  redact_keys(value, count);
  // Last, because a scrub before the name rules could shorten a secret, making its marker give the
  // wrong length and counting it twice.
  scrub_json_texts(value, count);
  if (name == "auth.json" && value.is_object()) {
    const auto user = value.find("user");
    if (user != value.end() && user->is_object()) {
      // Tested first because `[]` on an object would add the missing member.
      if (user->contains("name")) (*user)["name"] = "";
      if (user->contains("avatar")) (*user)["avatar"] = nullptr;
    }
  }
  return {std::move(value), count};
}

vintrel::Result<std::pair<std::string, std::uint64_t>, std::string>
redact_config_toml(std::string_view text) {
  auto parsed = desktop_config::parse_config_toml(text);
  if (!parsed) return vintrel::Err(std::move(parsed).error().description);
  toml::table table = std::move(parsed).value();
  std::uint64_t count = 0;
  redact_toml_table(table, count);
  scrub_toml_texts(table, count);
  std::ostringstream out;
  // Printed from the parsed tree, so comments and layout of the original text are not carried
  // over.
  out << table << '\n';
  return std::pair{out.str(), count};
}

}  // namespace kelvane::diagnostics
