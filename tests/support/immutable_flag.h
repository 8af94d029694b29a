// set_immutable: turns the file system's immutable flag of a file or folder on or off, for tests
// that need a change refused even to root, whom permissions do not stop. Needs the right to set
// the flag (root's CAP_LINUX_IMMUTABLE) and a file system that keeps it; false when either fails.
//
//   if (kelvane::testing::set_immutable(folder, true)) { ...; set_immutable(folder, false); }
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace kelvane::testing {

inline bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace kelvane::testing
