// SkillRegistry: the skills of an ordered list of directories, by key.
//
// Loading scans each directory in turn: top-level ".md" files (except in a directory named
// "commands") and every "SKILL.md" directory up to eight levels down. A skill inserted under a key
// already taken replaces the earlier one, so later directories override earlier ones. A registry
// never changes once loaded; callers that need what is on disk now load a new one. An entry that
// is a link leading out of the directory being loaded is skipped with a log line.
//
//   auto registry = std::make_shared<SkillRegistry>(SkillRegistry::load(roots));
//   if (auto skill = registry->get("skills:review")) run(*skill);
//   for (const auto& [key, description] : registry->list()) show(key, description);
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/skills/skill.h"

namespace vintrel::skills {

// Directories deeper than this below a root are not searched.
inline constexpr int kMaxScanDepth = 8;

// A Markdown file where a skill would be that could not be loaded, and why.
struct RejectedSkill {
  std::filesystem::path dir;
  std::filesystem::path source_path;
  SkillError error;
  friend bool operator==(const RejectedSkill&, const RejectedSkill&) = default;
};

struct SkillIndex {
  std::map<std::string, std::shared_ptr<const Skill>, std::less<>> skills;
  std::vector<RejectedSkill> rejected;  // in scan order
};

class SkillRegistry {
 public:
  SkillRegistry();
  SkillRegistry(SkillRegistry&& other) noexcept;
  SkillRegistry& operator=(SkillRegistry&&) = delete;
  SkillRegistry(const SkillRegistry&) = delete;
  SkillRegistry& operator=(const SkillRegistry&) = delete;
  ~SkillRegistry();

  // Never fails: unreadable directories are skipped; unreadable files and invalid skills are
  // left out of the skills and kept in `rejected`.
  [[nodiscard]] static SkillRegistry load(const std::vector<std::filesystem::path>& dirs);

  // The skill of that key, also when written "skills:{key}"; case-sensitive.
  [[nodiscard]] std::shared_ptr<const Skill> get(std::string_view name) const;
  // (key, description) of every skill, in key order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> list() const;
  // Every key, in key order.
  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] bool empty() const;
  // The skill files that could not be loaded, in scan order: a settings screen says why.
  [[nodiscard]] std::vector<RejectedSkill> rejected() const;
  // The catalogue shown to the model, skills mentioned in `text` first; nothing without skills.
  [[nodiscard]] std::optional<std::string> render_catalog_prioritizing(std::string_view text) const;

 private:
  // `root` is the directory being loaded, out of which no link is followed.
  void scan_skill_dir(const std::filesystem::path& root, const std::filesystem::path& dir,
                      int depth, bool commands_dir);

  std::unique_ptr<std::shared_mutex> lock_;
  SkillIndex index_;
};

}  // namespace vintrel::skills
