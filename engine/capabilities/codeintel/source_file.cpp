/*
 * Reads a whole regular file up to a size limit, either into a new string or into a buffer the
 * caller reuses. Both overloads go through `read_regular`, which opens and checks the file and
 * then calls back with the size, so memory is set aside only after the checks have passed.
 */
#include "engine/capabilities/codeintel/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/toolkit/unique_fd.h"

namespace vintrel::codeintel {
namespace {

Err<SourceReadError> failed(int error) {
  return Err(SourceReadError{.message = std::strerror(error)});
}

// Opens `path` and hands its descriptor and size to `read`, which fills what it is given and
// returns the bytes it read, or a negative errno.
template <class Read>
Result<std::size_t, SourceReadError> read_regular(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes, const Read& read) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one; both kinds are turned away below.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return failed(errno);
  struct stat status {};
  // The status comes from the open descriptor, not the path, so the file checked is the file read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &status) != 0) return failed(errno);
  if (S_ISDIR(status.st_mode)) return failed(EISDIR);
  if (!S_ISREG(status.st_mode)) return failed(EINVAL);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > max_bytes) {
    return Err(SourceReadError{.message = "file too large", .too_large = true});
  }
  const long got = read(fd.get(), static_cast<std::size_t>(size));
  if (got < 0) return failed(static_cast<int>(-got));
  return static_cast<std::size_t>(got);
}

// Reads up to `size` bytes into `into`: the count read (less when the file shrank), or -errno.
long read_all(int fd, char* into, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    // Reading stops at `size`, so bytes appended after the size was taken are left out.
    const ssize_t got = ::read(fd, into + have, size - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;  // it shrank
    have += static_cast<std::size_t>(got);
  }
  return static_cast<long>(have);
}

}  // namespace

Result<std::string, SourceReadError> read_source_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
  std::string text;
  auto read = read_regular(path, max_bytes, [&](int fd, std::size_t size) {
    text.resize(size);
    return read_all(fd, text.data(), size);
  });
  if (!read) return Err(std::move(read).error());
  // Cuts off the unused tail when fewer bytes were read than the size promised.
  text.resize(*read);
  return text;
}

char* ReadBuffer::reserve(std::size_t size) {
  if (size > capacity_ || !data_) {
    // Growth at least doubles: from 100, a request for 150 gives 200 and one for 500 gives 500.
    // Old contents are not carried over, and earlier pointers into the buffer become invalid.
    capacity_ = std::max(size, capacity_ * 2);
    data_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(capacity_, 1));
  }
  return data_.get();
}

Result<std::string_view, SourceReadError>
read_source_file(const std::filesystem::path& path, std::uint64_t max_bytes, ReadBuffer& buffer) {
  char* data = nullptr;
  auto read = read_regular(path, max_bytes, [&](int fd, std::size_t size) {
    data = buffer.reserve(size);
    return read_all(fd, data, size);
  });
  if (!read) return Err(std::move(read).error());
  // The view points into `buffer`, so it holds only until the next read into that buffer or the
  // buffer's end.
  return std::string_view(data, *read);
}

}  // namespace vintrel::codeintel
