/*
 * Repeats write(2) on what remains of the buffer: each count written is cut off the front until
 * nothing is left or a call fails.
 */
#include "engine/toolkit/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vintrel {

Result<void, int> write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Err(errno);
    }
    if (written == 0) return Err(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace vintrel
