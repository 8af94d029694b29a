/*
 * Maps a canonical workspace path to the folder of its rewind stores and makes that folder
 * private. `rewind_store_dir` ties the steps together: key first, then the root, then the keyed
 * folder, with the first failure ending the call. Nothing is cached here, so each call checks the
 * folders on disk again.
 */
#include "app/sessions/rewind_store_paths.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "app/app_home/app_home.h"
#include "engine/capabilities/siphash/path_key.h"
#include "engine/toolkit/log.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;

constexpr std::string_view kNoWorkspaceKey = "SipHash unavailable: no workspace key";

}  // namespace

std::string workspace_hash_input(std::string_view path) {
  // "/home//me/." and "/home/me" both give "homeme" followed by the count 6, hence one key.
  return vintrel::siphash::path_hash_input(path, vintrel::siphash::LengthCount::Sum);
}

std::optional<std::string> workspace_key(const std::filesystem::path& canonical_workspace) {
  return vintrel::siphash::path_key(workspace_hash_input(canonical_workspace.native()), "rewind");
}

std::filesystem::path rewind_store_root() {
  return app_home::app_data_dir() / kRewindStoreDirName;
}

vintrel::Result<void, std::string> make_private_dir(const std::filesystem::path& folder) {
  std::error_code error;
  stdfs::create_directories(folder, error);
  if (error) return Err(error.message());
  // `symlink_status` examines the entry itself; `status` would follow a link to a directory and
  // let it pass the check below.
  const stdfs::file_status status = stdfs::symlink_status(folder, error);
  if (error) return Err(error.message());
  if (stdfs::is_symlink(status) || !stdfs::is_directory(status)) {
    return Err(std::string(kStoreDirOutsideRoot));
  }
  // Comes after the link check because `permissions` follows links and would change the target's
  // mode. `replace` also narrows a folder that already existed with wider access.
  stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::replace, error);
  if (error) return Err(error.message());
  return {};
}

vintrel::Result<std::filesystem::path, std::string>
rewind_store_dir(const std::filesystem::path& root,
                 const std::filesystem::path& canonical_workspace) {
  // Derived before any folder is made, so a missing key leaves the disk untouched.
  const std::optional<std::string> key = workspace_key(canonical_workspace);
  if (!key) return Err(std::string(kNoWorkspaceKey));
  // The root goes first: made merely as a parent of the keyed folder, it would get default
  // permissions and no link check.
  VINTREL_TRY_VOID(make_private_dir(root));
  stdfs::path folder = root / *key;
  VINTREL_TRY_VOID(make_private_dir(folder));
  return folder;
}

}  // namespace kelvane::sessions
