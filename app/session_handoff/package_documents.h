// The five Markdown documents of a handoff package, rendered from the source's inventory, the
// model-written draft, the model's name and the package root. They keep three kinds of content
// apart for the receiving agent: facts the program collected, claims the model wrote (always
// marked as unconfirmed candidates), and fixed instructions for checking both. Every renderer is
// a pure function; only the package writer touches the disk.
//
// clang-format off
//   std::string start = render_pickup_prompt(inventory, "/x/handoff-abc/abc");
//   // "...1. /x/handoff-abc/abc/handoff-draft.md\n..."
//   std::string draft = render_handoff_draft(inventory, draft, "deepseek-v4-flash");
// clang-format on
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/session_handoff/handoff_draft.h"
#include "app/session_handoff/source_inventory.h"

namespace kelvane::session_handoff {

inline constexpr std::string_view kReadmeFile = "README.md";
inline constexpr std::string_view kPickupPromptFile = "START-HERE.md";
inline constexpr std::string_view kHandoffDraftFile = "handoff-draft.md";
inline constexpr std::string_view kManifestFolder = "manifest";
inline constexpr std::string_view kSourceInventoryFile = "source-inventory.md";
inline constexpr std::string_view kReviewFolder = "review";
inline constexpr std::string_view kDriftAuditFile = "drift-audit.md";

// The working folder of the source as the documents name it: "（未知）" when it is not known.
[[nodiscard]] std::string package_work_dir(const SourceInventory& inventory);

// "LOOP-" and the 1-based position written with at least three digits.
[[nodiscard]] std::string loop_label(std::size_t position);

// The label of the main wire in the inventory document.
[[nodiscard]] std::string wire_label(const SourceInventory& inventory);

// README.md of the package folder.
[[nodiscard]] std::string render_package_readme(const SourceInventory& inventory);

// START-HERE.md; the root's bytes that are not UTF-8 are written as U+FFFD.
[[nodiscard]] std::string render_pickup_prompt(const SourceInventory& inventory,
                                               const std::filesystem::path& package_root);

// handoff-draft.md.
[[nodiscard]] std::string render_handoff_draft(const SourceInventory& inventory,
                                               const HandoffDraft& draft, std::string_view model);

// manifest/source-inventory.md.
[[nodiscard]] std::string render_source_inventory(const SourceInventory& inventory);

// review/drift-audit.md.
[[nodiscard]] std::string render_drift_audit(const SourceInventory& inventory,
                                             const HandoffDraft& draft);

}  // namespace kelvane::session_handoff
