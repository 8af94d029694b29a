#include "app/app_home/app_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/capabilities/pathnorm.h"

namespace kelvane::app_home {
namespace {

namespace stdfs = std::filesystem;

// The first buffer tried for getpwuid_r when sysconf gives no hint, and the largest one tried:
// a record bigger than that is not a home directory anyone has.
constexpr std::size_t kPasswdBufferBytes = 1024;
constexpr std::size_t kMaxPasswdBufferBytes = 1024 * 1024;

std::optional<stdfs::path> home_from_password_database() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : kPasswdBufferBytes;
  while (size <= kMaxPasswdBufferBytes) {
    std::vector<char> buffer(size);
    passwd record{};
    passwd* found = nullptr;
    const int failed = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found);
    if (failed == ERANGE) {
      size *= 2;
      continue;
    }
    if (failed != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return stdfs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<stdfs::path> home_dir() {
  if (auto from_env = vintrel::capabilities::pathnorm::home_dir_from_env()) return from_env;
  return home_from_password_database();
}

stdfs::path app_data_dir() {
  return home_dir().value_or(".") / ".config" / "kelvane";
}

Result<stdfs::path, AppError> documents_dir() {
  const std::optional<stdfs::path> home = home_dir();
  if (!home) return vintrel::Err(AppError::msg(kNoDocumentsDir));
  return *home / "Documents";
}

Result<stdfs::path, AppError> documents_app_dir() {
  VINTREL_TRY(const stdfs::path documents, documents_dir());
  return documents / "kelvane-desktop";
}

stdfs::path worktrees_dir() {
  return app_data_dir() / "worktrees";
}

}  // namespace kelvane::app_home
