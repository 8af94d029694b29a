/*
 * Holds the project registry in memory behind one mutex and saves it as `projects.json`, with
 * `workspaces.json` derived from it. Start-up loads the registry and takes in legacy changes, or
 * rebuilds it, then repairs it, ties old sessions to projects and saves before the service is
 * handed out. Each later edit changes the stored list and writes both files under one hold of the
 * lock. The path-based rename, reorder and worktree calls look up project ids and go on through
 * the id-based ones. Views for callers are built from copies after the lock is released.
 */
#include "app/workspace/workspace_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/workspace/folder_rules.h"
#include "app/workspace/project_ids.h"
#include "app/workspace/store_paths.h"
#include "engine/capabilities/fs.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
namespace fs = vintrel::capabilities::fs;
namespace pathnorm = vintrel::capabilities::pathnorm;
namespace utf8 = vintrel::utf8;
using vintrel::Err;

constexpr std::string_view kLogTag = "workspace";
constexpr std::string_view kProjectsFile = "projects.json";
constexpr std::string_view kLegacyFile = "workspaces.json";
constexpr std::string_view kCorruptSuffix = ".corrupt";
// Both files hold folder paths only; the data directory itself is the user's alone.
constexpr std::uint32_t kFileMode = 0644;

// Log prefixes: each ends in a colon, because `report` puts the detail straight after it.
constexpr std::string_view kLegacyReadFailed = "读取 workspaces.json 失败：";
constexpr std::string_view kLegacyParseFailed = "解析 workspaces.json 失败：";
constexpr std::string_view kLegacyBackupFailed = "备份损坏 workspaces.json 失败：";
constexpr std::string_view kRegistryReadFailed = "读取 projects.json 失败：";
constexpr std::string_view kRegistryParseFailed =
    "解析 projects.json 失败，将从旧版投影与会话库重建：";
constexpr std::string_view kRegistryBackupFailed = "备份损坏 projects.json 失败：";
constexpr std::string_view kMarkerWriteFailed = "写回填完成标记失败，下次启动会重跑：";
constexpr std::string_view kBackfillFailed = "回填会话 project_id 失败，下次启动重试：";
// What a read reports for bytes that are not UTF-8 text, where the operating system has no error.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

constexpr vintrel::i18n::UiText kCreatePrimaryNotListed{
    vintrel::i18n::TextKey::CreatePrimaryNotListed};
constexpr vintrel::i18n::UiText kUpdateNeedsBoth{vintrel::i18n::TextKey::UpdateNeedsBoth};
constexpr vintrel::i18n::UiText kUpdateUnknownProject{vintrel::i18n::TextKey::SaveUnknownProject};
constexpr vintrel::i18n::UiText kUpdateStaleRevision{vintrel::i18n::TextKey::UpdateStaleRevision};
constexpr vintrel::i18n::UiText kUpdatePrimaryNotListed{
    vintrel::i18n::TextKey::SavePrimaryNotListed};
constexpr vintrel::i18n::UiText kRemoveUnknownProject{vintrel::i18n::TextKey::RemoveUnknownProject};

void report(std::string_view prefix, std::string_view detail) {
  vintrel::log::line(kLogTag, std::string(prefix) + std::string(detail));
}

// A failed atomic write as the host's error: the operating system's error when it named one.
AppError write_error(const fs::FsError& failure) {
  if (failure.cause) return AppError(failure.cause);
  return AppError::msg(failure.message());
}

// Why a file could not be read as text.
struct ReadFailure {
  std::string text;
};

// Must be called directly after the failing system call, before anything else can overwrite
// `errno`.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// The file's content as UTF-8 text. None when its metadata cannot be read (normally: it does not
// exist), which is no failure.
std::optional<vintrel::Result<std::string, ReadFailure>> read_text(const stdfs::path& path) {
  using Read = vintrel::Result<std::string, ReadFailure>;
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return std::nullopt;
  vintrel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Read(Err(ReadFailure{last_error().message()}));
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Read(Err(ReadFailure{last_error().message()}));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Tested on the whole text, since a multi-byte character may be split between two reads.
  if (!utf8::is_valid(text)) return Read(Err(ReadFailure{std::string(kNotUtf8)}));
  return Read(std::move(text));
}

