/*
 * Keeps provider settings as one JSON document that passes through the same few steps each time.
 * `load` parses the text and gives providers without models an entry, `save` mirrors, validates
 * and replaces the file, and both rely on `parse_text` to decide what counts as readable. Keys
 * leave through `mask_key` and return through `merge_preserving_keys`, which recognises a mask by
 * its bullet character. The lookups by provider id call `load` themselves, so they see what was
 * last saved and not a configuration the caller still holds in memory.
 */
#include "app/providers/providers.h"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/app_home/settings_file.h"
#include "app/providers/dto_json.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::providers {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;

// With 4 characters shown at each end and masks of this form used only from 13 characters up, at
// least 5 characters stay hidden.
constexpr std::size_t kMaskEdgeChars = 4;
constexpr std::size_t kMaskMinimumChars = 12;  // keys up to this long show no character at all
// `is_masked_or_empty` searches for this one character, so the mask below must go on containing
// it; otherwise a returned mask would be taken for a new key and stored.
constexpr std::string_view kBullet = "\u2022";
constexpr std::string_view kEightBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

constexpr vintrel::i18n::UiText kNoModelsText{vintrel::i18n::TextKey::ProviderNeedsModel};
constexpr vintrel::i18n::UiText kDuplicateModelText{vintrel::i18n::TextKey::ProviderDuplicateModel};
constexpr vintrel::i18n::UiText kProviderGoneText{vintrel::i18n::TextKey::SessionProviderGone};
constexpr vintrel::i18n::UiText kModelRemovedText{vintrel::i18n::TextKey::SessionModelRemoved};

std::string_view trimmed(std::string_view text) {
  return vintrel::utf8::trim(text);
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || trimmed(*text).empty();
}

// The configuration a stored text holds; none when the text is not UTF-8, not JSON, repeats a key
// or holds a malformed record.
std::optional<ProvidersConfigDto> parse_text(std::string_view text) {
  if (!vintrel::utf8::is_valid(text)) return std::nullopt;
  auto doc = vintrel::json::parse_strict(text);
  if (!doc) return std::nullopt;
  auto config = vintrel::json::decode<ProvidersConfigDto>(*doc, "$");
  if (!config) return std::nullopt;
  return std::move(config).value();
}

// The last `count` characters of `text` (all of it when shorter).
std::string_view last_chars(std::string_view text, std::size_t count) {
  std::vector<std::size_t> starts;
  // Steps by whole characters and notes the byte offset of each, so the cut below never falls
  // inside a multi-byte character.
  for (std::size_t at = 0; at < text.size(); at += vintrel::utf8::decode_at(text, at).length) {
    starts.push_back(at);
  }
  if (starts.size() <= count) return text;
  return text.substr(starts[starts.size() - count]);
}

std::string normalized_base_url(const std::optional<std::string>& url) {
  if (!url) return {};
  return vintrel::text::ascii_lower(vintrel::text::without_trailing_slashes(trimmed(*url)));
}

// The first validation failure in map order, or none.
std::optional<std::string> invalid_provider(const ProvidersConfigDto& config) {
  for (const auto& [id, provider] : config.providers) {
    if (provider.models.empty()) {
      return vintrel::text::fill_text(kNoModelsText, {provider_label(id, provider)});
    }
    // Holds views into `config`, which outlives the set. Names are compared exactly, so "a" and
    // "A" count as two models.
    std::set<std::string_view> seen;
    for (const ProviderModelDto& model : provider.models) {
      if (!seen.insert(model.model).second) {
        return vintrel::text::fill_text(kDuplicateModelText,
                                        {provider_label(id, provider), model.model});
      }
    }
  }
  return std::nullopt;
}

}  // namespace

stdfs::path providers_json_path() {
  return app_home::app_data_dir() / "providers.json";
}

ProvidersConfigDto load() {
  const std::optional<std::string> text = settings_file::read_text(providers_json_path());
  // No text and unparsable text both end in the empty configuration, so a caller cannot tell them
  // apart from the result.
  if (!text) return {};
  std::optional<ProvidersConfigDto> parsed = parse_text(*text);
  if (!parsed) return {};
  ProvidersConfigDto config = std::move(*parsed);
  for (auto& [id, provider] : config.providers) {
    // Only an empty list is filled from the legacy fields; once a list has entries, those fields
    // are ignored here. The change stays in memory until someone saves it.
    if (!provider.models.empty()) continue;
    provider.models.push_back(
        ProviderModelDto{provider.model, provider.context_window, provider.supports_images});
  }
  return config;
}

Result<void, std::string> save(const ProvidersConfigDto& config) {
  // Works on a copy, so the caller's configuration does not receive the mirrored legacy fields.
  ProvidersConfigDto copy = config;
  for (auto& [id, provider] : copy.providers) {
    // There is no first model to mirror; the provider is left as it is for `invalid_provider` to
    // reject below.
    if (provider.models.empty()) continue;
    const ProviderModelDto& first = provider.models.front();
    provider.model = first.model;
    provider.context_window = first.context_window;
    provider.supports_images = first.supports_images;
  }
  // Must come before the write: returning here is what leaves the old file untouched when one
  // provider is invalid.
  if (auto invalid = invalid_provider(copy)) return Err(std::move(*invalid));

  // A file that no load could read would be replaced by a configuration built without it; the
  // writer keeps its bytes beside it for the user instead.
  return settings_file::replace(providers_json_path(), vintrel::json::dump_pretty(to_json(copy)),
                                [](std::string_view text) { return parse_text(text).has_value(); });
}

