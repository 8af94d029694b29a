// The bounded, deterministic picture of one source session that a handoff or a continued session
// is built from: the numbered user prompts, the evidence lines, the assistant's last reply, the
// digests of up to five subagent wires (`HandoffInputs`), and the fact list of its inventory.
//
// clang-format off
//   VINTREL_TRY(auto collected, collect_handoff_inputs_with(ref, /*include_subagents=*/false));
//   auto& [inventory, inputs] = collected;
//   std::string evidence = compose_evidence_with_subagents(inputs);
//   std::string facts = facts_for_prompt(inventory);
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/session_handoff/digest_feeders.h"
#include "app/session_handoff/source_inventory.h"
#include "app/session_handoff/sources.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_handoff {

using vintrel::Result;

inline constexpr std::size_t kPromptDigestBytes = 12000;
inline constexpr std::size_t kEvidenceBytes = 18000;
inline constexpr std::size_t kTailReplyChars = 2000;
inline constexpr std::size_t kSubagentDigestChars = 4000;
inline constexpr std::size_t kPreviewChars = 2000;

inline constexpr std::string_view kPromptsOmittedLine =
    "...(earlier prompts omitted; latest prompts kept)\n";
inline constexpr std::string_view kEvidenceCutLine = "...（更早证据已截断）\n";

struct WireDigest {
  std::string prompt_digest;
  std::string evidence;
  std::string tail_reply;

  friend bool operator==(const WireDigest&, const WireDigest&) = default;
};

struct HandoffInputs {
  std::string prompt_digest;
  std::string evidence;
  std::string tail_reply;
  std::vector<std::pair<std::string, std::string>> subagent_digests;

  friend bool operator==(const HandoffInputs&, const HandoffInputs&) = default;
};

struct CollectedInputs {
  SourceInventory inventory;
  HandoffInputs inputs;
};

// Checks that the reference names an existing main session of a supported tool, reads its
// inventory and digests its main wire (and, when asked, its subagent wires). The sources are
// looked up under the user's home folder, or under `home`.
[[nodiscard]] Result<CollectedInputs, std::string>
collect_handoff_inputs_with(const SessionSourceRef& ref, bool include_subagents);
[[nodiscard]] Result<CollectedInputs, std::string>
collect_handoff_inputs_in(const std::filesystem::path& home, const SessionSourceRef& ref,
                          bool include_subagents);

// The rendered digest of a filled collector.
[[nodiscard]] WireDigest render_digest(const DigestCollectors& collectors);

// Feeds every line or message of the wire to its tool's feeder and renders the result.
[[nodiscard]] Result<WireDigest, std::string> digest_wire(std::string_view tool,
                                                          std::string_view wire_path);

struct SubagentWireFile {
  std::string name;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// Kimi Code's agent folders other than "main", and Claude Code's "subagents" folder and
// sidechain files beside the session file; no entries for the other tools.
[[nodiscard]] std::vector<SubagentWireFile> list_subagent_wires(std::string_view tool,
                                                                std::string_view source_path);

// The five largest subagent wires as (name, digest text); never fails.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
collect_subagent_digests(std::string_view tool, std::string_view source_path);

// The evidence, followed by the subagent section when there are subagent digests.
[[nodiscard]] std::string compose_evidence_with_subagents(const HandoffInputs& inputs);

// The deterministic fact list of the inventory, one "- key: value" line each.
[[nodiscard]] std::string facts_for_prompt(const SourceInventory& inventory);

// Empty for a blank text; else the trimmed, whitespace-collapsed text cut to 2000 characters.
[[nodiscard]] std::string clip_preview_text(std::string_view text);

}  // namespace kelvane::session_handoff
