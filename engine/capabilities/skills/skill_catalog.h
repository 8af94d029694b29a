// The skill catalogue: the list of skills the model is shown at session start, and
// `SkillCatalogHook`, which keeps it in the conversation.
//
// Skills the user's text mentions come first, then those from ".claude" paths, then ".agents"
// paths, then the rest, each group by key. Lines stop at a byte budget; the skills left out stay
// reachable through `list_skills`, as the catalogue's last line says.
//
//   std::optional<std::string> catalog = registry.render_catalog_prioritizing(first_prompt);
//   hooks.push_back(std::make_shared<SkillCatalogHook>(catalog));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/hook.h"
#include "engine/kernel/message.h"

namespace vintrel::skills {

inline constexpr std::string_view kCatalogHeader = "=== AVAILABLE SKILLS ===";
inline constexpr std::size_t kCatalogBudgetBytes = 8000;
inline constexpr std::size_t kMaxDescriptionChars = 1024;

struct CatalogEntry {
  std::string name;
  std::string description;
  std::uint8_t rank = 3;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// 1 for a path containing ".claude", else 2 for one containing ".agents", else 3.
[[nodiscard]] std::uint8_t source_rank(const std::filesystem::path& source_path);
// True when `key` occurs in `text` (ASCII case ignored) with no letter, digit, "-", ":" or "_"
// directly before or after it.
[[nodiscard]] bool mentions_skill(std::string_view text, std::string_view key);
// The catalogue text, or nothing without entries.
[[nodiscard]] std::optional<std::string>
render_skill_catalog_prioritizing(std::vector<CatalogEntry> entries,
                                  std::span<const std::string> mentioned);

// Puts the catalogue after the leading System messages of a new conversation, and replaces (or,
// without skills, removes) the one an earlier run left in a resumed one.
class SkillCatalogHook final : public kernel::LifecycleHooks {
 public:
  explicit SkillCatalogHook(std::optional<std::string> catalog) : catalog_(std::move(catalog)) {}

  const std::optional<std::string>& catalog() const { return catalog_; }

  // The work of `session_start` on a message list.
  void place_catalog(std::vector<kernel::Message>& messages) const;

  // Writes into the conversation the session loop owns (see place_catalog).
  void session_start(kernel::Conversation& conversation, bool resumed) override;

 private:
  std::optional<std::string> catalog_;
};

}  // namespace vintrel::skills
