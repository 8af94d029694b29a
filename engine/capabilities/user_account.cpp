#include "engine/capabilities/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace vintrel::capabilities {
namespace {

// The first buffer tried for getpwuid_r when sysconf gives no hint, and the largest one tried:
// a record bigger than that is not one anyone has.
constexpr std::size_t kPasswdBufferBytes = 1024;
constexpr std::size_t kMaxPasswdBufferBytes = 1024 * 1024;

}  // namespace

std::optional<UserAccount> current_user_account() {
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
    if (failed != 0 || found == nullptr) return std::nullopt;
    UserAccount account;
    if (found->pw_dir != nullptr) account.home = found->pw_dir;
    if (found->pw_shell != nullptr) account.shell = found->pw_shell;
    return account;
  }
  return std::nullopt;
}

std::string login_shell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && *shell != '\0') return shell;
  if (const auto account = current_user_account(); account && !account->shell.empty()) {
    return account->shell;
  }
  return std::string(kFallbackShell);
}

}  // namespace vintrel::capabilities
