/*
 * Decides whether folders may form a project, and turns each refusal into the message text the
 * user sees. A path to open is resolved first, and the system-folder and git-data guards then run
 * on the resolved text. The folder-list check builds on that open check for the primary folder and
 * applies only the two guards to the list entries, so a listed folder that is currently missing
 * does not fail the list. The claim rule reads the project store it is given and changes nothing.
 * File-system tests use the error-code overloads, so a failed look becomes an answer and not an
 * exception.
 */
#include "app/workspace/folder_rules.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "app/workspace/store_paths.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
namespace pathnorm = vintrel::capabilities::pathnorm;
namespace utf8 = vintrel::utf8;
using vintrel::Err;

constexpr vintrel::i18n::UiText kOpenFailed{vintrel::i18n::TextKey::OpenProjectFailed};
constexpr vintrel::i18n::UiText kMissingDir{vintrel::i18n::TextKey::MissingDir};
constexpr vintrel::i18n::UiText kNoPermission{vintrel::i18n::TextKey::NoFolderPermission};
constexpr vintrel::i18n::UiText kUnreadableDir{vintrel::i18n::TextKey::UnreadableDir};
constexpr vintrel::i18n::UiText kNotADirectory{vintrel::i18n::TextKey::NotADirectory};
constexpr vintrel::i18n::UiText kSystemDir{vintrel::i18n::TextKey::SystemDirAsProject};
constexpr vintrel::i18n::UiText kGitDataDir{vintrel::i18n::TextKey::GitDataDirAsProject};
constexpr vintrel::i18n::UiText kNoFolders{vintrel::i18n::TextKey::NoFolders};
constexpr vintrel::i18n::UiText kTooManyFolders{vintrel::i18n::TextKey::TooManyFolders};
constexpr vintrel::i18n::UiText kEmptyFolder{vintrel::i18n::TextKey::EmptyFolderPath};
constexpr vintrel::i18n::UiText kRepeatedFolder{vintrel::i18n::TextKey::RepeatedFolder};
constexpr vintrel::i18n::UiText kPrimaryNotListed{vintrel::i18n::TextKey::SavePrimaryNotListed};
constexpr vintrel::i18n::UiText kNestedFolder{vintrel::i18n::TextKey::NestedFolder};
constexpr vintrel::i18n::UiText kPrimaryOfRemoved{vintrel::i18n::TextKey::PrimaryOfRemoved};
constexpr vintrel::i18n::UiText kPrimaryOfOther{vintrel::i18n::TextKey::PrimaryOfOther};

// The separators on both sides are part of each marker: "/usr/lib" matches, while
// "/home/ada/usrdata" does not.
constexpr std::array<std::string_view, 3> kSystemDirMarkers = {"/System/", "/usr/", "\\Windows\\"};

// `pattern` with each "{}" replaced by the next of `values`, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  // Only `pattern` is searched, so a "{}" inside an inserted value, such as a folder's name, is
  // kept as it is. With "{} in {}" and the values "a" and "b", the first slot is at 0 and the
  // search resumes at 2, the next is at 6, and the result is "a in b".
  std::string text;
  auto value = values.begin();
  std::size_t at = 0;
  while (true) {
    const std::size_t slot = pattern.find("{}", at);
    // Placeholders left over once the values run out stay in the text, and surplus values are
    // ignored.
    if (slot == std::string_view::npos || value == values.end()) break;
    text.append(pattern.substr(at, slot - at));
    text.append(*value++);
    at = slot + 2;
  }
  text.append(pattern.substr(at));
  return text;
}

Err<AppError> fail(std::string text) {
  return Err(AppError::msg(text));
}

// A path that cannot be examined counts as no directory; the reason is dropped, so callers that
// need it must take it from canonicalisation.
bool is_dir_now(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_directory(path, error);
}

// A folder as git keeps its data: a bare repository, or the ".git" folder of a work tree.
bool holds_git_data(const stdfs::path& folder) {
  // The three tests share one error variable because only their yes or no counts: a missing or
  // unreadable entry makes its test false.
  std::error_code error;
  return stdfs::is_regular_file(folder / "HEAD", error) &&
         stdfs::is_directory(folder / "objects", error) &&
         stdfs::is_directory(folder / "refs", error);
}

}  // namespace

// The text has no "open failed" head; `validate_open_path` puts that in front.
std::string resolution_failure(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return std::string(kMissingDir);
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return std::string(kNoPermission);
  }
  return fill(kUnreadableDir, {error.message()});
}

