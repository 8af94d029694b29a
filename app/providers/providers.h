// The user's own model providers in providers.json (application data folder, mode 0600): loading,
// validated saving, key masking for the front end, keeping stored keys when masked ones come back,
// ordering, and resolving a session's provider and model into the host's provider input.
//
// Every operation reads the file anew; nothing is cached, so two windows and the chat bots always
// see the last save. A missing or unreadable file is the empty configuration.
//
//   ProvidersConfigDto stored = providers::load();
//   incoming.providers = providers::merge_preserving_keys(incoming.providers, stored.providers);
//   if (auto saved = providers::save(incoming); !saved) return Err(saved.error());
//
//   auto input = providers::get_session_provider_config(session.provider, session.model);
//   if (!input) return Err(input.error().display());
//   auto provider = kernel_host::provider::build_byok_provider(*input);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/providers/provider_build.h"
#include "app/providers/dto.h"
#include "engine/toolkit/result.h"

namespace kelvane::providers {

// The effective context window of a model without one of its own.
inline constexpr std::uint32_t kOllamaDefaultContextWindow = 8000;
inline constexpr std::uint32_t kDefaultContextWindow = 1'000'000;
// `app_data_dir`/providers.json.
[[nodiscard]] std::filesystem::path providers_json_path();

// Never fails: a missing, unreadable or malformed file gives the empty configuration (the file is
// left as it is). A provider without models gets one built from its legacy fields.
[[nodiscard]] ProvidersConfigDto load();

// Mirrors the first model into the legacy fields, validates every provider and writes the file
// whole through `settings_file::replace` (atomically, mode 0600; a file no load could read is first
// kept aside as "providers.json.corrupt"). The error is the text the settings screen shows; on a
// validation error the old file stays as it was.
[[nodiscard]] vintrel::Result<void, std::string> save(const ProvidersConfigDto& config);

// The configuration with every key replaced by `mask_key` of it.
[[nodiscard]] ProvidersConfigDto masked(const ProvidersConfigDto& config);

// Absent or blank: absent. More than 12 characters: the first 4, eight "•", the last 4. Else
// eight "•".
[[nodiscard]] std::optional<std::string> mask_key(const std::optional<std::string>& key);

// True for an absent or blank key and for any key holding "•": the front end sent back what it
// was shown, not a key.
[[nodiscard]] bool is_masked_or_empty(const std::optional<std::string>& key);

// The incoming providers (exactly those ids), each masked-or-empty key replaced by the stored key
// of the same id (absent when there is none).
[[nodiscard]] ProviderMap merge_preserving_keys(const ProviderMap& incoming,
                                                const ProviderMap& stored);

// The stored key of `provider_id`, only while `base_url` names the stored endpoint (compared
// trimmed, without trailing "/", ASCII case ignored; absent counts as empty). A changed URL gets
// nothing, so a stored key is never sent to a host the user did not save it for.
[[nodiscard]] std::optional<std::string>
real_key_if_base_url_matches(std::string_view provider_id,
                             const std::optional<std::string>& base_url);

// Every id (disabled ones included) by `order` (absent last), then by id.
[[nodiscard]] std::vector<std::string> ordered_ids(const ProvidersConfigDto& config);

// The trimmed display name when not empty, else the id.
[[nodiscard]] std::string provider_label(std::string_view id, const ProviderDto& provider);

// Why a session's provider could not be resolved.
struct ProviderGone {
  std::string provider_id;
};
struct ModelRemoved {
  std::string provider_label;
  std::string model;
};
struct ProviderResolveError {
  std::variant<ProviderGone, ModelRemoved> kind;

  // "会话绑定的模型服务「{id}」已不存在，请重新选择模型" or
  // "模型「{model}」已从模型服务「{label}」移除，请重新选择模型".
  [[nodiscard]] std::string display() const;
};

// The provider input of a session bound to `provider_id` with the stored `model` (none or blank:
// the provider's first model).
[[nodiscard]] vintrel::Result<kernel_host::provider::ByokProviderInput, ProviderResolveError>
get_session_provider_config(std::string_view provider_id, const std::optional<std::string>& model);

}  // namespace kelvane::providers
