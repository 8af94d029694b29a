#include "engine/capabilities/codeintel/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/toolkit/unique_fd.h"

namespace vintrel::codeintel {

Result<std::string, SourceReadError> read_source_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
  const auto failed = [](int error) {
    return Err(SourceReadError{.message = std::strerror(error)});
  };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return failed(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return failed(errno);
  if (S_ISDIR(status.st_mode)) return failed(EISDIR);
  if (!S_ISREG(status.st_mode)) return failed(EINVAL);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > max_bytes) {
    return Err(SourceReadError{.message = "file too large", .too_large = true});
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno);
    if (got == 0) break;  // it shrank
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  return text;
}

}  // namespace vintrel::codeintel
