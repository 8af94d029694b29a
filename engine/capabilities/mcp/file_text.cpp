/*
 * Loads a whole file into memory with POSIX calls. A failed stat means no file and no error,
 * whatever its reason; once stat has succeeded, a failing open or read returns the system's text,
 * even if the file vanished in between. Interrupted reads are repeated.
 */
#include "engine/capabilities/mcp/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/toolkit/unique_fd.h"

namespace vintrel::mcp {

Result<std::optional<std::string>, std::string> read_if_present(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::optional<std::string>{};
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(std::generic_category().message(errno));
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err(std::generic_category().message(errno));
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace vintrel::mcp