// Copies a file that failed to parse to its ".corrupt" name, replacing an earlier copy, before
// it is rebuilt: the user's data is never thrown away without a trace.
void back_up_corrupt(const stdfs::path& path, std::string_view failure_prefix) {
  stdfs::path backup = path;
  backup += kCorruptSuffix;
  std::error_code error;
  stdfs::copy_file(path, backup, stdfs::copy_options::overwrite_existing, error);
  if (error) report(failure_prefix, error.message());
}

// `corrupt` is set only for text that was read but did not parse. An absent or unreadable file
// gives an empty store with `corrupt` false.
struct LoadedLegacy {
  LegacyWorkspaceStore store;
  bool corrupt = false;
};

LoadedLegacy load_legacy(const stdfs::path& path) {
  auto read = read_text(path);
  if (!read) return {};
  if (!*read) {
    report(kLegacyReadFailed, read->error().text);
    return {};
  }
  auto parsed = parse_legacy_store(**read);
  if (parsed) return {std::move(*parsed), false};
  report(kLegacyParseFailed, parsed.error().message);
  back_up_corrupt(path, kLegacyBackupFailed);
  // The salvaged store carries removed paths at most, so a rebuild still knows which projects the
  // user had removed.
  return {salvage_legacy_store(**read), true};
}

// The session database when its file exists and opens; none otherwise (absent, unopenable, or
// no session store at all), which only means that no session data is used.
std::unique_ptr<SessionDatabase> open_session_db(SessionStoreLink& link) {
  const stdfs::path path = session_db_path();
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return nullptr;
  auto opened = link.open(path);
  if (!opened) return nullptr;
  return std::move(*opened);
}

std::vector<std::string> session_dirs(SessionStoreLink& link) {
  std::unique_ptr<SessionDatabase> db = open_session_db(link);
  if (!db) return {};
  auto dirs = db->distinct_project_group_dirs();
  return dirs ? std::move(*dirs) : std::vector<std::string>();
}

// Ties project sessions without a project id to their project, once: the marker "1" in the
// session database records that it completed, and anything else counts as not done.
void run_project_id_backfill(ProjectStore& store, SessionStoreLink& link, std::uint64_t now) {
  std::unique_ptr<SessionDatabase> db = open_session_db(link);
  if (!db) return;
  // A marker that cannot be read counts as not done. Running again costs little, because the
  // backfill takes up only sessions still without a project.
  if (auto marker = db->meta_get(kBackfillMarkerKey); marker && *marker == kBackfillMarkerDone) {
    return;
  }
  auto dirs = db->distinct_project_group_dirs();
  // Comes before the pairs are built, so that a session folder no project knew yet also has an id
  // to be matched with.
  add_session_dir_projects(store, dirs ? *dirs : std::vector<std::string>(), now);

  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(store.projects.size());
  // Hidden and removed projects are included, so their sessions are tied as well. On equal paths
  // the earlier project wins.
  for (const StoredWorkspaceProject& project : store.projects) {
    pairs.emplace_back(project.primary_path(), project.id);
  }
  auto filled = db->backfill_project_ids(pairs);
  if (!filled) {
    report(kBackfillFailed, filled.error().display());
    return;
  }
  if (auto marked = db->meta_set(kBackfillMarkerKey, kBackfillMarkerDone); !marked) {
    report(kMarkerWriteFailed, marked.error().display());
  }
}

