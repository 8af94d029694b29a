// The naming rule of blank workspaces, and the `WorkspaceService` operations that create them.

#include "app/workspace/blank_workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/app_home/app_home.h"
#include "app/workspace/folder_rules.h"
#include "app/workspace/workspace_service.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
namespace utf8 = vintrel::utf8;
using vintrel::Err;

// Something is at `path`, the link itself counted: a dangling link is no free name, since
// creating a folder there fails.
bool occupied(const stdfs::path& path) {
  struct stat metadata {};
  return ::lstat(path.c_str(), &metadata) == 0;
}

std::string candidate(std::string_view name, std::size_t n) {
  std::string text(name);
  if (n > 1) text += " " + std::to_string(n);
  return text;
}

}  // namespace

Result<std::string, AppError> blank_workspace_name(std::string_view name) {
  const std::string_view trimmed = utf8::trim(name);
  // A NUL byte ends the name for every system call, so the folder made would not be the one the
  // registry then stores.
  constexpr std::string_view kForbidden("/\\\0", 3);
  if (trimmed.empty() || trimmed.find_first_of(kForbidden) != std::string_view::npos) {
    return Err(AppError::msg(kBlankNameInvalid));
  }
  return std::string(trimmed);
}

Result<std::string, AppError> next_free_blank_name(std::string_view parent, std::string_view name) {
  VINTREL_TRY(const std::string trimmed, blank_workspace_name(name));
  const stdfs::path base(parent);
  for (std::size_t n = 1; n <= kMaxBlankNameCandidates; ++n) {
    std::string text = candidate(trimmed, n);
    if (!occupied(base / text)) return text;
  }
  return Err(AppError::msg(kBlankNoFreeName));
}

Result<std::string, AppError> WorkspaceService::suggest_blank_name(std::string_view parent,
                                                                   std::string_view name) {
  VINTREL_TRY(const std::string canonical, validate_open_path(parent));
  return next_free_blank_name(canonical, name);
}

Result<std::string, AppError> WorkspaceService::create_blank_dir(std::string_view parent,
                                                                 std::string_view name) {
  VINTREL_TRY(const std::string canonical, validate_open_path(parent));
  for (std::size_t attempt = 0; attempt < kMaxBlankCreateAttempts; ++attempt) {
    VINTREL_TRY(const std::string free_name, next_free_blank_name(canonical, name));
    const stdfs::path target = stdfs::path(canonical) / free_name;
    // Exclusive creation: of two calls that picked the same free name, one gets EEXIST and tries
    // the next name, so they never share a folder.
    if (::mkdir(target.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      const std::error_code error(errno, std::system_category());
      return Err(AppError::msg(std::string(kBlankCreateFailed) + error.message()));
    }
    auto created = vintrel::capabilities::pathnorm::canonicalize(target);
    if (!created) {
      return Err(AppError::msg(std::string(kBlankCreateFailed) + created.error().message()));
    }
    return utf8::decode_lossy(created->native());
  }
  return Err(AppError::msg(kBlankNoFreeName));
}

Result<WorkspaceInfo, AppError> WorkspaceService::create_blank(std::string_view parent,
                                                               std::string_view name) {
  VINTREL_TRY_VOID(validate_open_path(parent));
  VINTREL_TRY(const std::string trimmed, blank_workspace_name(name));
  const stdfs::path target = stdfs::path(parent) / trimmed;
  if (occupied(target)) return Err(AppError::msg(kBlankTargetExists));
  // Exclusive creation of the one new folder (the parent exists): a folder that another caller
  // made since the look above is refused as taken, so two callers never open the same new folder
  // as their own blank project.
  if (::mkdir(target.c_str(), 0777) != 0) {
    if (errno == EEXIST) return Err(AppError::msg(kBlankTargetExists));
    return Err(AppError(std::error_code(errno, std::system_category())));
  }
  if (!utf8::is_valid(target.native())) return Err(AppError::msg(kBlankPathNotUtf8));
  return open(target.native());
}

Result<WorkspaceInfo, AppError> WorkspaceService::create_blank_unique(std::string_view parent,
                                                                      std::string_view name) {
  VINTREL_TRY(const std::string canonical, validate_open_path(parent));
  for (std::size_t attempt = 0; attempt < kMaxBlankCreateAttempts; ++attempt) {
    VINTREL_TRY(const std::string free_name, next_free_blank_name(canonical, name));
    auto created = create_blank(parent, free_name);
    if (created) return created;
    // Another caller took the name between the look and the creation: the next look skips it.
    if (created.error().display().find(kBlankExistsMarker) != std::string::npos) continue;
    return created;
  }
  return Err(AppError::msg(kBlankNoFreeName));
}

Result<std::string, AppError> WorkspaceService::default_blank_parent_dir() {
  VINTREL_TRY(const stdfs::path documents, app_home::documents_dir());
  return utf8::decode_lossy(documents.native());
}

Result<WorkspaceInfo, AppError> WorkspaceService::create_blank_in_documents(std::string_view name) {
  VINTREL_TRY(const std::string documents, default_blank_parent_dir());
  return create_blank_unique(documents, name);
}

}  // namespace kelvane::workspace
