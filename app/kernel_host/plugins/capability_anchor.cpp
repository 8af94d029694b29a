/*
 * Finds the installed plugin behind a capability id, strictly when a session is created and
 * leniently while it runs. Creation passes through the state file, the readiness query,
 * `resolve_exec_and_version` and `load_persona`, and the first refusal ends it with a code and a
 * message. The run-time path searches the same plugin list but turns whatever is missing into an
 * empty result. The class at the end forwards to both paths and supplies the readiness query it
 * holds.
 */
#include "app/kernel_host/plugins/capability_anchor.h"

#include <string>

#include "app/plugin_install/installer.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::plugins {
namespace {

namespace stdfs = std::filesystem;
namespace vp = vintrel::plugins;
using vintrel::Err;
using vintrel::text::fill_text;

// The refusals of a new anchor, in the user's language: the header shows them as they are.
constexpr vintrel::i18n::UiText kNotAdded{vintrel::i18n::TextKey::AnchorNotAdded};
// Used when the readiness query does not know the capability although the state file lists it.
constexpr vintrel::i18n::UiText kNotAddedShort{vintrel::i18n::TextKey::AnchorNotAddedShort};
constexpr vintrel::i18n::UiText kProviderUnavailable{
    vintrel::i18n::TextKey::AnchorProviderUnavailable};
constexpr vintrel::i18n::UiText kDependencyUnready{vintrel::i18n::TextKey::AnchorDependencyUnready};
constexpr vintrel::i18n::UiText kCapabilityDisabled{
    vintrel::i18n::TextKey::AnchorCapabilityDisabled};
// Arguments follow the order of the placeholders: plugin then marketplace here, plugin then
// capability in the next text.
constexpr std::string_view kProviderMissing = "该能力的提供方（{}@{}）不可用";
constexpr std::string_view kDefinitionMissing = "提供方（{}）的执行态定义中不存在能力 {}";
constexpr std::string_view kPersonaEscapes = "persona_ref 逃逸提供方根目录：{}";
constexpr std::string_view kPersonaUnreadable = "persona_ref 指向的文件不可读：{}（{}）";
constexpr std::string_view kPersonaEmpty = "persona_ref 指向的文件没有正文：{}";

AnchorResolveError failure(std::string_view code, std::string message) {
  return AnchorResolveError{std::string(code), std::move(message)};
}

// The definition's persona reference when it names one (trimmed), else none.
std::optional<std::string> persona_reference(const vp::CapabilityExecution& definition) {
  if (!definition.persona_ref) return std::nullopt;
  const std::string_view trimmed = vintrel::utf8::trim(*definition.persona_ref);
  // A blank reference counts as none. Otherwise it would name the provider's folder itself and
  // fail as an unreadable persona.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The version the installer recorded for plugin@marketplace; a failure to list counts as none.
std::optional<std::string> recorded_version(std::string_view marketplace, std::string_view plugin) {
  auto installed = plugin_install::installer::list_installed(std::nullopt);
  // The caller can fall back on the manifest's version, so a failed listing need not stop the
  // resolution.
  if (!installed) return std::nullopt;
  for (const plugin_install::InstalledPluginInfo& info : *installed) {
    if (info.name == plugin && info.marketplace == marketplace) return info.version;
  }
  return std::nullopt;
}

}  // namespace

vintrel::Result<std::string, AnchorResolveError> load_persona(const stdfs::path& provider_dir,
                                                              std::string_view reference) {
  // Joining with an absolute reference drops `provider_dir`, and ".." can climb out of it, so the
  // joined path is checked before the file is read.
  const stdfs::path path = provider_dir / stdfs::path(std::string(reference));
  if (auto inside = vp::ensure_within_root(provider_dir, path); !inside) {
    return Err(failure(kAnchorResolveFailed, fill_text(kPersonaEscapes, {inside.error()})));
  }
  auto text = read_utf8_file(path);
  if (!text) {
    return Err(failure(kAnchorResolveFailed,
                       fill_text(kPersonaUnreadable, {reference, text.error().reason})));
  }
  // Only the text after the front matter counts, so a file with nothing but front matter is
  // refused as empty.
  std::string body = parse_front_matter(*text).body;
  if (body.empty()) {
    return Err(failure(kAnchorResolveFailed, fill_text(kPersonaEmpty, {reference})));
  }
  return body;
}

// The hash covers the definition and not the plugin version, so an edited definition gives another
// hash even when the version stays the same.
std::string capability_descriptor_hash(const vp::CapabilityExecution& definition) {
  return vp::json_value_hash(vp::to_json(definition));
}

namespace capability_anchor {

vintrel::Result<ProviderDefinition, AnchorResolveError>
resolve_exec_and_version(std::string_view marketplace, std::string_view plugin,
                         std::string_view capability) {
  // The records are not const, so that the matching one can be moved into the result.
  for (InstalledPluginAssets& record : installed_plugin_assets(std::nullopt)) {
    if (record.plugin != plugin || record.marketplace != marketplace) continue;
    const vp::CapabilityExecution* definition = nullptr;
    for (const vp::CapabilityExecution& candidate : record.manifest.capabilities) {
      if (candidate.id == capability) {
        definition = &candidate;
        break;
      }
    }
    // The first plugin that matches decides. When it lacks the capability the search ends with
    // `kAnchorResolveFailed`, while a plugin that is not listed at all gives
    // `kAnchorProviderMissing`.
    if (definition == nullptr) {
      return Err(
          failure(kAnchorResolveFailed, fill_text(kDefinitionMissing, {plugin, capability})));
    }
    // With 1.2.0 in the installer's record and 1.3.0 in the manifest the result is 1.2.0; without
    // a record it is 1.3.0.
    std::string version = recorded_version(marketplace, plugin)
                              .value_or(record.manifest.version.value_or(
                                  definition->version.value_or(std::string())));
    // `definition` points into `record`, so the version and this copy must be taken before
    // `record` is moved.
    vp::CapabilityExecution copy = *definition;
    return ProviderDefinition{std::move(record), std::move(copy), std::move(version)};
  }
  return Err(failure(kAnchorProviderMissing, fill_text(kProviderMissing, {plugin, marketplace})));
}

// The order of the checks decides which code the caller sees: a capability that was not added is
// reported as such before its readiness is asked for.
vintrel::Result<ResolvedAnchor, AnchorResolveError>
resolve_for_create(std::string_view capability_id, const CapabilityReadinessQuery& readiness) {
  const std::optional<vp::CapabilityId> id = vp::parse_capability_id(capability_id);
  if (!id)
    return Err(
        failure(kAnchorCapabilityNotFound,
                vintrel::i18n::t_format(vintrel::i18n::TextKey::AnchorInvalidId, {capability_id})));
  auto file = vp::load_installed_capabilities_file();
  if (!file) return Err(failure(kAnchorResolveFailed, std::move(file).error()));
  if (!file->capabilities.contains(std::string(capability_id))) {
    return Err(failure(kAnchorCapabilityNotFound, std::string(kNotAdded)));
  }
  // The answer has two layers, and both must be checked before `**ready`: an error means the query
  // itself failed and its text is passed on, an empty optional means the capability is not added.
  auto ready = readiness(capability_id);
  if (!ready) return Err(failure(kAnchorResolveFailed, std::move(ready).error()));
  if (!*ready) return Err(failure(kAnchorCapabilityNotFound, std::string(kNotAddedShort)));
  // A missing and a disabled provider share one refusal. `Ready` alone leaves the switch and goes
  // on.
  switch (**ready) {
  case vp::CapabilityReadiness::ProviderMissing:
  case vp::CapabilityReadiness::ProviderDisabled:
    return Err(failure(kAnchorProviderMissing, std::string(kProviderUnavailable)));
  case vp::CapabilityReadiness::DependencyUnready:
    return Err(failure(kAnchorDependencyUnready, std::string(kDependencyUnready)));
  case vp::CapabilityReadiness::SelfDisabled:
    return Err(failure(kAnchorCapabilityDisabled, std::string(kCapabilityDisabled)));
  case vp::CapabilityReadiness::Ready: break;
  }
  // Readiness came from a separate query, so the provider or its definition can still be missing
  // here.
  VINTREL_TRY(ProviderDefinition found,
              resolve_exec_and_version(id->marketplace, id->plugin, id->capability));
  std::optional<std::string> persona;
  if (const std::optional<std::string> reference = persona_reference(found.definition)) {
    // A persona that is named but cannot be loaded refuses the new session; `resolve_for_runtime`
    // drops it instead.
    VINTREL_TRY(std::string body, load_persona(found.provider.plugin_dir, *reference));
    persona = std::move(body);
  }
  return ResolvedAnchor{
      .capability_id = std::string(capability_id),
      .plugin_version = std::move(found.plugin_version),
      .descriptor_hash = capability_descriptor_hash(found.definition),
      .display_zh = found.definition.display_zh,
      .domain = found.definition.domain,
      .skill = found.definition.skill,
      .persona = std::move(persona),
  };
}

// Consults neither the state file nor the readiness itself: the listed plugins and their manifests
// decide. A malformed id gives none, like an unknown one.
std::optional<RuntimeAnchor> resolve_for_runtime(std::string_view capability_id) {
  const std::optional<vp::CapabilityId> id = vp::parse_capability_id(capability_id);
  if (!id) return std::nullopt;
  for (const InstalledPluginAssets& record : installed_plugin_assets(std::nullopt)) {
    if (record.plugin != id->plugin || record.marketplace != id->marketplace) continue;
    for (const vp::CapabilityExecution& definition : record.manifest.capabilities) {
      if (definition.id != id->capability) continue;
      std::optional<std::string> persona;
      if (const std::optional<std::string> reference = persona_reference(definition)) {
        // The error is dropped on purpose of the lenient path: the name and the skill are still
        // returned, without a persona.
        if (auto body = load_persona(record.plugin_dir, *reference)) persona = std::move(*body);
      }
      return RuntimeAnchor{definition.display_zh, definition.skill, std::move(persona)};
    }
    // The matching plugin has no such capability. Later records are not tried, the same
    // first-match rule as in `resolve_exec_and_version`.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace capability_anchor

vintrel::Result<ResolvedAnchor, AnchorResolveError>
InstalledCapabilityAnchors::resolve_for_create(std::string_view capability_id) const {
  // `readiness_` must hold a callable, since calling an empty `std::function` throws
  // `std::bad_function_call`.
  return capability_anchor::resolve_for_create(capability_id, readiness_);
}

std::optional<RuntimeAnchor>
InstalledCapabilityAnchors::resolve_for_runtime(std::string_view capability_id) const {
  return capability_anchor::resolve_for_runtime(capability_id);
}

}  // namespace kelvane::plugins
