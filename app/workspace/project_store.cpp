/*
 * Converts the project registry and the older legacy list between JSON text and values, and
 * carries changes from one to the other. Parsing goes through the `Decoder` specialisations and
 * leaves paths as written; `normalize_store` is a separate pass that repairs a store in memory.
 * `absorb_legacy_changes` merges a legacy list into an existing store, `rebuild_store` makes a new
 * store from the legacy list and the session folders, and `legacy_projection` goes the other way.
 * A project is matched by its normalised primary path, and list order carries meaning, since the
 * first match wins and the recent limit counts from the front.
 */
#include "app/workspace/project_store.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "app/workspace/project_ids.h"
#include "app/workspace/store_paths.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::workspace {

using vintrel::Result;
using vintrel::json::Json;
using vintrel::json::or_null;
using vintrel::json::JsonError;
using vintrel::json::ObjectReader;

}  // namespace kelvane::workspace

namespace vintrel::json {

// The language wants a specialisation declared before the first use that would instantiate the
// general template, so this one stands ahead of the project decoder, which reads a vector of
// folders, and ahead of the parse functions.
template <>
struct Decoder<kelvane::workspace::StoredWorkspaceFolder> {
  static Result<kelvane::workspace::StoredWorkspaceFolder, JsonError>
  decode(const Json& value, std::string_view path) {
    ObjectReader object(value, std::string(path));
    kelvane::workspace::StoredWorkspaceFolder folder;
    folder.id = object.required<std::string>("id");
    folder.path = object.required<std::string>("path");
    folder.name = object.required<std::string>("name");
    folder.added_at = object.required<std::uint64_t>("added_at");
    folder.git_root = object.optional<std::string>("git_root");
    // The reads above yield plain values, not results; whether decoding succeeded is settled here,
    // so `folder` must not be used before this call.
    return object.finish(std::move(folder));
  }
};

template <>
struct Decoder<kelvane::workspace::StoredWorkspaceProject> {
  static Result<kelvane::workspace::StoredWorkspaceProject, JsonError>
  decode(const Json& value, std::string_view path) {
    ObjectReader object(value, std::string(path));
    kelvane::workspace::StoredWorkspaceProject project;
    project.id = object.required<std::string>("id");
    project.folders =
        object.required<std::vector<kelvane::workspace::StoredWorkspaceFolder>>("folders");
    project.primary_folder_id = object.required<std::string>("primary_folder_id");
    project.name = object.required<std::string>("name");
    project.last_opened_at = object.required<std::uint64_t>("last_opened_at");
    project.added_at = object.required<std::uint64_t>("added_at");
    project.display_name = object.optional<std::string>("display_name");
    project.sort_order = object.optional<std::uint64_t>("sort_order");
    // The fields read with a default may be missing from the document: it then gives a project
    // that is no permanent worktree, is not hidden and has revision 0. The keys read as required
    // have no such fallback.
    project.is_permanent_worktree = object.value_or<bool>("is_permanent_worktree", false);
    project.hidden = object.value_or<bool>("hidden", false);
    project.removed_at = object.optional<std::uint64_t>("removed_at");
    project.revision = object.value_or<std::uint64_t>("revision", 0);
    return object.finish(std::move(project));
  }
};

template <>
struct Decoder<kelvane::workspace::LegacyWorkspaceEntry> {
  static Result<kelvane::workspace::LegacyWorkspaceEntry, JsonError> decode(const Json& value,
                                                                            std::string_view path) {
    ObjectReader object(value, std::string(path));
    kelvane::workspace::LegacyWorkspaceEntry entry;
    entry.path = object.required<std::string>("path");
    entry.name = object.required<std::string>("name");
    entry.last_opened_at = object.required<std::uint64_t>("last_opened_at");
    // Zero stands for an unknown time; `add_legacy_entry` then keeps the time of the import
    // instead.
    entry.added_at = object.value_or<std::uint64_t>("added_at", 0);
    entry.display_name = object.optional<std::string>("display_name");
    entry.sort_order = object.optional<std::uint64_t>("sort_order");
    entry.is_worktree = object.value_or<bool>("is_worktree", false);
    return object.finish(std::move(entry));
  }
};

}  // namespace vintrel::json