// A blank name becomes none: `create_project` then uses the folder's name, and renaming clears
// `display_name` so that `label` falls back to `name`.
std::optional<std::string> trimmed_name(std::string_view name) {
  const std::string_view trimmed = utf8::trim(name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The id is random, so a folder dropped from a project and added later is a new record with a new
// id.
StoredWorkspaceFolder new_folder(const std::string& path, std::uint64_t now) {
  return StoredWorkspaceFolder{
      .id = random_id(),
      .path = path,
      .name = folder_name_from_path(path),
      .added_at = now,
  };
}

}  // namespace

WorkspaceService::WorkspaceService(stdfs::path projects_path, stdfs::path legacy_path,
                                   ProjectStore store, const vintrel::Clock& clock)
    : projects_path_(std::move(projects_path)), legacy_path_(std::move(legacy_path)), clock_(clock),
      store_(std::move(store)) {}

Result<std::shared_ptr<WorkspaceService>, AppError> WorkspaceService::new_default() {
  return new_at(app_home::app_data_dir());
}

Result<std::shared_ptr<WorkspaceService>, AppError>
WorkspaceService::new_at(const stdfs::path& dir, WorkspaceServiceOptions options) {
  std::error_code error;
  stdfs::create_directories(dir, error);
  if (error) return Err(AppError(error));
  const stdfs::path projects_path = dir / kProjectsFile;
  const stdfs::path legacy_path = dir / kLegacyFile;
  const vintrel::Clock& clock = options.clock ? *options.clock : vintrel::Clock::real();
  if (!options.sessions) options.sessions = std::make_shared<SqliteSessionStore>();
  SessionStoreLink& sessions = *options.sessions;

  // Created with an empty registry because loading already needs its clock and `persist`; the real
  // content is moved in at the end.
  std::shared_ptr<WorkspaceService> service(
      new WorkspaceService(projects_path, legacy_path, ProjectStore{}, clock));
  const std::uint64_t now = service->now_seconds();

  const LoadedLegacy legacy = load_legacy(legacy_path);
  std::optional<ProjectStore> loaded;
  if (auto read = read_text(projects_path); !read) {
    // No registry yet: built from the legacy file and the session database.
  } else if (!*read) {
    report(kRegistryReadFailed, read->error().text);
  } else if (auto parsed = parse_project_store(**read); !parsed) {
    report(kRegistryParseFailed, parsed.error().message);
    // Must happen before `persist` below replaces the file.
    back_up_corrupt(projects_path, kRegistryBackupFailed);
  } else {
    loaded = std::move(*parsed);
    // A corrupt legacy file was salvaged only for a rebuild; its partial content must not remove
    // projects of a registry that is whole.
    if (!legacy.corrupt) absorb_legacy_changes(*loaded, legacy.store, now);
    // Follows the legacy changes, since those can add visible projects beyond the limit.
    apply_recent_limit(*loaded);
  }
  // The session folders are read only for a rebuild; a loaded registry does not need them here.
  ProjectStore store =
      loaded ? std::move(*loaded) : rebuild_store(legacy.store, session_dirs(sessions), now);
  // The backfill compares session folders with primary paths as exact text, so paths are
  // normalised before it runs.
  normalize_store(store);
  run_project_id_backfill(store, sessions, now);

  // No lock is needed yet, because nobody else holds the service. A failed save fails the start.
  VINTREL_TRY_VOID(service->persist(store));
  service->store_ = std::move(store);
  return service;
}

// Whole seconds, cut off: 1.9 s gives 1. A clock set before the epoch gives 0 instead of wrapping
// round to a huge unsigned value.
std::uint64_t WorkspaceService::now_seconds() const {
  const auto since_epoch = clock_.wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Callers hold the lock, except during start-up. The registry is written first: if that fails, the
// legacy file is untouched, and if only the second write fails, the registry on disk is already
// the new one.
Result<void, AppError> WorkspaceService::persist(const ProjectStore& store) const {
  if (auto written =
          fs::atomic_replace(projects_path_, serialize_project_store(store), {.mode = kFileMode});
      !written) {
    return Err(write_error(written.error()));
  }
  const std::string legacy = serialize_legacy_store(legacy_projection(store));
  if (auto written = fs::atomic_replace(legacy_path_, legacy, {.mode = kFileMode}); !written) {
    return Err(write_error(written.error()));
  }
  return {};
}

Result<WorkspaceInfo, AppError> WorkspaceService::open(std::string_view path) {
  VINTREL_TRY(const std::string canonical, validate_open_path(path));
  const std::uint64_t now = now_seconds();
  StoredWorkspaceProject opened;
  {
    std::lock_guard guard(mutex_);
    // The search covers hidden and removed projects too; skipping them would create a second
    // project for the same folder.
    auto found =
        std::find_if(store_.projects.begin(), store_.projects.end(),
                     [&](const auto& project) { return project.primary_path() == canonical; });
    if (found == store_.projects.end()) {
      store_.projects.push_back(
          new_project_for_path(new_project_id(store_, canonical), canonical, now, false));
      // `push_back` may move the list in memory, so the iterator is taken anew.
      found = std::prev(store_.projects.end());
    }
    // Reopening revives a hidden or removed project whole: folders, names and revision stay.
    found->hidden = false;
    found->removed_at.reset();
    found->last_opened_at = now;
    if (found->added_at == 0) found->added_at = now;
    // Moves the project to the front and keeps the order of the others: [A, B, C] with C opened
    // becomes [C, A, B]. Afterwards `found` may point at another project, hence `front` below.
    std::rotate(store_.projects.begin(), found, std::next(found));
    // Once forgotten here, a later removal of this path in the legacy file takes effect again.
    std::erase(store_.absorbed_legacy_removed_paths, canonical);
    // Runs after the move to the front, so the opened project cannot be the one hidden: with ten
    // others visible, the last of them is.
    apply_recent_limit(store_);
    VINTREL_TRY_VOID(persist(store_));
    opened = store_.projects.front();
  }
  return project_to_info(opened);
}

Result<WorkspaceInfo, AppError>
WorkspaceService::create_project(std::string_view name, const std::vector<std::string>& folders,
                                 std::string_view primary) {
  const std::uint64_t now = now_seconds();
  VINTREL_TRY(const ValidatedFolders chosen, validate_project_folders(folders, primary));
  StoredWorkspaceProject created;
  {
    std::lock_guard guard(mutex_);
    // Tested under the same lock as the insertion, so two calls at once cannot both claim one
    // primary folder.
    VINTREL_TRY_VOID(ensure_primary_unclaimed(store_, chosen.primary, std::nullopt));
    std::vector<StoredWorkspaceFolder> records;
    for (const std::string& path : chosen.folders) records.push_back(new_folder(path, now));
    const auto primary_folder = std::find_if(
        records.begin(), records.end(), [&](const auto& f) { return f.path == chosen.primary; });
    if (primary_folder == records.end()) {
      return Err(AppError::msg(kCreatePrimaryNotListed));
    }
    created.id = random_id();
    created.primary_folder_id = primary_folder->id;
    created.name = trimmed_name(name).value_or(folder_name_from_path(chosen.primary));
    created.last_opened_at = now;
    created.added_at = now;
    // A created project starts at revision 1, one opened from a path at 0.
    created.revision = 1;
    created.folders = std::move(records);
    store_.projects.insert(store_.projects.begin(), created);
    apply_recent_limit(store_);
    VINTREL_TRY_VOID(persist(store_));
  }
  return project_to_info(created);
}

Result<WorkspaceInfo, AppError>
WorkspaceService::update_project(std::string_view id, std::optional<std::string> name,
                                 std::optional<std::vector<std::string>> folders,
                                 std::optional<std::string> primary,
                                 std::uint64_t expected_revision) {
  const std::uint64_t now = now_seconds();
  // Folders and primary are given together or not at all: one without the other is refused,
  // neither means a change of name at most.
  if (folders.has_value() != primary.has_value()) return Err(AppError::msg(kUpdateNeedsBoth));
  std::optional<ValidatedFolders> chosen;
  if (folders) {
    VINTREL_TRY(ValidatedFolders validated, validate_project_folders(*folders, *primary));
    chosen = std::move(validated);
  }
  StoredWorkspaceProject updated;
  {
    std::lock_guard guard(mutex_);
    StoredWorkspaceProject* project = store_.find_by_id(id);
    if (project == nullptr) return Err(AppError::msg(kUpdateUnknownProject));
    if (chosen) {
      // Two editors that both start from revision 3: the first change makes it 4, and the second,
      // still naming 3, is refused instead of overwriting it.
      if (expected_revision != project->revision) return Err(AppError::msg(kUpdateStaleRevision));
      // The project's own id is passed along so that its present primary folder does not count as
      // taken.
      VINTREL_TRY_VOID(ensure_primary_unclaimed(store_, chosen->primary, project->id));
      std::vector<StoredWorkspaceFolder> records;
      for (const std::string& path : chosen->folders) {
        const auto kept = std::find_if(project->folders.begin(), project->folders.end(),
                                       [&](const auto& folder) { return folder.path == path; });
        // A folder already in the project keeps its whole record, id and name included. It is
        // copied, because the old list is still needed for the comparison below.
        records.push_back(kept != project->folders.end() ? *kept : new_folder(path, now));
      }
      const auto primary_folder = std::find_if(
          records.begin(), records.end(), [&](const auto& f) { return f.path == chosen->primary; });
      if (primary_folder == records.end()) return Err(AppError::msg(kUpdatePrimaryNotListed));
      // Must be computed before the new records are moved in. The comparison is ordered, so a mere
      // reordering of folders also raises the revision, while sending the same list again does
      // not.
      const bool changed =
          records != project->folders || primary_folder->id != project->primary_folder_id;
      project->primary_folder_id = primary_folder->id;
      project->folders = std::move(records);
      if (changed) ++project->revision;
    }
    // A name alone neither tests nor changes the revision, and the stored "name" stays.
    if (name) project->display_name = trimmed_name(*name);
    VINTREL_TRY_VOID(persist(store_));
    updated = *project;
  }
  return project_to_info(updated);
}

Result<void, AppError> WorkspaceService::remove_project(std::string_view id) {
  const std::uint64_t now = now_seconds();
  std::lock_guard guard(mutex_);
  StoredWorkspaceProject* project = store_.find_by_id(id);
  if (project == nullptr) return Err(AppError::msg(kRemoveUnknownProject));
  // The record stays in the list and only gets a time stamp; removing it again renews the stamp.
  // `hidden` is cleared because `removed_at` alone already keeps the project from view.
  project->removed_at = now;
  project->hidden = false;
  return persist(store_);
}

Result<void, AppError> WorkspaceService::remove_recent(std::string_view path) {
  // Done before the lock is taken here, because both calls take it themselves.
  if (const std::optional<std::string> id = project_id_for_path(path)) return remove_project(*id);
  std::string normalized = normalize_path_for_store(path);
  std::lock_guard guard(mutex_);
  auto& absorbed = store_.absorbed_legacy_removed_paths;
  // For a path no project has, the removal is noted as already applied, once; a blank path is not
  // noted.
  if (!normalized.empty() &&
      std::find(absorbed.begin(), absorbed.end(), normalized) == absorbed.end()) {
    absorbed.push_back(std::move(normalized));
  }
  return persist(store_);
}

Result<void, AppError> WorkspaceService::rename_project(std::string_view id,
                                                        std::string_view name) {
  std::optional<std::string> display_name = trimmed_name(name);
  std::lock_guard guard(mutex_);
  // An unknown id is passed over without an error, unlike in `remove_project`; the registry is
  // saved all the same.
  if (StoredWorkspaceProject* project = store_.find_by_id(id)) {
    project->display_name = std::move(display_name);
  }
  return persist(store_);
}

Result<void, AppError> WorkspaceService::rename(std::string_view path, std::string_view name) {
  const std::optional<std::string> id = project_id_for_path(path);
  if (!id) return {};
  return rename_project(*id, name);
}

Result<void, AppError> WorkspaceService::reorder_projects(const std::vector<std::string>& ids) {
  std::lock_guard guard(mutex_);
  for (StoredWorkspaceProject& project : store_.projects) {
    // With ids [b, a], b gets 0 and a gets 1; a project not named loses its position. An id given
    // twice counts at its first place.
    const auto position = std::find(ids.begin(), ids.end(), project.id);
    project.sort_order =
        position == ids.end() ? std::nullopt : std::optional<std::uint64_t>(position - ids.begin());
  }
  return persist(store_);
}

Result<void, AppError> WorkspaceService::reorder(const std::vector<std::string>& paths) {
  std::vector<std::string> ids;
  for (const std::string& path : paths) {
    // Unknown paths are dropped before numbering, so [/a, /gone, /b] gives the positions 0 and 1
    // without a gap.
    if (std::optional<std::string> id = project_id_for_path(path)) ids.push_back(std::move(*id));
  }
  return reorder_projects(ids);
}

Result<void, AppError> WorkspaceService::set_worktree_by_id(std::string_view id, bool flag) {
  std::lock_guard guard(mutex_);
  if (StoredWorkspaceProject* project = store_.find_by_id(id))
    project->is_permanent_worktree = flag;
  return persist(store_);
}

Result<void, AppError> WorkspaceService::set_worktree(std::string_view path, bool flag) {
  const std::optional<std::string> id = project_id_for_path(path);
  if (!id) return {};
  return set_worktree_by_id(*id, flag);
}

std::vector<WorkspaceInfo> WorkspaceService::recent() const {
  std::vector<StoredWorkspaceProject> visible;
  {
    std::lock_guard guard(mutex_);
    // Keeps the stored order, the latest opened first; `sort_order` is not applied here.
    for (const StoredWorkspaceProject& project : store_.projects) {
      if (project.is_visible()) visible.push_back(project);
    }
  }
  // The availability tests touch the disk; they run after the lock is released.
  std::vector<WorkspaceInfo> infos;
  infos.reserve(visible.size());
  for (const StoredWorkspaceProject& project : visible) infos.push_back(project_to_info(project));
  return infos;
}

std::optional<WorkspaceInfo> WorkspaceService::get_by_id(std::string_view id) const {
  std::optional<StoredWorkspaceProject> project = stored_by_id(id);
  if (!project) return std::nullopt;
  return project_to_info(*project);
}

// Returns a copy, since a pointer into the list would not outlast the lock. Hidden and removed
// projects are found too.
std::optional<StoredWorkspaceProject> WorkspaceService::stored_by_id(std::string_view id) const {
  std::lock_guard guard(mutex_);
  const StoredWorkspaceProject* project = store_.find_by_id(id);
  if (project == nullptr) return std::nullopt;
  return *project;
}

// Only primary paths are matched, whatever the project's state; a secondary folder gives none.
// Normalising touches the disk and so comes before the lock.
std::optional<std::string> WorkspaceService::project_id_for_path(std::string_view path) const {
  const std::string normalized = normalize_path_for_store(path);
  std::lock_guard guard(mutex_);
  const StoredWorkspaceProject* project = store_.find_by_primary_path(normalized);
  if (project == nullptr) return std::nullopt;
  return project->id;
}

bool WorkspaceService::is_within_opened(std::string_view path) const {
  // Links are resolved first, so a link inside a project that leads elsewhere is judged by its
  // target. A path that does not exist counts as outside.
  auto canonical = pathnorm::canonicalize(stdfs::path(path));
  if (!canonical) return false;
  const std::string text = utf8::decode_lossy(canonical->native());
  std::lock_guard guard(mutex_);
  for (const StoredWorkspaceProject& project : store_.projects) {
    // Hidden projects still count as opened, removed ones do not.
    if (project.is_removed()) continue;
    for (const StoredWorkspaceFolder& folder : project.folders) {
      if (is_at_or_inside(folder.path, text)) return true;
    }
  }
  return false;
}

std::vector<PrimaryClaim>
WorkspaceService::primary_claims(const std::vector<std::string>& paths,
                                 std::optional<std::string_view> ignored_id) const {
  std::lock_guard guard(mutex_);
  std::vector<PrimaryClaim> claims;
  for (const std::string& path : paths) {
    auto canonical = validate_open_path(path);
    // A path that fails validation is still looked up in its normalised form, so a project whose
    // folder is gone can be found.
    const std::string key = canonical ? *canonical : normalize_path_for_store(path);
    if (key.empty()) continue;
    const StoredWorkspaceProject* project = store_.find_by_primary_path(key);
    // The project being edited does not compete with itself. Removed and hidden projects do make
    // claims; `visible` tells the caller whether the project is listed.
    if (project == nullptr || (ignored_id && project->id == *ignored_id)) continue;
    claims.push_back(PrimaryClaim{
        .path = path,
        .project_id = project->id,
        .project_name = project->label(),
        .visible = project->is_visible(),
    });
  }
  return claims;
}

ProjectScope WorkspaceService::resolve_scope(std::optional<std::string_view> project_id,
                                             std::string_view working_dir,
                                             std::optional<std::string_view> group_dir) const {
  std::string task_root = normalize_path_for_store(working_dir);
  std::optional<std::string> source_dir;
  if (group_dir) {
    std::string normalized = normalize_path_for_store(*group_dir);
    if (!normalized.empty()) source_dir = std::move(normalized);
  }
  if (!project_id || utf8::trim(*project_id).empty()) {
    return ProjectScope::single(std::move(task_root), std::move(source_dir));
  }
  // The id is matched as stored, untrimmed: a session's project id is written by the registry.
  const std::optional<StoredWorkspaceProject> project = stored_by_id(*project_id);
  // An id no project has falls back to the single-folder scope. A removed project is still found,
  // so its sessions keep the project's scope.
  if (!project) return ProjectScope::single(std::move(task_root), std::move(source_dir));
  return scope_in_project(*project, std::move(task_root), std::move(source_dir));
}

}  // namespace kelvane::workspace
