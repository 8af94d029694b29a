// Moved and missing folders, and the `WorkspaceService` operations that find and relocate them.

#include "app/workspace/moved_folders.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>

#include "app/workspace/folder_rules.h"
#include "app/workspace/git_identity.h"
#include "app/workspace/store_paths.h"
#include "app/workspace/workspace_service.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"

namespace kelvane::workspace {
namespace {

using vintrel::Err;
using vintrel::json::Json;

constexpr vintrel::i18n::UiText kRelocateUnknownProject{
    vintrel::i18n::TextKey::RelocateUnknownProject};
constexpr vintrel::i18n::UiText kRelocateUnknownFolder{
    vintrel::i18n::TextKey::RelocateUnknownFolder};
// "关联文件夹失败：「{}」还在原来的位置", around the folder's stored name.
constexpr vintrel::i18n::UiText kRelocateStillThereHead{
    vintrel::i18n::TextKey::RelocateStillThereHead};
constexpr vintrel::i18n::UiText kRelocateStillThereTail{
    vintrel::i18n::TextKey::RelocateStillThereTail};

std::string still_there(std::string_view folder_name) {
  std::string text(kRelocateStillThereHead);
  text += folder_name;
  text += kRelocateStillThereTail;
  return text;
}

// Folders are compared by id, not by address or path, so the answer also holds for a copy of the
// folder. A project without a primary folder has no match.
bool is_primary_folder(const StoredWorkspaceProject& project, const StoredWorkspaceFolder& folder) {
  const StoredWorkspaceFolder* primary = project.primary();
  return primary != nullptr && primary->id == folder.id;
}

// How a missing folder matches the chosen one: equal git identities win, different ones rule a
// folder out even when the names agree, and without two identities the folder names decide.
std::optional<std::string_view> match_of(const StoredWorkspaceFolder& folder,
                                         const std::optional<std::string>& chosen_identity,
                                         std::string_view chosen_name) {
  // Both identities are needed for a verdict. If the missing folder's was never recorded, or the
  // chosen folder has none, the comparison falls through to the last path component.
  if (folder.git_root && chosen_identity) {
    if (*folder.git_root != *chosen_identity) return std::nullopt;
    return kMatchedByGit;
  }
  if (folder_name_from_path(folder.path) == chosen_name) return kMatchedByName;
  return std::nullopt;
}

}  // namespace

// Take a missing primary "/a", a missing "/b" and an available "/c". An edit to the folders "/b"
// and "/d" with primary "/d" plans only "/a" to "/d", because "/b" stays listed. An edit to "/d"
// alone plans "/b" to "/d" as well.
RelocationPlan plan_missing_folder_relocations(const WorkspaceInfo& before,
                                               const std::vector<std::string>& folders,
                                               std::string_view primary) {
  // The new paths are normalised to the stored form, because they are compared as text with the
  // paths in `before`.
  const std::string target = normalize_path_for_store(primary);
  if (target.empty()) return {};
  std::vector<std::string> kept;
  kept.reserve(folders.size());
  for (const std::string& folder : folders) kept.push_back(normalize_path_for_store(folder));
  RelocationPlan plan;
  for (const WorkspaceFolderInfo& folder : before.folders) {
    // An available folder keeps its sessions even when it is dropped, and a folder already at the
    // target needs no move.
    if (folder.available || folder.path == target) continue;
    const bool was_primary = folder.id == before.primary_folder_id;
    const bool dropped = std::find(kept.begin(), kept.end(), folder.path) == kept.end();
    // The former primary is moved even if it stays in the list.
    if (was_primary || dropped) plan.emplace_back(folder.path, target);
  }
  return plan;
}

Json to_json(const MovedFolderCandidate& candidate) {
  Json object = Json::object();
  object["project_id"] = candidate.project_id;
  object["project_name"] = candidate.project_name;
  object["folder_id"] = candidate.folder_id;
  object["folder_path"] = candidate.folder_path;
  object["folder_name"] = candidate.folder_name;
  object["is_primary"] = candidate.is_primary;
  object["matched_by"] = candidate.matched_by;
  return object;
}

// Works in three steps: copy the folders that lack an identity under the lock, compute identities
// without it, then lock again and store those that still apply. The result is the number stored. A
// folder for which none was found stays unset and is tried again by the next call.
Result<std::size_t, AppError> WorkspaceService::record_git_roots() {
  // Holds ids and copies, not pointers into the store: the projects and folders may be moved or
  // erased while the lock is released.
  struct Pending {
    std::string project_id;
    std::string folder_id;
    std::string path;
    std::optional<std::string> identity{};
  };
  std::vector<Pending> pending;
  {
    std::lock_guard guard(mutex_);
    for (const StoredWorkspaceProject& project : store_.projects) {
      if (project.is_removed()) continue;
      for (const StoredWorkspaceFolder& folder : project.folders) {
        if (!folder.git_root) pending.push_back({project.id, folder.id, folder.path});
      }
    }
  }
  // The history walks run without the lock: they can take long on a big repository, and the
  // user's operations must not wait for them.
  bool any = false;
  for (Pending& folder : pending) {
    folder.identity = folder_git_identity(folder.path);
    any = any || folder.identity.has_value();
  }
  // With nothing found there is no reason to take the lock again or to write the registry.
  if (!any) return std::size_t{0};

  std::lock_guard guard(mutex_);
  std::size_t recorded = 0;
  for (const Pending& folder : pending) {
    if (!folder.identity) continue;
    // The project is looked up again by id, since it may be gone by now.
    StoredWorkspaceProject* project = store_.find_by_id(folder.project_id);
    if (project == nullptr) continue;
    // The registry may have changed meanwhile: only the same folder at the same path, still
    // without an identity, takes the one computed for it.
    const auto same = std::find_if(
        project->folders.begin(), project->folders.end(), [&](const StoredWorkspaceFolder& f) {
          return f.id == folder.folder_id && f.path == folder.path && !f.git_root;
        });
    if (same == project->folders.end()) continue;
    same->git_root = folder.identity;
    ++recorded;
  }
  // One write covers all the identities recorded in this call, and none is made when every folder
  // had changed in the meantime.
  if (recorded > 0) VINTREL_TRY_VOID(persist(store_));
  return recorded;
}

// An empty list is a normal answer, meaning that the chosen folder replaces nothing; an error
// means that the folder itself cannot be opened as a project.
Result<std::vector<MovedFolderCandidate>, AppError>
WorkspaceService::moved_folder_candidates(std::string_view path) const {
  VINTREL_TRY(const std::string chosen, validate_open_path(path));
  const std::string chosen_name = folder_name_from_path(chosen);
  // Identity and name are worked out before the lock is taken, because the walk through the
  // history can be long.
  const std::optional<std::string> chosen_identity = folder_git_identity(chosen);

  // The time of last opening is needed for sorting but is not part of the candidate, so it travels
  // beside it.
  struct Ranked {
    MovedFolderCandidate candidate;
    std::uint64_t last_opened_at = 0;
  };
  std::vector<Ranked> ranked;
  {
    std::lock_guard guard(mutex_);
    // This pass must finish before any matching starts: one project that already has the chosen
    // folder empties the whole answer, wherever it stands in the store.
    for (const StoredWorkspaceProject& project : store_.projects) {
      for (const StoredWorkspaceFolder& folder : project.folders) {
        // The chosen folder already belongs to a project (even a removed one): it replaces none.
        if (folder.path == chosen) return std::vector<MovedFolderCandidate>{};
      }
    }
    for (const StoredWorkspaceProject& project : store_.projects) {
      if (!project.is_visible()) continue;
      for (const StoredWorkspaceFolder& folder : project.folders) {
        // Only folders that cannot be reached now are offered; `relocate_folder` refuses the
        // others by the same test.
        if (workspace_path_is_accessible(folder.path)) continue;
        const std::optional<std::string_view> match =
            match_of(folder, chosen_identity, chosen_name);
        if (!match) continue;
        ranked.push_back({MovedFolderCandidate{
                              .project_id = project.id,
                              .project_name = project.label(),
                              .folder_id = folder.id,
                              .folder_path = folder.path,
                              .folder_name = folder.name,
                              .is_primary = is_primary_folder(project, folder),
                              .matched_by = std::string(*match),
                          },
                          project.last_opened_at});
      }
    }
  }
  // Git matches come first, and within each kind the project opened last. A git match last opened
  // at 100 precedes a name match last opened at 900, since true compares greater than false before
  // the times are looked at. The stable sort keeps the store's order for equal entries.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    const bool a_git = a.candidate.matched_by == kMatchedByGit;
    const bool b_git = b.candidate.matched_by == kMatchedByGit;
    return std::make_tuple(a_git, a.last_opened_at) > std::make_tuple(b_git, b.last_opened_at);
  });
  std::vector<MovedFolderCandidate> candidates;
  candidates.reserve(ranked.size());
  for (Ranked& entry : ranked) candidates.push_back(std::move(entry.candidate));
  return candidates;
}