ProvidersConfigDto masked(const ProvidersConfigDto& config) {
  ProvidersConfigDto out = config;
  for (auto& [id, provider] : out.providers) provider.api_key = mask_key(provider.api_key);
  return out;
}

std::optional<std::string> mask_key(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  const std::string_view bare = trimmed(*key);
  if (bare.empty()) return std::nullopt;
  // Counts characters of the trimmed key, not bytes. A key of 12 gives bullets alone, while
  // "abcdefghijklm" with 13 gives "abcd", eight bullets and "jklm". The number of bullets is
  // fixed, so a mask does not tell the key's length.
  if (vintrel::utf8::char_count(bare) <= kMaskMinimumChars) return std::string(kEightBullets);
  std::string out(vintrel::utf8::take_chars(bare, kMaskEdgeChars));
  out += kEightBullets;
  out += last_chars(bare, kMaskEdgeChars);
  return out;
}

bool is_masked_or_empty(const std::optional<std::string>& key) {
  // The blank test comes first because it also covers an absent key, which the search must not
  // dereference.
  return is_blank(key) || key->find(kBullet) != std::string::npos;
}

ProviderMap merge_preserving_keys(const ProviderMap& incoming, const ProviderMap& stored) {
  ProviderMap out = incoming;
  for (auto& [id, provider] : out) {
    // A key without a bullet is taken as newly typed and wins over the stored one. A blank key
    // counts as unchanged, so clearing the field keeps the stored key and does not delete it.
    if (!is_masked_or_empty(provider.api_key)) continue;
    const auto kept = stored.find(id);
    provider.api_key = kept == stored.end() ? std::nullopt : kept->second.api_key;
  }
  return out;
}

std::optional<std::string>
real_key_if_base_url_matches(std::string_view provider_id,
                             const std::optional<std::string>& base_url) {
  const ProvidersConfigDto config = load();
  const auto found = config.providers.find(std::string(provider_id));
  if (found == config.providers.end()) return std::nullopt;
  if (normalized_base_url(found->second.base_url) != normalized_base_url(base_url)) {
    return std::nullopt;
  }
  return found->second.api_key;
}

std::vector<std::string> ordered_ids(const ProvidersConfigDto& config) {
  std::vector<std::pair<std::uint32_t, std::string>> keyed;
  keyed.reserve(config.providers.size());
  for (const auto& [id, provider] : config.providers) {
    // An absent order becomes the largest 32-bit value and so sorts last. The pair compares order
    // first and id second: b with 2, c with 2 and a without an order come out as b, c, a.
    keyed.emplace_back(provider.order.value_or(std::numeric_limits<std::uint32_t>::max()), id);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> ids;
  ids.reserve(keyed.size());
  for (auto& [order, id] : keyed) ids.push_back(std::move(id));
  return ids;
}

std::string provider_label(std::string_view id, const ProviderDto& provider) {
  if (provider.display_name) {
    const std::string_view name = trimmed(*provider.display_name);
    if (!name.empty()) return std::string(name);
  }
  return std::string(id);
}

std::string ProviderResolveError::display() const {
  if (const auto* gone = std::get_if<ProviderGone>(&kind)) {
    return vintrel::text::fill_text(kProviderGoneText, {gone->provider_id});
  }
  // The variant has two alternatives and the first was ruled out above, so this `get` cannot
  // throw.
  const auto& removed = std::get<ModelRemoved>(kind);
  return vintrel::text::fill_text(kModelRemovedText, {removed.model, removed.provider_label});
}

Result<kernel_host::provider::ByokProviderInput, ProviderResolveError>
get_session_provider_config(std::string_view provider_id, const std::optional<std::string>& model) {
  const ProvidersConfigDto config = load();
  const auto found = config.providers.find(std::string(provider_id));
  if (found == config.providers.end()) {
    return Err(ProviderResolveError{ProviderGone{std::string(provider_id)}});
  }
  const ProviderDto& provider = found->second;

  // Points into `config`, a local that lives until the return; the fields needed later are copied
  // into `input`.
  const ProviderModelDto* entry = nullptr;
  if (!is_blank(model)) {
    const std::string_view wanted = trimmed(*model);
    const auto match = std::find_if(provider.models.begin(), provider.models.end(),
                                    [&](const ProviderModelDto& m) { return m.model == wanted; });
    // A named model that is no longer listed is an error and does not fall back to the first
    // model, so a session never changes model silently.
    if (match == provider.models.end()) {
      return Err(ProviderResolveError{
          ModelRemoved{provider_label(provider_id, provider), std::string(wanted)}});
    }
    entry = &*match;
  } else if (!provider.models.empty()) {
    entry = &provider.models.front();
  } else {
    return Err(ProviderResolveError{ProviderGone{std::string(provider_id)}});
  }

  kernel_host::provider::ByokProviderInput input;
  input.provider_type = provider.type;
  input.model = entry->model;
  // The blank test trims, but the value is copied as stored. Absent or blank values leave the
  // default of `input` in place, and the same holds for the URL.
  if (!is_blank(provider.api_key)) input.api_key = *provider.api_key;
  if (!is_blank(provider.base_url)) input.base_url = *provider.base_url;
  // An absent window and an explicit 0 are treated alike. `context_window` then stays 0, while the
  // effective window becomes 8000 for the type "ollama" and 1000000 for the others; a configured
  // 32000 goes into both fields.
  const std::uint32_t configured = entry->context_window.value_or(0);
  input.context_window = configured;
  if (configured != 0) {
    input.effective_context_window = configured;
  } else {
    input.effective_context_window =
        provider.type == "ollama" ? kOllamaDefaultContextWindow : kDefaultContextWindow;
  }
  input.vision = entry->supports_images;
  return input;
}

}  // namespace kelvane::providers
