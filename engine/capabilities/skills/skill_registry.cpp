/*
 * Builds an index of skills by scanning directories, then answers lookups from it. `load` walks
 * each directory in turn through the recursive `scan_skill_dir`, which puts parsed skills into a
 * map and failures into a list. The readers take the lock shared and return copies or shared
 * pointers, so their results stay valid without the lock and even after the registry is gone.
 */
#include "engine/capabilities/skills/skill_registry.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "engine/capabilities/confined_path.h"
#include "engine/capabilities/skills/skill_catalog.h"

namespace vintrel::skills {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kSkillsPrefix = "skills:";

// Follows links, so `kept` must have passed the path first. An error, such as a missing file,
// reads as false.
bool regular_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

bool directory(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

// False for a link that leads out of the folder being loaded (logged): a repository's or a
// plugin's skill must not read a file elsewhere, such as the user's keys, into the catalogue.
bool kept(const stdfs::path& root, const stdfs::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, where is_regular_file would report on the link's
  // target. Entries that are not links pass without a further check.
  if (stdfs::symlink_status(path, ec).type() != stdfs::file_type::symlink) return true;
  return capabilities::confined_path::stays_within("skills", root, path);
}

}  // namespace

SkillRegistry::SkillRegistry() : lock_(std::make_unique<std::shared_mutex>()) {}
// The new object gets a mutex of its own and `other` keeps its one, so the moved-from registry can
// still be locked and queried.
SkillRegistry::SkillRegistry(SkillRegistry&& other) noexcept
    : lock_(std::make_unique<std::shared_mutex>()) {
  const std::unique_lock guard(*other.lock_);
  index_ = std::move(other.index_);
}
SkillRegistry::~SkillRegistry() = default;

SkillRegistry SkillRegistry::load(const std::vector<stdfs::path>& dirs) {
  SkillRegistry registry;
  const std::unique_lock guard(*registry.lock_);
  for (const stdfs::path& dir : dirs)
    registry.scan_skill_dir(dir, dir, 0, dir.filename() == "commands");
  return registry;
}

void SkillRegistry::scan_skill_dir(const stdfs::path& root, const stdfs::path& dir, int depth,
                                   bool commands_dir) {
  // The root has depth 0; a folder at depth 8 is still listed, one at depth 9 is not.
  if (depth > kMaxScanDepth) return;
  std::error_code ec;
  stdfs::directory_iterator entries(dir, ec);
  if (ec) return;
  std::vector<stdfs::path> paths;
  for (auto it = entries; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    paths.push_back(it->path());
  }
  // Directory iteration has no set order. Sorting makes it repeatable which of two skills with the
  // same name wins, namely the later path, and fixes the order of `rejected`.
  std::sort(paths.begin(), paths.end());
  for (const stdfs::path& path : paths) {
    // Only the last component can be a link: the folders above it were checked on the way down.
    if (!kept(root, path)) continue;
    Result<Skill, SkillError> loaded = Err(SkillError{});
    stdfs::path skill_dir = path;
    stdfs::path source = path;
    if (regular_file(path)) {
      // Loose files count only directly in the root, and only with the exact extension ".md".
      if (depth != 0 || path.extension() != ".md" || commands_dir) continue;
      loaded = Skill::from_command_file(path);
      skill_dir = path.parent_path();
    } else if (directory(path)) {
      source = path / "SKILL.md";
      // A real folder can still hold a SKILL.md that is a link, so the file needs its own check
      // before regular_file follows it.
      if (!kept(root, source)) continue;
      if (!regular_file(source)) {
        // Only a folder without a SKILL.md is searched further; once one is found, nothing below
        // that folder is scanned, even if the skill is then rejected.
        scan_skill_dir(root, path, depth + 1, commands_dir);
        continue;
      }
      loaded = Skill::from_skill_md(path, source);
    } else {
      continue;
    }
    if (!loaded) {
      // A rejected skill leaves the map alone, so a valid one of the same name from an earlier
      // directory stays available.
      index_.rejected.push_back(
          {std::move(skill_dir), std::move(source), std::move(loaded).error()});
      continue;
    }
    // The key is copied out first because the next statement moves the skill out of `loaded`.
    std::string key = loaded->name;
    index_.skills.insert_or_assign(std::move(key),
                                   std::make_shared<const Skill>(std::move(loaded).value()));
  }
}

std::shared_ptr<const Skill> SkillRegistry::get(std::string_view name) const {
  const std::shared_lock guard(*lock_);
  // The name as given is tried first, so a skill whose own name begins with "skills:" is found
  // before the prefix is stripped. Otherwise "skills:review" finds "review".
  if (auto found = index_.skills.find(name); found != index_.skills.end()) return found->second;
  if (name.starts_with(kSkillsPrefix)) {
    auto found = index_.skills.find(name.substr(kSkillsPrefix.size()));
    if (found != index_.skills.end()) return found->second;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> SkillRegistry::list() const {
  const std::shared_lock guard(*lock_);
  std::vector<std::pair<std::string, std::string>> listed;
  listed.reserve(index_.skills.size());
  for (const auto& [key, skill] : index_.skills) listed.emplace_back(key, skill->description);
  return listed;
}

std::vector<std::string> SkillRegistry::keys() const {
  const std::shared_lock guard(*lock_);
  std::vector<std::string> names;
  names.reserve(index_.skills.size());
  for (const auto& entry : index_.skills) names.push_back(entry.first);
  return names;
}

bool SkillRegistry::empty() const {
  const std::shared_lock guard(*lock_);
  return index_.skills.empty();
}

std::vector<RejectedSkill> SkillRegistry::rejected() const {
  const std::shared_lock guard(*lock_);
  return index_.rejected;
}

std::optional<std::string> SkillRegistry::render_catalog_prioritizing(std::string_view text) const {
  std::vector<CatalogEntry> entries;
  std::vector<std::string> mentioned;
  {
    // The lock covers only the copying; the catalogue is rendered from the copies after it is
    // released.
    const std::shared_lock guard(*lock_);
    entries.reserve(index_.skills.size());
    for (const auto& [key, skill] : index_.skills) {
      entries.push_back({key, skill->description, source_rank(skill->source_path)});
      if (mentions_skill(text, key)) mentioned.push_back(key);
    }
  }
  return render_skill_catalog_prioritizing(entries, mentioned);
}

}  // namespace vintrel::skills
