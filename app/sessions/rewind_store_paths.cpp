#include "app/sessions/rewind_store_paths.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "app/app_home/app_home.h"
#include "app/siphash/siphash.h"
#include "engine/toolkit/log.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;

constexpr std::string_view kNoWorkspaceKey = "SipHash unavailable: no workspace key";
constexpr unsigned kWorkspaceCompressionRounds = 1;
constexpr unsigned kWorkspaceFinalizationRounds = 3;

}  // namespace

std::string workspace_hash_input(std::string_view path) {
  std::string fed;
  std::uint64_t count = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    // A "." after a separator names the folder it follows; one at the very start is kept, as a
    // relative path's own first component.
    const bool skipped = component.empty() || (component == "." && start > 0);
    if (!skipped) {
      fed += component;
      count += component.size();
    }
    start = end + 1;
  }
  for (int i = 0; i < 8; ++i) fed += static_cast<char>((count >> (8 * i)) & 0xff);
  return fed;
}

std::optional<std::string> workspace_key(const std::filesystem::path& canonical_workspace) {
  const auto hashed = siphash::sip_hash(siphash::SipKey{}, kWorkspaceCompressionRounds,
                                        kWorkspaceFinalizationRounds,
                                        workspace_hash_input(canonical_workspace.native()));
  if (!hashed) {
    vintrel::log::line("rewind", hashed.error());
    return std::nullopt;
  }
  const std::uint64_t hash = *hashed;
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string key(kWorkspaceKeyDigits, '0');
  for (std::size_t i = 0; i < kWorkspaceKeyDigits; ++i) {
    key[kWorkspaceKeyDigits - 1 - i] = kHexDigits[(hash >> (4 * i)) & 0xf];
  }
  return key;
}

std::filesystem::path rewind_store_root() {
  return app_home::app_data_dir() / kRewindStoreDirName;
}

vintrel::Result<void, std::string> make_private_dir(const std::filesystem::path& folder) {
  std::error_code error;
  stdfs::create_directories(folder, error);
  if (error) return Err(error.message());
  const stdfs::file_status status = stdfs::symlink_status(folder, error);
  if (error) return Err(error.message());
  if (stdfs::is_symlink(status) || !stdfs::is_directory(status)) {
    return Err(std::string(kStoreDirOutsideRoot));
  }
  stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::replace, error);
  if (error) return Err(error.message());
  return {};
}

vintrel::Result<std::filesystem::path, std::string>
rewind_store_dir(const std::filesystem::path& root,
                 const std::filesystem::path& canonical_workspace) {
  const std::optional<std::string> key = workspace_key(canonical_workspace);
  if (!key) return Err(std::string(kNoWorkspaceKey));
  VINTREL_TRY_VOID(make_private_dir(root));
  stdfs::path folder = root / *key;
  VINTREL_TRY_VOID(make_private_dir(folder));
  return folder;
}

}  // namespace kelvane::sessions
