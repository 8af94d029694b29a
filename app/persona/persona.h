// The session persona: the system prompt every desktop and chat-bot agent starts with, plus the
// sections added for an expert role and for an anchored capability.
//
// The session start builds the prompt once and hands it to agent assembly, which also puts it in
// place of a stale persona when a stored conversation is resumed (assembly recognises the persona
// by its opening "You are Kelvane"). The base prompt reads the `VINTREL_TODO` switch so that it
// only speaks of `todowrite` when the tool is registered.
//
//   const plugins::InstalledPluginExperts plugins;  // app/kernel_host/plugins/loader.h
//   std::string prompt = persona::session_persona_with_capability(
//       "GLM-5.2", /*preview=*/true, meta.expert, capability, plugins);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/kernel_host/plugins/experts.h"

namespace kelvane::persona {

// The capability a session is anchored to.
struct AnchoredCapability {
  std::string name;
  std::optional<std::string> primary_skill = std::nullopt;  // the skill to load first
  std::optional<std::string> instructions = std::nullopt;   // appended as they are

  friend bool operator==(const AnchoredCapability&, const AnchoredCapability&) = default;
};

// The base persona for the model's display name. `preview` (project sessions of the desktop, never
// chat-bot sessions) adds the section that sends dev-server work to the built-in preview panel.
[[nodiscard]] std::string base_system_prompt(std::string_view model, bool preview);

// The final system prompt: the base persona, then the expert's role when `expert_id` (not blank)
// equals the `id` of an expert in `experts` exactly, then the anchored capability's section. An id
// that matches no expert leaves the base as it is.
[[nodiscard]] std::string session_persona_with_capability(
    std::string_view model, bool preview, std::optional<std::string_view> expert_id,
    const std::optional<AnchoredCapability>& capability, const plugins::ExpertCatalog& experts);

}  // namespace kelvane::persona