namespace kelvane::workspace {
namespace {

namespace utf8 = vintrel::utf8;

Json strings_json(const std::vector<std::string>& texts) {
  Json array = Json::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

Json folder_json(const StoredWorkspaceFolder& folder) {
  Json object = Json::object();
  object["id"] = folder.id;
  object["path"] = folder.path;
  object["name"] = folder.name;
  object["added_at"] = folder.added_at;
  // Left out entirely, not null, when there is none: the one exception of the format.
  if (folder.git_root) object["git_root"] = *folder.git_root;
  return object;
}

// Keys here must stay in step with the project decoder above: a required key left out or renamed
// would make the written store unreadable. Absent optional values are written as null.
Json project_json(const StoredWorkspaceProject& project) {
  Json folders = Json::array();
  for (const StoredWorkspaceFolder& folder : project.folders)
    folders.push_back(folder_json(folder));
  Json object = Json::object();
  object["id"] = project.id;
  object["folders"] = std::move(folders);
  object["primary_folder_id"] = project.primary_folder_id;
  object["name"] = project.name;
  object["last_opened_at"] = project.last_opened_at;
  object["added_at"] = project.added_at;
  object["display_name"] = or_null(project.display_name);
  object["sort_order"] = or_null(project.sort_order);
  object["is_permanent_worktree"] = project.is_permanent_worktree;
  object["hidden"] = project.hidden;
  object["removed_at"] = or_null(project.removed_at);
  object["revision"] = project.revision;
  return object;
}

Json legacy_entry_json(const LegacyWorkspaceEntry& entry) {
  Json object = Json::object();
  object["path"] = entry.path;
  object["name"] = entry.name;
  object["last_opened_at"] = entry.last_opened_at;
  object["added_at"] = entry.added_at;
  object["display_name"] = or_null(entry.display_name);
  object["sort_order"] = or_null(entry.sort_order);
  object["is_worktree"] = entry.is_worktree;
  return object;
}

bool contains(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool is_blank(std::string_view text) {
  return utf8::trim(text).empty();
}

// Adds the project of one legacy "recent" entry at the end of the list, unless its path is
// already some project's primary path. Returns the normalised path of an added project.
std::optional<std::string> add_legacy_entry(ProjectStore& store, const LegacyWorkspaceEntry& entry,
                                            std::uint64_t now) {
  std::string path = normalize_path_for_store(entry.path);
  // The search also finds hidden and removed projects, so a legacy entry for such a path adds
  // nothing and leaves that project as it is. Testing for an empty path first matters, because a
  // project without folders has an empty primary path and would match.
  if (path.empty() || store.find_by_primary_path(path) != nullptr) return std::nullopt;
  StoredWorkspaceProject project =
      new_project_for_path(new_project_id(store, path), path, now, /*hidden=*/false);
  // Replaces the project's name only; its folder keeps the name derived from the path. A blank
  // entry name leaves the derived name in both.
  if (!is_blank(entry.name)) project.name = entry.name;
  project.last_opened_at = entry.last_opened_at;
  // An entry with `added_at` 0 imported at time 500 gets 500; one with 120 gets 120. The folder's
  // own `added_at` is 500 in both cases.
  if (entry.added_at != 0) project.added_at = entry.added_at;
  project.display_name = entry.display_name;
  project.sort_order = entry.sort_order;
  project.is_permanent_worktree = entry.is_worktree;
  store.projects.push_back(std::move(project));
  return path;
}

// The name-based id of `path`, or a random one when `taken(id)` says a project already has it.
template <typename Taken>
std::string path_id_unless_taken(std::string_view path, const Taken& taken) {
  // The id can be taken although no project has this primary path: a project keeps its id when
  // another of its folders becomes the primary one, as can happen in `normalize_store`.
  std::string id = path_project_id(path);
  if (taken(id)) return random_id();
  return id;
}

}  // namespace

// Falls back to the first folder when `primary_folder_id` matches none, and gives null only for a
// project without folders. The pointer leads into `folders` and is invalid once that vector
// reallocates or drops the folder.
const StoredWorkspaceFolder* StoredWorkspaceProject::primary() const {
  for (const StoredWorkspaceFolder& folder : folders) {
    if (folder.id == primary_folder_id) return &folder;
  }
  return folders.empty() ? nullptr : &folders.front();
}

std::string StoredWorkspaceProject::primary_path() const {
  const StoredWorkspaceFolder* folder = primary();
  return folder ? folder->path : std::string();
}

// The pointer leads into `projects`, so adding a project may invalidate it; use it before the next
// `push_back`.
StoredWorkspaceProject* ProjectStore::find_by_id(std::string_view id) {
  for (StoredWorkspaceProject& project : projects) {
    if (project.id == id) return &project;
  }
  return nullptr;
}

const StoredWorkspaceProject* ProjectStore::find_by_id(std::string_view id) const {
  // Casting const away is sound only as long as the other overload merely reads the store; the
  // result becomes const again on return.
  return const_cast<ProjectStore*>(this)->find_by_id(id);
}

// Compares with each project's primary path in list order, hidden and removed projects included,
// and returns the first match. `path` must already be normalised and not empty, since an empty one
// would match a project without folders.
StoredWorkspaceProject* ProjectStore::find_by_primary_path(std::string_view path) {
  for (StoredWorkspaceProject& project : projects) {
    if (project.primary_path() == path) return &project;
  }
  return nullptr;
}

const StoredWorkspaceProject* ProjectStore::find_by_primary_path(std::string_view path) const {
  return const_cast<ProjectStore*>(this)->find_by_primary_path(path);
}

// A missing key gives an empty list, so the text {} parses to an empty store. Paths, repeated
// folders and repeated ids are taken as they stand; `normalize_store` deals with those.
Result<ProjectStore, JsonError> parse_project_store(std::string_view text) {
  VINTREL_TRY(Json document, vintrel::json::parse_strict(text));
  ObjectReader object(document, "$");
  ProjectStore store;
  store.projects = object.value_or<std::vector<StoredWorkspaceProject>>("projects", {});
  store.absorbed_legacy_removed_paths =
      object.value_or<std::vector<std::string>>("absorbed_legacy_removed_paths", {});
  return object.finish(std::move(store));
}

Result<LegacyWorkspaceStore, JsonError> parse_legacy_store(std::string_view text) {
  VINTREL_TRY(Json document, vintrel::json::parse_strict(text));
  ObjectReader object(document, "$");
  LegacyWorkspaceStore store;
  store.recent = object.value_or<std::vector<LegacyWorkspaceEntry>>("recent", {});
  store.removed_paths = object.value_or<std::vector<std::string>>("removed_paths", {});
  return object.finish(std::move(store));
}

// Recovers the removals from a legacy text without decoding the rest. For {"recent": 5,
// "removed_paths": ["/a", 7, "/b"]} it returns "/a" and "/b", passes over the number, and leaves
// `recent` empty without looking at it.
LegacyWorkspaceStore salvage_legacy_store(std::string_view text) {
  LegacyWorkspaceStore salvaged;
  const Json document = vintrel::json::parse_or_discarded(text);
  // The parse returns no error of its own, so this test handles text that yields no object,
  // whatever the cause, and ends with nothing salvaged.
  if (!document.is_object()) return salvaged;
  const auto removed = document.find("removed_paths");
  if (removed == document.end() || !removed->is_array()) return salvaged;
  for (const Json& element : *removed) {
    if (element.is_string()) salvaged.removed_paths.push_back(element.get<std::string>());
  }
  return salvaged;
}

std::string serialize_project_store(const ProjectStore& store) {
  Json projects = Json::array();
  for (const StoredWorkspaceProject& project : store.projects) {
    projects.push_back(project_json(project));
  }
  Json object = Json::object();
  object["projects"] = std::move(projects);
  object["absorbed_legacy_removed_paths"] = strings_json(store.absorbed_legacy_removed_paths);
  return vintrel::json::dump_pretty(object);
}

std::string serialize_legacy_store(const LegacyWorkspaceStore& store) {
  Json recent = Json::array();
  for (const LegacyWorkspaceEntry& entry : store.recent) recent.push_back(legacy_entry_json(entry));
  Json object = Json::object();
  object["recent"] = std::move(recent);
  object["removed_paths"] = strings_json(store.removed_paths);
  return vintrel::json::dump_pretty(object);
}

// Takes `path` as already normalised and stores it unchanged. Neither `last_opened_at` nor
// `revision` is set here, so they keep their defaults unless the caller fills them in, as
// `add_legacy_entry` does for the former.
StoredWorkspaceProject new_project_for_path(std::string id, std::string_view path,
                                            std::uint64_t now, bool hidden) {
  StoredWorkspaceFolder folder{
      .id = random_id(),
      .path = std::string(path),
      .name = folder_name_from_path(path),
      .added_at = now,
  };
  StoredWorkspaceProject project;
  project.id = std::move(id);
  // The folder's id and name are copied before the folder is moved into the project below; after
  // the move they could no longer be read.
  project.primary_folder_id = folder.id;
  project.name = folder.name;
  project.added_at = now;
  project.hidden = hidden;
  project.folders.push_back(std::move(folder));
  return project;
}

std::string new_project_id(const ProjectStore& store, std::string_view path) {
  return path_id_unless_taken(
      path, [&](const std::string& id) { return store.find_by_id(id) != nullptr; });
}

// Hides surplus projects instead of erasing them, so their ids and folders stay in the store. It
// never makes a hidden project visible again, even when there is room.
void apply_recent_limit(ProjectStore& store) {
  std::size_t visible = 0;
  for (StoredWorkspaceProject& project : store.projects) {
    if (!project.is_visible()) continue;
    ++visible;
    // The count already includes this project, so the one that exactly reaches the limit stays
    // visible: if the limit were 3, five visible projects would keep the first three and hide the
    // last two.
    if (visible > kRecentLimit) project.hidden = true;
  }
}

void absorb_legacy_changes(ProjectStore& store, const LegacyWorkspaceStore& legacy,
                           std::uint64_t now) {
  for (const std::string& removed : legacy.removed_paths) {
    std::string path = normalize_path_for_store(removed);
    // A removal takes effect once. After "/a" has been recorded, a legacy list that still names it
    // is passed over, so a project at "/a" that is in use again is not removed a second time.
    if (path.empty() || contains(store.absorbed_legacy_removed_paths, path)) continue;
    // A project that is already removed keeps its earlier removal time.
    if (StoredWorkspaceProject* project = store.find_by_primary_path(path);
        project != nullptr && !project->is_removed()) {
      project->removed_at = now;
    }
    // Recorded even when no project matched, so the same legacy line cannot remove a project made
    // for that path later.
    store.absorbed_legacy_removed_paths.push_back(std::move(path));
  }
  for (const LegacyWorkspaceEntry& entry : legacy.recent) {
    const std::optional<std::string> added = add_legacy_entry(store, entry, now);
    if (!added) continue;
    // The path is back in the legacy list: a later legacy removal of it counts again.
    std::erase(store.absorbed_legacy_removed_paths, *added);
  }
}

// The order of steps matters. Recent entries come first so that removals find their projects;
// session folders follow the removals so that a removed path is already known and gets no second,
// unremoved project; the limit comes last, when the list is complete.
ProjectStore rebuild_store(const LegacyWorkspaceStore& legacy,
                           const std::vector<std::string>& session_dirs, std::uint64_t now) {
  ProjectStore store;
  for (const LegacyWorkspaceEntry& entry : legacy.recent) {
    (void)add_legacy_entry(store, entry, now);
  }
  for (const std::string& removed : legacy.removed_paths) {
    std::string path = normalize_path_for_store(removed);
    if (path.empty()) continue;
    if (!contains(store.absorbed_legacy_removed_paths, path)) {
      // Copied, not moved, because `path` is still needed below. Recording it here keeps a later
      // `absorb_legacy_changes` from applying the same removal again.
      store.absorbed_legacy_removed_paths.push_back(path);
    }
    // A path listed twice among the removals ends up here the second time, finding the project
    // made the first time, so it yields one project.
    if (StoredWorkspaceProject* project = store.find_by_primary_path(path)) {
      project->removed_at = now;
      continue;
    }
    // A removed path without a project still gets one, marked as removed, so the store remembers
    // the removal and a session folder at that path adds nothing.
    StoredWorkspaceProject project =
        new_project_for_path(new_project_id(store, path), path, now, /*hidden=*/false);
    project.removed_at = now;
    store.projects.push_back(std::move(project));
  }
  add_session_dir_projects(store, session_dirs, now);
  apply_recent_limit(store);
  return store;
}

void add_session_dir_projects(ProjectStore& store, const std::vector<std::string>& session_dirs,
                              std::uint64_t now) {
  // The projects' primary paths and ids are gathered once: an installation that has been used for
  // long has thousands of session folders, and looking each one up in the list made the rebuild
  // quadratic.
  std::unordered_set<std::string> primary_paths;
  std::unordered_set<std::string> ids;
  for (const StoredWorkspaceProject& project : store.projects) {
    primary_paths.insert(project.primary_path());
    ids.insert(project.id);
  }
  for (const std::string& dir : session_dirs) {
    std::string path = normalize_path_for_store(dir);
    // The insertion both tests and records the path. With a project at "/a" and the session
    // folders "/a", "/b", "/b", only the first "/b" adds a project.
    if (path.empty() || !primary_paths.insert(path).second) continue;
    std::string id =
        path_id_unless_taken(path, [&](const std::string& taken) { return ids.contains(taken); });
    // Must come before the id is moved away in the next statement. The set stands in for a search
    // of the store, so it has to learn each new id for the following folders to be checked against
    // it.
    ids.insert(id);
    store.projects.push_back(new_project_for_path(std::move(id), path, now, /*hidden=*/true));
  }
}

void normalize_store(ProjectStore& store) {
  for (StoredWorkspaceProject& project : store.projects) {
    std::vector<StoredWorkspaceFolder> kept;
    for (StoredWorkspaceFolder& folder : project.folders) {
      // Normalising comes before the comparison, so two spellings that normalise to the same path
      // count as one folder; the earlier one stays, with its id and name.
      folder.path = normalize_path_for_store(folder.path);
      if (is_blank(folder.name)) folder.name = folder_name_from_path(folder.path);
      const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const auto& earlier) {
        return earlier.path == folder.path;
      });
      if (folder.path.empty() || repeated) continue;
      kept.push_back(std::move(folder));
    }
    project.folders = std::move(kept);
    const bool primary_found =
        std::any_of(project.folders.begin(), project.folders.end(),
                    [&](const auto& folder) { return folder.id == project.primary_folder_id; });
    // The primary folder may have been dropped as a repeat. If folders f1 and f2 both normalise to
    // "/a" and f2 was primary, only f1 is left and becomes primary. A project left without folders
    // is skipped here and dropped in the second pass.
    if (!project.folders.empty() && !primary_found) {
      project.primary_folder_id = project.folders.front().id;
    }
    // Has to follow the repair of the primary folder, because the fallback name is taken from that
    // folder's path.
    if (is_blank(project.name)) project.name = folder_name_from_path(project.primary_path());
  }
  // The second pass runs once the folder lists are final, so it also drops projects that the first
  // pass emptied. Among projects with the same id the earliest is kept.
  std::vector<StoredWorkspaceProject> kept;
  for (StoredWorkspaceProject& project : store.projects) {
    const bool repeated = std::any_of(
        kept.begin(), kept.end(), [&](const auto& earlier) { return earlier.id == project.id; });
    if (project.folders.empty() || repeated) continue;
    kept.push_back(std::move(project));
  }
  store.projects = std::move(kept);
}

// The legacy form holds one path per project, so other folders, the project's id and its revision
// are not carried over.
LegacyWorkspaceStore legacy_projection(const ProjectStore& store) {
  LegacyWorkspaceStore legacy;
  for (const StoredWorkspaceProject& project : store.projects) {
    std::string path = project.primary_path();
    if (path.empty()) continue;
    // Tested before `hidden`, so a project that is both removed and hidden is still reported as
    // removed; a project that is only hidden appears in neither list.
    if (project.is_removed()) {
      if (!contains(legacy.removed_paths, path)) legacy.removed_paths.push_back(std::move(path));
      continue;
    }
    if (project.hidden) continue;
    legacy.recent.push_back(LegacyWorkspaceEntry{
        .path = std::move(path),
        .name = project.name,
        .last_opened_at = project.last_opened_at,
        .added_at = project.added_at,
        .display_name = project.display_name,
        .sort_order = project.sort_order,
        .is_worktree = project.is_permanent_worktree,
    });
  }
  return legacy;
}

}  // namespace kelvane::workspace