// The new folder is opened and identified before the lock; the search, the checks, the change and
// the write then happen under one lock, so the state that was checked is the state that is
// changed.
Result<RelocatedFolder, AppError> WorkspaceService::relocate_folder(std::string_view project_id,
                                                                    std::string_view folder_id,
                                                                    std::string_view path) {
  VINTREL_TRY(const std::string target, validate_open_path(path));
  const std::optional<std::string> identity = folder_git_identity(target);

  StoredWorkspaceProject relocated;
  std::string previous_path;
  {
    std::lock_guard guard(mutex_);
    const auto project =
        std::find_if(store_.projects.begin(), store_.projects.end(),
                     [&](const StoredWorkspaceProject& p) { return p.id == project_id; });
    if (project == store_.projects.end()) return Err(AppError::msg(kRelocateUnknownProject));
    const auto folder =
        std::find_if(project->folders.begin(), project->folders.end(),
                     [&](const StoredWorkspaceFolder& f) { return f.id == folder_id; });
    if (folder == project->folders.end()) return Err(AppError::msg(kRelocateUnknownFolder));
    // The folder is tested again here even if it was offered as missing, because it may have come
    // back since then.
    if (workspace_path_is_accessible(folder->path))
      return Err(AppError::msg(still_there(folder->name)));
    // Taken before the change, as both rule checks and the renaming below depend on it.
    const bool primary = is_primary_folder(*project, *folder);

    // The whole resulting folder set passes the same rules as an edit, so that a relocation can
    // neither nest, repeat nor hide a missing primary folder behind a secondary one.
    std::vector<std::string> paths;
    paths.reserve(project->folders.size());
    for (const StoredWorkspaceFolder& f : project->folders) {
      paths.push_back(f.id == folder->id ? target : f.path);
    }
    // When a secondary folder moves, the project's present primary path is validated too. A
    // primary that is itself missing therefore refuses the move and has to be relocated first.
    VINTREL_TRY_VOID(validate_project_folders(paths, primary ? target : project->primary_path()));
    // The project's own id is ignored, so it cannot block itself.
    if (primary) VINTREL_TRY_VOID(ensure_primary_unclaimed(store_, target, project->id));

    // Every refusal is behind us: from here on the registry changes.
    const std::uint64_t now = now_seconds();
    // The old path and name are saved before they are overwritten: the path goes back to the
    // caller for the sessions, the name decides whether the project is renamed.
    previous_path = folder->path;
    const std::string previous_name = folder->name;
    folder->path = target;
    folder->name = folder_name_from_path(target);
    // The identity is replaced even by none, because the old one describes the old folder;
    // `record_git_roots` then picks the folder up again.
    folder->git_root = identity;
    // The project's name follows the folder only if it was the folder's name and no display name
    // is set. A project "app" whose primary moves to "/work/shop" becomes "shop"; one named
    // otherwise keeps its name.
    if (primary && !project->display_name && project->name == previous_name) {
      project->name = folder->name;
    }
    ++project->revision;
    project->last_opened_at = now;
    project->hidden = false;
    // Moves the project to the front and keeps the order of the rest: A, B, C, D with C relocated
    // becomes C, A, B, D. Afterwards the iterator `project` marks a position that may hold another
    // project, so the result is read from the front.
    std::rotate(store_.projects.begin(), project, std::next(project));
    VINTREL_TRY_VOID(persist(store_));
    // Copied under the lock, so that the view can be built after it is released.
    relocated = store_.projects.front();
  }
  return RelocatedFolder{project_to_info(relocated), std::move(previous_path)};
}

}  // namespace kelvane::workspace
