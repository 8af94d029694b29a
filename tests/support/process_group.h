// Helpers for tests that check that no process of a killed group survives.
//
// `GroupReaper` makes the test process the reaper of orphans for its lifetime: members of a killed
// group whose leader has already gone become children of the test, so that they can be waited for
// instead of lingering as zombies (which still count as members of their group).
//
//   GroupReaper reaper;
//   ... kill the command ...
//   reaper.reap(pgid);
//   EXPECT_FALSE(group_exists(pgid));  // kill(-pgid, 0) gives ESRCH
//
// `read_fifo_line` reads the first line written to a named pipe, blocking until a writer has
// opened it: a way to learn a shell's pid ("echo $$ > fifo") without sleeping.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace kelvane::testing {

// True while any process (a zombie included) is in process group `pgid`.
inline bool group_exists(int pgid) {
  return ::kill(-pgid, 0) == 0 || errno != ESRCH;
}

class GroupReaper {
 public:
  GroupReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~GroupReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  GroupReaper(const GroupReaper&) = delete;
  GroupReaper& operator=(const GroupReaper&) = delete;

  // Waits for every member of `pgid` that is a child of this process to end.
  static void reap(int pgid) {
    while (::waitpid(-pgid, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
};

// The first line (without its line feed) written to the named pipe at `path`.
inline std::string read_fifo_line(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  ::close(fd);
  return line;
}

}  // namespace kelvane::testing
