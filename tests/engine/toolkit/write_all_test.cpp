#include "engine/toolkit/write_all.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

namespace vintrel {
namespace {

std::atomic<int> interruptions{0};

void count_interruption(int) {
  interruptions.fetch_add(1);
}

// Installs `handler` for `signal` without SA_RESTART, so a blocked write(2) returns early.
class SignalScope {
 public:
  SignalScope(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_, &action, &old_);
  }
  ~SignalScope() { ::sigaction(signal_, &old_, nullptr); }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  int signal_;
  struct sigaction old_ {};
};

// A pipe far smaller than the buffer, and a reader that interrupts the writer with a signal before
// each read: the writer sees short writes (and EINTR when a signal finds nothing written yet), and
// every byte still arrives once, in order.
TEST(WriteAllTest, WritesEverythingThroughShortAndInterruptedWrites) {
  const SignalScope interrupt(SIGUSR1, count_interruption);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);

  const pthread_t writer = ::pthread_self();
  std::atomic<bool> done{false};
  std::string received;
  std::thread reader([&] {
    char chunk[1500];
    while (true) {
      if (!done.load()) ::pthread_kill(writer, SIGUSR1);
      const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
  });
  const auto written = write_all(ends[1], bytes);
  done.store(true);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);

  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(received, bytes);
  EXPECT_GT(interruptions.load(), 0);
}

// The error is the errno of the write that failed; nothing to write never writes at all.
TEST(WriteAllTest, AFailedWriteGivesItsErrno) {
  const SignalScope no_sigpipe(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  struct Case {
    std::string_view name;
    int fd;
    std::string_view bytes;
    int error;  // 0: success
  };
  const Case cases[] = {
      {"a closed descriptor", -1, "x", EBADF},
      {"a descriptor open for reading", read_only, "x", EBADF},
      {"a pipe nobody reads", ends[1], "x", EPIPE},
      {"a full device", full, "x", ENOSPC},
      {"nothing to write", -1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fd == full && full < 0) continue;  // no /dev/full here
    const auto written = write_all(c.fd, c.bytes);
    if (c.error == 0) {
      EXPECT_TRUE(written);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
  }
  ::close(ends[1]);
  ::close(read_only);
  if (full >= 0) ::close(full);
}

}  // namespace
}  // namespace vintrel