// The order matters: canonicalisation reports why a folder cannot be reached, the directory test
// needs its result, and both guards look at the canonical text and not at what the user typed, so
// a different spelling of the same folder gets the same answer.
Result<std::string, AppError> validate_open_path(std::string_view path) {
  // No file-system path holds a NUL byte; the system calls would test only the text before it.
  if (path.find('\0') != std::string_view::npos) {
    return fail(std::string(kOpenFailed) +
                resolution_failure(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  auto canonical = pathnorm::canonicalize(stdfs::path(path));
  if (!canonical) return fail(std::string(kOpenFailed) + resolution_failure(canonical.error()));
  if (!is_dir_now(*canonical)) return fail(std::string(kNotADirectory));
  std::string text = utf8::decode_lossy(canonical->native());
  VINTREL_TRY_VOID(reject_system_dir(text));
  VINTREL_TRY_VOID(reject_git_data_dir(text));
  return text;
}

Result<void, AppError> reject_system_dir(std::string_view path) {
  for (std::string_view marker : kSystemDirMarkers) {
    if (path.find(marker) != std::string_view::npos) return fail(std::string(kSystemDir));
  }
  return {};
}

Result<void, AppError> reject_git_data_dir(std::string_view path) {
  // The walk goes from the folder up to the root. For "/srv/repo.git/objects/ab" it tests "ab",
  // then "objects", and refuses at "repo.git", which holds the three entries. The ".git" name test
  // needs nothing on disk, so it also works for a folder that is missing now.
  for (stdfs::path folder(path); !folder.empty(); folder = folder.parent_path()) {
    if (folder.filename() == ".git" || holds_git_data(folder))
      return fail(std::string(kGitDataDir));
    // The root is its own parent and would repeat for ever; a relative path ends with an empty
    // parent instead, which the loop condition catches.
    if (folder == folder.parent_path()) break;
  }
  return {};
}

Result<ValidatedFolders, AppError> validate_project_folders(const std::vector<std::string>& folders,
                                                            std::string_view primary) {
  if (folders.empty()) return fail(std::string(kNoFolders));
  // The limit counts entries as given, before repeats are looked for: eleven entries are refused
  // for their number even if two are the same.
  if (folders.size() > kMaxProjectFolders) {
    return fail(fill(kTooManyFolders, {std::to_string(kMaxProjectFolders)}));
  }
  ValidatedFolders chosen;
  VINTREL_TRY(chosen.primary, validate_open_path(primary));
  for (const std::string& folder : folders) {
    // Repeats, membership and nesting are all compared as text, so the entries must be normalised
    // before any of those tests.
    std::string normalized = normalize_path_for_store(folder);
    if (normalized.empty()) return fail(std::string(kEmptyFolder));
    VINTREL_TRY_VOID(reject_system_dir(normalized));
    VINTREL_TRY_VOID(reject_git_data_dir(normalized));
    if (std::find(chosen.folders.begin(), chosen.folders.end(), normalized) !=
        chosen.folders.end()) {
      return fail(fill(kRepeatedFolder, {folder_name_from_path(normalized)}));
    }
    chosen.folders.push_back(std::move(normalized));
  }
  // The canonical primary must equal a normalised entry character for character.
  if (std::find(chosen.folders.begin(), chosen.folders.end(), chosen.primary) ==
      chosen.folders.end()) {
    return fail(std::string(kPrimaryNotListed));
  }
  for (const std::string& outer : chosen.folders) {
    for (const std::string& inner : chosen.folders) {
      // Comparing addresses skips the pairing of an entry with itself; equal texts cannot occur
      // here, since repeats were refused above. Each pair is tried in both directions, so nesting
      // is found whichever folder comes first.
      if (&outer == &inner || !is_strictly_inside(outer, inner)) continue;
      return fail(
          fill(kNestedFolder, {folder_name_from_path(inner), folder_name_from_path(outer)}));
    }
  }
  return chosen;
}

Result<void, AppError> ensure_primary_unclaimed(const ProjectStore& store, std::string_view primary,
                                                std::optional<std::string_view> ignored_id) {
  const StoredWorkspaceProject* claimed = store.find_by_primary_path(primary);
  // A project may keep its own primary folder: an edit passes its id as `ignored_id`. Without an
  // id, any claim refuses.
  if (claimed == nullptr || (ignored_id && claimed->id == *ignored_id)) return {};
  const std::string folder = folder_name_from_path(primary);
  // A project that is not visible still holds its primary path, so the message differs to tell the
  // user why a project they cannot see is in the way.
  const std::string_view pattern = claimed->is_visible() ? kPrimaryOfOther : kPrimaryOfRemoved;
  return fail(fill(pattern, {folder, claimed->label()}));
}

bool workspace_path_is_accessible(std::string_view path) {
  const std::string_view trimmed = utf8::trim(path);
  if (trimmed.empty()) return false;
  const stdfs::path given(trimmed);
  // Each test is made twice: a folder on a network or removable volume that is waking up can
  // fail the first look and answer the next.
  if (is_dir_now(given) || is_dir_now(given)) return true;
  if (auto canonical = pathnorm::canonicalize(given)) {
    if (is_dir_now(*canonical) || is_dir_now(*canonical)) return true;
  }
  // The last attempt resolves the path anew, since the first resolution may have failed or given a
  // result that was not ready yet.
  auto fresh = pathnorm::canonicalize(given);
  return fresh && is_dir_now(*fresh);
}

}  // namespace kelvane::workspace
